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
// The rows of the extension's codings (code 5), outside the eight: the zstd pair, reachable by
// name (-a ENCODE_ZSTD) but in no enumeration, and the stored pair, which the walks choose
// themselves. In registration order, as above.
inline constexpr std::size_t kExtensionAlgorithmCount = 4;
extern const std::array<AlgorithmRow, kExtensionAlgorithmCount> kExtensionAlgorithms;
// The names of the stored pair's rows.
inline constexpr std::string_view kStoreName = "STORE";
inline constexpr std::string_view kUnstoreName = "UNSTORE";

// The extension's row in direction whose coding records name method; none when no row does.
const AlgorithmRow* find_coding(std::uint8_t method, Direction direction);

// The row of code in direction; none for a code without an algorithm of the eight (0, 5 to 7).
const AlgorithmRow* find_algorithm(AlgoCode code, Direction direction);

// A fresh codec of code in direction, for tests and fuzzers. Requires the row to exist.
std::unique_ptr<Codec> make_codec(AlgoCode code, Direction direction);

}  // namespace vorc
