// The eight algorithms as one constant table: name, title, code, direction and how to make
// the codec. The registry, the codec tests, the fuzzers and the test packfiles all take their
// algorithms from here; a new codec is one row (and its factory).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "codecs/algo.h"

namespace vorc {

inline constexpr std::size_t kAlgorithmCount = 8;

// In registration order: each pair's encoder, then its decoder. Names are unique; each code
// of 1 to 4 has exactly one row per direction.
extern const std::array<AlgorithmRow, kAlgorithmCount> kAlgorithms;

// The row whose name is name exactly (upper case, as in the table); none when there is none.
const AlgorithmRow* find_algorithm(std::string_view name);
// The row of code in direction; none for a code without an algorithm (0, 5 to 7).
const AlgorithmRow* find_algorithm(AlgoCode code, Direction direction);

// A fresh codec of code in direction, for tests and fuzzers. Requires the row to exist.
std::unique_ptr<Codec> make_codec(AlgoCode code, Direction direction);

}  // namespace vorc
