// LZW: the codec pair.
#pragma once

#include <memory>

#include "codecs/algo.h"

namespace vorc {

std::unique_ptr<CODEC> make_encode_lzw();
std::unique_ptr<CODEC> make_decode_lzw();

}  // namespace vorc
