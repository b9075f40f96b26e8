// the fixed byte-shift cipher: the codec pair.
#pragma once

#include <memory>

#include "codecs/algo.h"

namespace vorc {

std::unique_ptr<CODEC> make_crypt();
std::unique_ptr<CODEC> make_decrypt();

}  // namespace vorc
