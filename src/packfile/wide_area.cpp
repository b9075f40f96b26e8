/*
 * Writes and reads the fixed 32-byte tail that closes a wide area. The writer stores start and
 * length under a checksum of their own; the reader tests magic, checksum and position in that
 * order, and hands out an area only when all three hold.
 */
#include "packfile/wide_area.h"

#include <algorithm>
#include <span>
#include <vector>

#include "streams/checksum.h"
#include "support/big_endian.h"

namespace vorc {

// Needs end >= start, since the unsigned length would wrap otherwise. The checksum covers the 16
// bytes appended so far.
std::array<std::uint8_t, kWideTailSize> wide_tail_bytes(const WideArea& area) {
  std::vector<std::uint8_t> b;
  append_be64(b, area.start);
  append_be64(b, area.end - area.start);
  append_be64(b, Checksum::of(std::span<const std::uint8_t>(b.data(), 16)));
  b.insert(b.end(), kWideMagic.begin(), kWideMagic.end());
  std::array<std::uint8_t, kWideTailSize> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

WideTailRead read_wide_tail(const STREAM_RW& packfile) {
  WideTailRead read;
  const std::uint64_t size = packfile.size();
  // A shorter file has no wide tail, and the offset size - kWideTailSize below would wrap.
  if (size < kWideTailSize) return read;
  std::array<std::uint8_t, kWideTailSize> tail{};
  if (packfile.reader(size - kWideTailSize, kWideTailSize).read(tail.data(), tail.size()) != tail.size()) return read;
  const std::span<const std::uint8_t> magic(tail.data() + 24, 8);
  int differing = 0;
  for (std::size_t i = 0; i < 8; ++i) differing += magic[i] != kWideMagic[i] ? 1 : 0;
  // A tail one byte off its magic is a damaged one, never "no tail": the data it closes would go
  // unnamed. Anything further off is no wide tail.
  if (differing > 1) return read;
  // Set ahead of the checks, so each early return below reports damage; only the last step turns
  // it into ok.
  read.kind = WideTailRead::Kind::damaged;
  if (differing == 1) {
    read.problem = "the wide tail's magic is damaged";
    return read;
  }
  const std::uint64_t start = load_be(std::span<const std::uint8_t>(tail.data(), 8));
  const std::uint64_t length = load_be(std::span<const std::uint8_t>(tail.data() + 8, 8));
  if (load_be(std::span<const std::uint8_t>(tail.data() + 16, 8)) !=
      Checksum::of(std::span<const std::uint8_t>(tail.data(), 16))) {
    read.problem = "the wide tail does not match its checksum";
    return read;
  }
  // The length is bounded before it is subtracted, so the difference cannot wrap. In a file of
  // 1000 bytes with length 200, start must be 1000 - 32 - 200 = 768, and the area is 768 to 968.
  if (start < 8 || length > size - kWideTailSize || start != size - kWideTailSize - length) {
    read.problem = "the wide tail does not name the end of the file";
    return read;
  }
  read.kind = WideTailRead::Kind::ok;
  read.area = {start, start + length};
  return read;
}

}  // namespace vorc
