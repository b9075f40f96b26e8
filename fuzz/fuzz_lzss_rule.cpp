// The LZSS encoder held to its coding rule read plainly (tests/support/lzss_plain_rule.h): the
// same bytes for every input, packed twice with one coder (its tables kept from block to block
// and file to file). An even first byte takes the rest as the file; an odd one takes it as a
// recipe of runs, which raw input seldom holds and which the encoder's search treats apart:
// each byte a run of 1 to 32 bytes of one of four values (zero, 'r', the byte before, or a
// single byte of text), up to three blocks.
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "codecs/algorithms.h"
#include "fuzz_check.h"
#include "fuzz_pack.h"
#include "lzss_plain_rule.h"

namespace {

constexpr std::size_t kMostBytes = 3 * 4096 + 17;

std::vector<std::uint8_t> from_recipe(std::span<const std::uint8_t> recipe) {
  std::vector<std::uint8_t> file;
  for (const std::uint8_t step : recipe) {
    const std::size_t length = 1 + (step & 0x1F);
    switch (step >> 5 & 3) {
      case 0:
        file.insert(file.end(), length, 0);
        break;
      case 1:
        file.insert(file.end(), length, 'r');
        break;
      case 2:
        file.insert(file.end(), length, file.empty() ? 0 : file.back());
        break;
      default:
        file.push_back(static_cast<std::uint8_t>('a' + (step & 3)));
        break;
    }
    if (file.size() >= kMostBytes) break;
  }
  if (file.size() > kMostBytes) file.resize(kMostBytes);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  if (length < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, length - 1);
  const std::vector<std::uint8_t> file =
      (data[0] & 1) != 0 ? from_recipe(rest)
                         : std::vector<std::uint8_t>(rest.begin(), rest.begin() + std::min(rest.size(), kMostBytes));
  static const std::unique_ptr<vorc::Codec> encoder = vorc::make_codec(vorc::AlgoCode::lzss, vorc::Direction::packing);
  const std::vector<std::uint8_t> expected = vorc::testdata::lzss_plain_rule(file);
  FUZZ_CHECK(vorc_fuzz::pack(*encoder, file) == expected, "the encoder left the coding rule");
  FUZZ_CHECK(vorc_fuzz::pack(*encoder, file) == expected, "the encoder left the coding rule on a second pass");
  return 0;
}
