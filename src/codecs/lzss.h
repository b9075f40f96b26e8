// LZSS: the file is cut into blocks of 4096 bytes, each coded on its own as literals and
// back references (4-bit length 3..15, 12-bit distance 1..4095, high byte first); a flag byte
// announces up to eight tokens, least significant bit first.
#pragma once

#include <cstddef>
#include <memory>

#include "codecs/algo.h"

namespace vorc {

// The block: a file may be cut at every multiple of it (the table's cut unit of the encoder).
inline constexpr std::size_t kLzssBlock = 4096;

// The factories of the pair's rows in the algorithm table (codecs/algorithms.h).
std::unique_ptr<Codec> make_encode_lzss(const AlgorithmRow& row);
std::unique_ptr<Codec> make_decode_lzss(const AlgorithmRow& row);

}  // namespace vorc
