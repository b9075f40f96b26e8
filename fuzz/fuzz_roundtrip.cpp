// Per codec: the first byte picks the pair (the algorithm table's encoders in order, each with
// the decoder of its code, then the extension's: zstd, stored), the rest is a file. Packing it twice (with the
// same coder and with a fresh one) gives the same bytes, and unpacking gives the file back.
// With bit 7 of the first byte set, the rest is instead a recipe for the shared test data
// (kind, a 24-bit size taken modulo 8200, a 32-bit seed): text-like or skewed files across two
// LZSS blocks, which raw fuzz input seldom looks like. The bound keeps the runs short: sizes up
// to 256 KiB cut the target's executions per second to a twentieth, 8200 to about a half.
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "codecs/algorithms.h"
#include "fuzz_check.h"
#include "fuzz_pack.h"
#include "test_data.h"

namespace {

struct Pair {
  const vorc::AlgorithmRow *encode, *decode;
};

std::vector<Pair> table_pairs() {
  std::vector<Pair> pairs;
  for (const vorc::AlgorithmRow& row : vorc::kAlgorithms) {
    if (row.direction != vorc::Direction::packing) continue;
    const vorc::AlgorithmRow* decoder = vorc::find_algorithm(row.code, vorc::Direction::unpacking);
    FUZZ_CHECK(decoder != nullptr, "an encoder of the table has no decoder");
    pairs.push_back({&row, decoder});
  }
  // The extension's rows come in pairs: each encoder, then its decoder.
  for (std::size_t i = 0; i + 1 < vorc::kExtensionAlgorithms.size(); i += 2) {
    pairs.push_back({&vorc::kExtensionAlgorithms[i], &vorc::kExtensionAlgorithms[i + 1]});
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  if (length < 1) return 0;
  static const std::vector<Pair> pairs = table_pairs();
  const Pair& pair = pairs[(data[0] & 0x7F) % pairs.size()];
  std::span<const std::uint8_t> file(data + 1, length - 1);
  std::vector<std::uint8_t> generated;
  if ((data[0] & 0x80) != 0) {
    if (length < 9) return 0;
    const auto kind = vorc::testdata::kAllKinds[data[1] % std::size(vorc::testdata::kAllKinds)];
    const std::uint32_t size = (vorc_fuzz::big_endian_u32(data + 1) & 0xFFFFFF) % 8200;
    generated = vorc::testdata::make_data(kind, size, vorc_fuzz::big_endian_u32(data + 5));
    file = generated;
  }

  std::unique_ptr<vorc::Codec> encoder = pair.encode->make_codec();
  const std::vector<std::uint8_t> first = vorc_fuzz::pack(*encoder, file);
  const std::vector<std::uint8_t> again = vorc_fuzz::pack(*encoder, file);
  const std::vector<std::uint8_t> fresh = vorc_fuzz::pack(*pair.encode->make_codec(), file);
  FUZZ_CHECK(first == again, "packing twice with one coder gave different bytes");
  FUZZ_CHECK(first == fresh, "packing with a fresh coder gave different bytes");
  if (file.empty()) FUZZ_CHECK(first.empty(), "an empty file packed into some data");

  std::vector<std::uint8_t> restored;
  vorc::STREAM_READ in(first);
  {
    vorc::STREAM_WRITE out(restored);
    const vorc::CodecResult result =
        pair.decode->make_codec()->run_on(in, out, static_cast<std::uint32_t>(file.size()));
    FUZZ_CHECK(result.ok(), "unpacking a packed file reported a fault");
    FUZZ_CHECK(out.flush(), "a memory write failed");
  }
  FUZZ_CHECK(restored.size() == file.size() && std::equal(restored.begin(), restored.end(), file.begin()),
             "unpacking did not give the file back");
  return 0;
}
