// The actions that are not codecs: the interactive USER mode, made fresh by -x, the VIEW
// listing and the Verify action of -t. Each answers the questions of ALGO in its own way.
#pragma once

#include "codecs/algo.h"

namespace vorc {

class USER final : public ALGO {
 public:
  explicit USER(bool packs) : ALGO("User Mode", AlgoCode::none) { packing = packs; }
  bool is_packing() const override { return packing; }
  bool asks_user() const override { return true; }
};

class VIEW final : public ALGO {
 public:
  VIEW() : ALGO("", AlgoCode::none) {}
  bool is_packing() const override { return false; }
  bool only_lists() const override { return true; }
};

class Verify final : public ALGO {
 public:
  Verify() : ALGO("", AlgoCode::none) {}
  bool is_packing() const override { return false; }
  bool only_checks() const override { return true; }
};

}  // namespace vorc
