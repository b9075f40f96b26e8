// The trailer's bytes, big-endian as everything else in a packfile. Reading it checks only
// its own shape; whether it belongs to the header before it is the header reader's question.
#include "packfile/trailer.h"

#include <algorithm>

#include "packfile/wide_area.h"
#include "streams/checksum.h"
#include "support/big_endian.h"

namespace vorc {
namespace {}  // namespace

// Two files give 16 bytes of file checksums and 8 of header checksum, then the 12-byte tail: 36 in
// all.
std::vector<std::uint8_t> trailer_bytes(const Trailer& trailer) {
  std::vector<std::uint8_t> out;
  out.reserve(trailer.files.size() * 8 + kEmptyTrailerSize);
  for (const std::uint64_t sum : trailer.files) append_be64(out, sum);
  append_be64(out, trailer.header);
  // Taken before the length field and the magic are appended, so kTailSize is added for them.
  const auto length = static_cast<std::uint32_t>(out.size() + kTailSize);
  append_be32(out, length);
  out.insert(out.end(), kTrailerMagic.begin(), kTrailerMagic.end());
  return out;
}

// The size is tested first, which keeps the magic's 8 bytes from offset 4, and the 4 length bytes
// before them, in range.
std::optional<std::uint32_t> tail_length(std::span<const std::uint8_t> tail) {
  if (tail.size() != kTailSize || !std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), tail.begin() + 4)) {
    return std::nullopt;
  }
  return load_be32(tail.data());
}

// An intact magic differs in 0 bytes and so gives false here; tail_length is what recognises it.
bool tail_one_byte_off(std::span<const std::uint8_t> tail) {
  if (tail.size() != kTailSize) return false;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < kTrailerMagic.size(); ++i) differ += tail[4 + i] != kTrailerMagic[i] ? 1 : 0;
  return differ == 1;
}

std::optional<Trailer> parse_trailer(std::span<const std::uint8_t> bytes) {
  // Keeps last() and the subtractions of kEmptyTrailerSize below from running out of range.
  if (bytes.size() < kEmptyTrailerSize) return std::nullopt;
  const auto length = tail_length(bytes.last(kTailSize));
  if (!length || *length != bytes.size() || (bytes.size() - kEmptyTrailerSize) % 8 != 0) return std::nullopt;
  Trailer trailer;
  // For 44 bytes this is (44 - 20) / 8 = 3 files, at offsets 0, 8 and 16, with the header checksum
  // at 24.
  const std::size_t files = (bytes.size() - kEmptyTrailerSize) / 8;
  trailer.files.reserve(files);
  for (std::size_t i = 0; i < files; ++i) trailer.files.push_back(load_be(bytes.subspan(i * 8, 8)));
  trailer.header = load_be(bytes.subspan(files * 8, 8));
  return trailer;
}

std::uint64_t header_checksum(std::span<const std::uint8_t> prologue, std::span<const std::uint8_t> header) {
  Checksum sum;
  sum.add(prologue);
  sum.add(header);
  return sum.value();
}

// The magic goes in last, after the same bytes header_checksum takes; writer and reader must keep
// this order to agree on the value.
std::uint64_t wide_header_checksum(std::span<const std::uint8_t> prologue, std::span<const std::uint8_t> header) {
  Checksum sum;
  sum.add(prologue);
  sum.add(header);
  sum.add(kWideMagic);
  return sum.value();
}

}  // namespace vorc
