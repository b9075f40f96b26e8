// Stored entries: a file kept as it is, where coding would make it larger. The decision applies
// to every codec's output; the pair below copies the bytes both ways.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/algo.h"

namespace vorc {

// Whether a file of size bytes whose coded form has coded_size bytes is stored as it is: when
// coding would make it larger.
constexpr bool store_instead(std::uint64_t size, std::uint64_t coded_size) { return coded_size > size; }

// The method the pair's coding records name (packfile/records.h: CodingMethod::stored).
inline constexpr std::uint8_t kStoredCodingMethod = 1;

// STORE writes the file's bytes as its data; UNSTORE copies them back, and an entry whose data
// length differs from its size is a fault, found before anything is written.
std::unique_ptr<Codec> make_store(const AlgorithmRow& row);
std::unique_ptr<Codec> make_unstore(const AlgorithmRow& row);

}  // namespace vorc
