// Placeholder until the LZW pair lands.
#include "codecs/lzw.h"

namespace vorc {
namespace {
class STUB : public CODEC {
 public:
  using CODEC::CODEC;
  CodecResult run_on(STREAM_READ&, STREAM_WRITE&, std::uint32_t) override { return {"Not yet implemented"}; }
};
}  // namespace
std::unique_ptr<CODEC> make_encode_lzw() { return std::make_unique<STUB>("ENCODE_LZW", "Compression LZW v0.1", 4, true); }
std::unique_ptr<CODEC> make_decode_lzw() { return std::make_unique<STUB>("DECODE_LZW", "Compression LZW v0.1", 4, false); }
}  // namespace vorc
