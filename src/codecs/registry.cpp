// The registry makes each row's codec once; a stable sort by bucket gives the enumeration order,
// as the eight names fall into eight different buckets.
#include "codecs/registry.h"

#include <algorithm>
#include <string>

#include "codecs/algorithms.h"
#include "support/hash.h"
#include "support/report.h"

namespace vorc {

int registry_bucket(std::string_view name) { return hash_code(name) % 193; }

Registry::Registry() {
  // Registered in the table's order; the enumeration order comes from the buckets.
  for (const AlgorithmRow& row : kAlgorithms) registered_.push_back(row.make_codec());
  for (auto& codec : registered_) order_.push_back(codec.get());
  std::stable_sort(order_.begin(), order_.end(), [](const Codec* a, const Codec* b) {
    return registry_bucket(a->name()) < registry_bucket(b->name());
  });
  for (const AlgorithmRow& row : kExtensionAlgorithms) extension_.push_back(row.make_codec());
}

Codec* Registry::find(std::string_view name) const {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), to_upper);
  for (const auto& codec : registered_) {
    if (codec->name() == upper) return codec.get();
  }
  // The stored pair is the walks' own choice, never a name on the command line.
  if (upper == kStoreName || upper == kUnstoreName) return nullptr;
  for (const auto& codec : extension_) {
    if (codec->name() == upper) return codec.get();
  }
  return nullptr;
}

Codec* Registry::get(std::string_view name) const {
  Codec* codec = find(name);
  if (codec == nullptr) error_frame("Unknown algorithm");
  return codec;
}

Codec* Registry::decoder_for(AlgoCode algo_code) const {
  for (Codec* codec : order_) {
    if (!codec->is_packing() && codec->algo_code() == algo_code) return codec;
  }
  return nullptr;
}

}  // namespace vorc
