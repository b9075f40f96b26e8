// LZW: the codec pair. Codes 0 to 255 stand for single bytes; every code written but the last
// adds a string of two or more bytes, numbered from 256 up, with no gaps, no clear code and no
// end code. The entry is the codes one after another, most significant bit first, padded with zero
// bits to a whole byte; the decoder stops at the entry's size.
//
// Width rule: the m-th code (counted from 0) is max(9, bit length of 255 + m) bits wide, with no
// upper limit. 255 + m is the highest value the m-th code can take, so both sides derive every
// width from the count of codes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/algo.h"

namespace vorc {

// The factories of the pair's rows in the algorithm table (codecs/algorithms.h).
std::unique_ptr<Codec> make_encode_lzw(const AlgorithmRow& row);
std::unique_ptr<Codec> make_decode_lzw(const AlgorithmRow& row);

// For tests: an ENCODE_LZW whose table moves to wide slots once it gives the code wide_from_code
// (at the latest where it always does), and whose table starts at most first_slots long (64 up to
// where it always stops), so that it grows the more. Its data are the same as the table's
// ENCODE_LZW's.
std::unique_ptr<Codec> make_encode_lzw_with_limits(std::uint64_t wide_from_code, std::size_t first_slots);

// The width of the m-th code of an entry (counted from 0): the one place of the width rule, which
// both sides derive every width from.
int lzw_code_width(std::uint64_t m);

}  // namespace vorc
