// The algorithm registry: the eight codecs of the algorithm table under their names, looked up
// case-insensitively, and enumerated in the order of a 193-bucket hash table visited bucket by
// bucket. The extension's codecs are held beside them: the zstd pair is found by name too, but
// none of them is enumerated, so the eight positions and the first decoder of each code stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "codecs/algo.h"
#include "codecs/algorithms.h"

namespace vorc {

// 'a' to 'z' become 'A' to 'Z'; every other byte stays.
constexpr char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The bucket a name falls into: hash_code(name) mod 193.
int registry_bucket(std::string_view name);

class Registry {
 public:
  Registry();

  // The codec named (letters upper-cased first, then compared whole), or none after the
  // error frame "Unknown algorithm".
  Codec* get(std::string_view name) const;
  // The same lookup without a frame.
  Codec* find(std::string_view name) const;

  static constexpr std::size_t count() { return kAlgorithmCount; }
  // The codec at position i, 1 to 8, of the enumeration order.
  Codec& item(std::size_t i) const { return *order_.at(i - 1); }
  // The first unpacking codec of the enumeration order with that code, or none.
  Codec* decoder_for(AlgoCode algo_code) const;

 private:
  std::vector<std::unique_ptr<Codec>> registered_;  // in registration order (the table's)
  std::vector<Codec*> order_;                       // in enumeration order
  std::vector<std::unique_ptr<Codec>> extension_;   // kExtensionAlgorithms, in its order
};

}  // namespace vorc
