// The zstd decoder; the top bit of the size's first byte says whether the entry is decoded
// with a dictionary (one trained once on the shared test data).
#include "codecs/zstd_codec.h"
#include "decode_target.h"
#include "test_data.h"

namespace {

std::shared_ptr<const vorc::ZstdDictionary> dictionary() {
  static const std::shared_ptr<const vorc::ZstdDictionary> made = [] {
    std::vector<std::vector<std::uint8_t>> samples;
    for (std::uint32_t i = 0; i < 200; ++i) {
      samples.push_back(vorc::testdata::make_data(vorc::testdata::Kind::kText, 500 + i * 13, i + 1));
    }
    const std::vector<std::span<const std::uint8_t>> spans(samples.begin(), samples.end());
    return vorc::ZstdDictionary::for_unpacking(vorc::train_zstd_dictionary(spans));
  }();
  return made;
}

const vorc::AlgorithmRow kRow{"DECODE_ZSTD", "zstd", vorc::AlgoCode::none, vorc::Direction::unpacking,
                              vorc::make_decode_zstd};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  std::unique_ptr<vorc::Codec> decoder = kRow.make_codec();
  auto& zstd = static_cast<vorc::ZstdCodec&>(*decoder);
  zstd.set_dictionary(dictionary());
  zstd.use_dictionary(length > 0 && (data[0] & 0x80) != 0);
  return vorc_fuzz::fuzz_decoder(std::move(decoder), data, length);
}
