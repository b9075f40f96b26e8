// The fixed byte-shift cipher: CRYPT adds kShift to every byte (mod 256), DECRYPT subtracts it.
// No key and no header: the packed data are exactly as long as the file.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/algo.h"

namespace vorc {

// The shift of every byte, the same for every file and both directions (never 0, which would
// leave the data as they are).
inline constexpr std::uint8_t kShift = 0x2B;

// The factories of the pair's rows in the algorithm table (codecs/algorithms.h).
std::unique_ptr<Codec> make_crypt(const AlgorithmRow& row);
std::unique_ptr<Codec> make_decrypt(const AlgorithmRow& row);

}  // namespace vorc
