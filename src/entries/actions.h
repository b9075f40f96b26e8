// The two actions that are not codecs: the interactive USER mode, made fresh by -x, and the
// VIEW listing.
#pragma once

#include "codecs/algo.h"

namespace vorc {

class USER final : public ALGO {
 public:
  explicit USER(bool packs) : ALGO("User Mode", 0) { packing = packs; }
  bool is_packing() const override { return packing; }
};

class VIEW final : public ALGO {
 public:
  VIEW() : ALGO("", 0) {}
  bool is_packing() const override { return false; }
};

}  // namespace vorc
