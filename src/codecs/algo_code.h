// The algorithm codes: what bits 0 to 2 of an entry's flags say packed its data. The codecs
// carry them, the packfile stores them; a packfile from elsewhere may hold any value 0 to 7,
// and only 1 to 4 name an algorithm of the format. Code 5 says the entry's coding is in the
// extension section (packfile/extension.h): zstd or stored, as its C record says.
#pragma once

#include <cstdint>

namespace vorc {

enum class AlgoCode : std::uint8_t { none = 0, huffman = 1, lzss = 2, cipher = 3, lzw = 4, extension = 5 };

// The code as its flag bits (bits 0 to 2).
constexpr std::uint8_t flag_bits(AlgoCode code) { return static_cast<std::uint8_t>(code); }

}  // namespace vorc
