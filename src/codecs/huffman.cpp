// Placeholder until the Huffman pair lands.
#include "codecs/huffman.h"

namespace vorc {
namespace {
class STUB : public CODEC {
 public:
  using CODEC::CODEC;
  CodecResult run_on(STREAM_READ&, STREAM_WRITE&, std::uint32_t) override { return {"Not yet implemented"}; }
};
}  // namespace
std::unique_ptr<CODEC> make_encode_huffman() { return std::make_unique<STUB>("ENCODE_HUFFMAN", "Compression Huffman v0.1", 1, true); }
std::unique_ptr<CODEC> make_decode_huffman() { return std::make_unique<STUB>("DECODE_HUFFMAN", "Decompression Huffman v0.1", 1, false); }
}  // namespace vorc
