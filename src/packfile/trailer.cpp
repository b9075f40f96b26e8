// The trailer's bytes, big-endian as everything else in a packfile. Reading it checks only
// its own shape; whether it belongs to the header before it is the header reader's question.
#include "packfile/trailer.h"

#include <algorithm>

#include "streams/checksum.h"

namespace vorc {
namespace {

// Turns a Trailer into its bytes and back. trailer_bytes writes the sums first and the tail last;
// parse_trailer goes the other way, from the tail, because the length there must agree with the
// bytes given before the number of file sums can be worked out. tail_length and tail_one_byte_off
// look at the last bytes alone.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint64_t get_u64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

std::vector<std::uint8_t> trailer_bytes(const Trailer& trailer) {
  std::vector<std::uint8_t> out;
  out.reserve(trailer.files.size() * 8 + kEmptyTrailerSize);
  for (const std::uint64_t sum : trailer.files) put_u64(out, sum);
  put_u64(out, trailer.header);
  // The length counts the tail it stands in: with two file sums out holds 24 bytes here, so 36 is
  // written.
  const auto length = static_cast<std::uint32_t>(out.size() + kTailSize);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), kTrailerMagic.begin(), kTrailerMagic.end());
  return out;
}

std::optional<std::uint32_t> tail_length(std::span<const std::uint8_t> tail) {
  if (tail.size() != kTailSize || !std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), tail.begin() + 4)) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(tail[0]) << 24 | static_cast<std::uint32_t>(tail[1]) << 16 |
         static_cast<std::uint32_t>(tail[2]) << 8 | tail[3];
}

bool tail_one_byte_off(std::span<const std::uint8_t> tail) {
  if (tail.size() != kTailSize) return false;
  std::size_t differ = 0;
  // The four length bytes are not compared; an intact magic gives 0 and so false.
  for (std::size_t i = 0; i < kTrailerMagic.size(); ++i) differ += tail[4 + i] != kTrailerMagic[i] ? 1 : 0;
  return differ == 1;
}

std::optional<Trailer> parse_trailer(std::span<const std::uint8_t> bytes) {
  // Below this size last() would be out of range and the subtractions would wrap.
  if (bytes.size() < kEmptyTrailerSize) return std::nullopt;
  const auto length = tail_length(bytes.last(kTailSize));
  // 36 bytes leave 16, two file sums; 30 bytes leave 10, which is refused.
  if (!length || *length != bytes.size() || (bytes.size() - kEmptyTrailerSize) % 8 != 0) return std::nullopt;
  Trailer trailer;
  const std::size_t files = (bytes.size() - kEmptyTrailerSize) / 8;
  trailer.files.reserve(files);
  for (std::size_t i = 0; i < files; ++i) trailer.files.push_back(get_u64(bytes.subspan(i * 8, 8)));
  trailer.header = get_u64(bytes.subspan(files * 8, 8));
  return trailer;
}

std::uint64_t header_checksum(std::span<const std::uint8_t> prologue, std::span<const std::uint8_t> header) {
  Checksum sum;
  sum.add(prologue);
  sum.add(header);
  return sum.value();
}

}  // namespace vorc
