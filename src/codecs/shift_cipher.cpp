// Placeholder until the cipher pair lands.
#include "codecs/shift_cipher.h"

namespace vorc {
namespace {
class STUB : public CODEC {
 public:
  using CODEC::CODEC;
  CodecResult run_on(STREAM_READ&, STREAM_WRITE&, std::uint32_t) override { return {"Not yet implemented"}; }
};
}  // namespace
std::unique_ptr<CODEC> make_crypt() { return std::make_unique<STUB>("CRYPT", "cryptage", 3, true); }
std::unique_ptr<CODEC> make_decrypt() { return std::make_unique<STUB>("DECRYPT", "decryptage", 3, false); }
}  // namespace vorc
