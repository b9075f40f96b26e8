// LZW codec: the exact entries of small inputs, the width rule, round trips and damaged entries.
#include <gtest/gtest.h>

#include <unordered_map>
#include <utility>

#include "codec_data.h"
#include "codecs/algorithms.h"
#include "codecs/lzw.h"
#include "streams/bit_io.h"

namespace vorc {
namespace {

using testdata::from_hex;
using testdata::run_codec;
using testdata::to_hex;

class LzwTest : public ::testing::Test {
 protected:
  std::unique_ptr<Codec> encoder = make_codec(AlgoCode::lzw, Direction::packing);
  std::unique_ptr<Codec> decoder = make_codec(AlgoCode::lzw, Direction::unpacking);
};

struct ExactCase {
  const char* input;
  const char* entry;
};

TEST_F(LzwTest, EntriesByteExact) {
  const ExactCase cases[] = {
      {"61", "30 80"},
      {"61 62", "30 98 80"},  // the six padding bits are no code
      {"61 62 61 62 61 62", "30 98 A0 10 00"},
      {"61 61 61 61", "30 C0 0C 20"},  // 256 is used right after it was made
      {"54 4F 42 45 4F 52 4E 4F 54 54 4F 42 45 4F 52 54 4F 42 45 4F 52 4E 4F 54",
       "2A 13 C8 44 52 79 48 9C 4F 2A 40 20 50 48 4C 0E 0B 07"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<std::uint8_t> in = from_hex(c.input);
    const auto packed = run_codec(*encoder, in);
    ASSERT_TRUE(packed.result.ok());
    EXPECT_EQ(to_hex(packed.out), c.entry);
    const auto back = run_codec(*decoder, from_hex(c.entry), static_cast<std::uint32_t>(in.size()));
    EXPECT_TRUE(back.result.ok()) << back.result.fault;
    EXPECT_EQ(back.out, in);
  }
}

TEST(LzwWidth, GrowsWithTheCountOfCodes) {
  EXPECT_EQ(lzw_code_width(0), 9);
  EXPECT_EQ(lzw_code_width(256), 9);   // may be 511
  EXPECT_EQ(lzw_code_width(257), 10);  // may be 512
  EXPECT_EQ(lzw_code_width(768), 10);
  EXPECT_EQ(lzw_code_width(769), 11);
  EXPECT_EQ(lzw_code_width((std::uint64_t{1} << 32) - 255), 33);  // no upper limit
}

TEST_F(LzwTest, CodesChangeWidthWhereTheRuleSays) {
  // 0, 1, ..., 255, then 0, 2, 4, ...: no pair of bytes comes twice, so every code is a literal
  // and the entry is the bytes themselves at the widths of the rule.
  std::vector<std::uint8_t> in;
  for (int i = 0; i < 256; ++i) in.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0; i < 44; ++i) in.push_back(static_cast<std::uint8_t>(2 * i));
  const auto packed = run_codec(*encoder, in);
  ASSERT_TRUE(packed.result.ok());
  STREAM_READ reader(packed.out);
  BitInput bits(reader);
  std::size_t bit_count = 0;
  std::vector<std::uint64_t> codes;
  for (std::uint64_t m = 0; bit_count + static_cast<std::size_t>(lzw_code_width(m)) <= packed.out.size() * 8; ++m) {
    bit_count += static_cast<std::size_t>(lzw_code_width(m));
    codes.push_back(bits.take_bits(lzw_code_width(m)));
  }
  ASSERT_GE(codes.size(), 258u);
  EXPECT_EQ(codes[256], in[256]);
  EXPECT_EQ(codes[257], in[257]);  // the first 10-bit code
  const auto back = run_codec(*decoder, packed.out, static_cast<std::uint32_t>(in.size()));
  EXPECT_EQ(back.out, in);
}

class LzwRoundTrip : public LzwTest, public ::testing::WithParamInterface<testdata::DataCase> {};

TEST_P(LzwRoundTrip, Restores) {
  const auto data = testdata::make_data(GetParam().kind, GetParam().size);
  const auto packed = testdata::round_trip(*encoder, *decoder, data);
  if (data.empty()) {
    EXPECT_TRUE(packed.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Data, LzwRoundTrip, ::testing::ValuesIn(testdata::all_cases()),
                         [](const auto& info) { return testdata::case_name(info.param); });

TEST_F(LzwTest, LongRunsAndLargeDictionaries) {
  // A long run makes strings longer than the output buffer; random data grows the dictionary
  // past several table rebuilds and code widths.
  for (const auto& data : {testdata::make_data(testdata::Kind::kConstant, 3'000'000),
                           testdata::make_data(testdata::Kind::kRandom, 1'500'000, 5)}) {
    testdata::round_trip(*encoder, *decoder, data);
  }
}

// The entry of data by the rule, written plainly: a map for the dictionary, bits one by one.
std::vector<std::uint8_t> reference_entry(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> entry;
  std::uint64_t bit_count = 0;
  auto put = [&](std::uint64_t code, int width) {
    for (int b = width - 1; b >= 0; --b, ++bit_count) {
      if (bit_count % 8 == 0) entry.push_back(0);
      if ((code >> b) & 1) entry.back() |= static_cast<std::uint8_t>(0x80 >> (bit_count % 8));
    }
  };
  if (data.empty()) return entry;
  std::unordered_map<std::uint64_t, std::uint64_t> dict;  // (prefix code << 8 | byte) -> code
  std::uint64_t m = 0;
  std::uint64_t w = data[0];
  for (std::size_t i = 1; i < data.size(); ++i) {
    const std::uint64_t key = (w << 8) | data[i];
    const auto it = dict.find(key);
    if (it != dict.end()) {
      w = it->second;
      continue;
    }
    dict[key] = 256 + dict.size();
    put(w, lzw_code_width(m++));
    w = data[i];
  }
  put(w, lzw_code_width(m));
  return entry;
}

TEST(LzwEncoder, MatchesTheRuleThroughGrowthAndWideSlots) {
  // Tables that start small enough for these inputs to make them grow many times, and move to
  // wide slots at several points of that growth; one encoder packs all of them in turn, as in a
  // packing run, so each file also starts from the table the one before left.
  const std::vector<std::uint8_t> inputs[] = {
      testdata::make_data(testdata::Kind::kRandom, 200'000, 3), testdata::make_data(testdata::Kind::kText, 5'000),
      testdata::make_data(testdata::Kind::kText, 400'000, 2), testdata::make_data(testdata::Kind::kSkewed, 70'000),
      testdata::make_data(testdata::Kind::kConstant, 100'000)};
  std::unique_ptr<Codec> encoders[] = {make_codec(AlgoCode::lzw, Direction::packing),
                                       make_encode_lzw_with_limits(5'000, 1024), make_encode_lzw_with_limits(300, 64),
                                       make_encode_lzw_with_limits(2'000, std::size_t{1} << 20)};
  for (const auto& data : inputs) {
    const std::vector<std::uint8_t> expected = reference_entry(data);
    for (std::size_t e = 0; e < std::size(encoders); ++e) {
      SCOPED_TRACE(::testing::Message() << "encoder " << e << ", " << data.size() << " bytes");
      const auto packed = run_codec(*encoders[e], data);
      ASSERT_TRUE(packed.result.ok());
      EXPECT_TRUE(packed.out == expected);
    }
  }
}

TEST(LzwEncoder, MatchesTheRuleWithMillionsOfEntries) {
  // Random bytes give about one code for every byte and a bit: past four million entries the
  // table has grown some thirty times, its length far from a power of two, and given pages back
  // while growing.
  const std::vector<std::uint8_t> data = testdata::make_data(testdata::Kind::kRandom, 5'000'000, 11);
  const auto packed = run_codec(*make_codec(AlgoCode::lzw, Direction::packing), data);
  ASSERT_TRUE(packed.result.ok());
  EXPECT_TRUE(packed.out == reference_entry(data));
  const auto back =
      run_codec(*make_codec(AlgoCode::lzw, Direction::unpacking), packed.out, static_cast<std::uint32_t>(data.size()));
  EXPECT_TRUE(back.result.ok()) << back.result.fault;
  EXPECT_TRUE(back.out == data);
}

TEST_F(LzwTest, SizeZeroReadsNothing) {
  const auto run = run_codec(*decoder, from_hex("FF FF"), 0);
  EXPECT_TRUE(run.result.ok());
  EXPECT_TRUE(run.out.empty());
}

struct CorruptCase {
  const char* name;
  const char* entry;
  std::uint32_t size;
  const char* fault;
};

class LzwCorrupt : public LzwTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(LzwCorrupt, IsRefused) {
  const auto run = run_codec(*decoder, from_hex(GetParam().entry), GetParam().size);
  EXPECT_EQ(run.result.fault, GetParam().fault);
  EXPECT_LE(run.out.size(), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LzwCorrupt,
    ::testing::Values(
        // 9-bit codes 256 (1 0000 0000) first.
        CorruptCase{"FirstCodeAbove255", "80 00", 1, "Corrupt LZW data (a first code above 255)"},
        // 97, then 257 while 256 is the next free code.
        CorruptCase{"CodeAboveNextFree", "30 C0 40", 3, "Corrupt LZW data (a code above the next free one)"},
        CorruptCase{"EmptyData", "", 1, "Corrupt LZW data (it ends before the entry's size)"},
        CorruptCase{"EndsBeforeSize", "30 98 80", 3, "Corrupt LZW data (it ends before the entry's size)"},
        CorruptCase{"EndsInsideACode", "30", 1, "Corrupt LZW data (it ends before the entry's size)"},
        // 61 61 61 61 is a, aa, a: a size of 2 ends inside the second string.
        CorruptCase{"StringRunsPastSize", "30 C0 0C 20", 2, "Corrupt LZW data (a string runs past the entry's size)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorc
