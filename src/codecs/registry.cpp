#include "codecs/registry.h"

#include <algorithm>
#include <string>

#include "codecs/huffman.h"
#include "codecs/lzss.h"
#include "codecs/lzw.h"
#include "codecs/shift_cipher.h"
#include "support/hash.h"
#include "support/report.h"

namespace vorc {

int registry_bucket(std::string_view name) { return hash_code(name) % 193; }

REGISTRY::REGISTRY() {
  // Registration order; the enumeration order comes from the buckets.
  registered_.push_back(make_encode_huffman());
  registered_.push_back(make_decode_huffman());
  registered_.push_back(make_encode_lzss());
  registered_.push_back(make_decode_lzss());
  registered_.push_back(make_encode_lzw());
  registered_.push_back(make_decode_lzw());
  registered_.push_back(make_crypt());
  registered_.push_back(make_decrypt());
  for (auto& codec : registered_) order_.push_back(codec.get());
  std::stable_sort(order_.begin(), order_.end(), [](const CODEC* a, const CODEC* b) {
    return registry_bucket(a->name()) < registry_bucket(b->name());
  });
}

CODEC* REGISTRY::find(std::string_view name) const {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), to_upper);
  for (const auto& codec : registered_) {
    if (codec->name() == upper) return codec.get();
  }
  return nullptr;
}

CODEC* REGISTRY::get(std::string_view name) const {
  CODEC* codec = find(name);
  if (codec == nullptr) error_frame("Unknown algorithm");
  return codec;
}

CODEC* REGISTRY::decoder_for(int algo_code) const {
  for (CODEC* codec : order_) {
    if (!codec->is_packing() && codec->algo_code() == algo_code) return codec;
  }
  return nullptr;
}

}  // namespace vorc
