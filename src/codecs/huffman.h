// Huffman static codes: the codec pair.
#pragma once

#include <memory>

#include "codecs/algo.h"

namespace vorc {

std::unique_ptr<CODEC> make_encode_huffman();
std::unique_ptr<CODEC> make_decode_huffman();

}  // namespace vorc
