/*
 * Runs a fresh LZW decoder on each input through the shared decoder checks.
 */
#include "codecs/algorithms.h"
#include "decode_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  return vorc_fuzz::fuzz_decoder(vorc::make_codec(vorc::AlgoCode::lzw, vorc::Direction::unpacking), data, length);
}
