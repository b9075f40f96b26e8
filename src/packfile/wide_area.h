// The wide area: the data of files that lie past the reach of the header's 32-bit offsets. It
// follows the trailer and is closed by a wide tail of its own, the last bytes of the file:
//
//   prologue | data | section | header | trailer | reserve | wide data | wide tail
//                                                 ^ wide start            ^ wide end
//
//   wide tail = wide start (u64), wide length (u64: from wide start to the tail),
//               XXH3-64 of those 16 bytes (u64), magic "HUF.w64" 01
//
// Everything before wide start is a packfile as ever: its trailer ends there, and a reader that
// knows the tail reads it as if the file ended there. The reserve (zeros) holds the spare copy
// of a header written back, where bytes 4 to 7 can point. Each file in the area has an E record
// (packfile/records.h: WideExtent) that names its data, inside the area past the reserve.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "streams/stream.h"

namespace vorc {

inline constexpr std::array<std::uint8_t, 8> kWideMagic = {0x48, 0x55, 0x46, 0x2E, 0x77, 0x36, 0x34, 0x01};
inline constexpr std::size_t kWideTailSize = 32;

struct WideArea {
  std::uint64_t start = 0;  // where the plain part ends (its trailer's end)
  std::uint64_t end = 0;    // where the wide tail begins
  bool operator==(const WideArea&) const = default;
};

std::array<std::uint8_t, kWideTailSize> wide_tail_bytes(const WideArea& area);

// What the end of a packfile says of a wide area: none (no wide tail), the area, or a damaged
// tail (problem says what): one whose magic is one byte off, whose checksum fails, or that does
// not name the end of the file.
struct WideTailRead {
  enum class Kind { none, ok, damaged } kind = Kind::none;
  WideArea area;
  std::string problem;
};
WideTailRead read_wide_tail(const STREAM_RW& packfile);

}  // namespace vorc
