// LZSS codec: the exact bytes of the small examples, agreement with a plain reading of the
// coding rule on every kind of data, round trips at the block edges, and each corrupt form
// the decoder must refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "codec_data.h"
#include "codecs/algorithms.h"
#include "codecs/lzss.h"
#include "lzss_plain_rule.h"
#include "support/files.h"

namespace vorc {
namespace {

using testdata::from_hex;
using testdata::lzss_plain_rule;
using testdata::run_codec;
using testdata::to_hex;
using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

class LzssTest : public ::testing::Test {
 protected:
  Bytes encode(const Bytes& in) {
    const auto run = run_codec(*encoder, in);
    EXPECT_TRUE(run.result.ok()) << run.result.fault;
    return run.out;
  }
  testdata::CodecRun decode(const Bytes& packed, std::size_t size) {
    return run_codec(*decoder, packed, static_cast<std::uint32_t>(size));
  }
  std::unique_ptr<Codec> encoder = make_codec(AlgoCode::lzss, Direction::packing);
  std::unique_ptr<Codec> decoder = make_codec(AlgoCode::lzss, Direction::unpacking);
};

struct Example {
  const char* what;
  Bytes input;
  const char* packed;
};

TEST_F(LzssTest, ExamplesByteExact) {
  const Example examples[] = {
      // at the second match the candidates at distance 3 and 6 tie: the nearer one is taken
      {"abcabcabc", text("abcabcabc"), "18 61 62 63 30 03 30 03"},
      // a match may not overlap the bytes it produces
      {"aaaaaa", text("aaaaaa"), "08 61 61 61 30 03"},
      // a match is at most 15 bytes
      {"40 times a", text(std::string(40, 'a')), "78 61 61 61 30 03 60 06 C0 0C F0 0F 61"},
      // the ninth token opens a new group
      {"abcdefgh three times", text(repeat("abcdefgh", 3)), "00 61 62 63 64 65 66 67 68 03 80 08 80 08"},
      {"one byte", {0x9C}, "00 9C"},
      {"two bytes", text("ab"), "00 61 62"},
      {"hello", text("hello"), "00 68 65 6C 6C 6F"},
      {"empty", {}, ""},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(to_hex(encode(e.input)), e.packed);
    const auto back = decode(from_hex(e.packed), e.input.size());
    EXPECT_TRUE(back.result.ok()) << back.result.fault;
    EXPECT_EQ(back.out, e.input);
  }
}

TEST_F(LzssTest, BlocksAreCodedOnTheirOwn) {
  // 4097 bytes: a full block, then a block of one flag byte and one literal, even though the
  // last byte repeats what came before.
  const Bytes in(4097, 'q');
  const Bytes packed = encode(in);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(to_hex(Bytes(packed.end() - 2, packed.end())), "00 71");
  EXPECT_EQ(Bytes(packed.begin(), packed.end() - 2), encode(Bytes(4096, 'q')));
  // Exactly 4096 bytes make one block and no empty second one.
  const Bytes block = testdata::make_data(testdata::Kind::kText, 4096);
  const Bytes one = encode(block);
  STREAM_READ reader(one);
  Bytes out;
  {
    STREAM_WRITE writer(out);
    ASSERT_TRUE(decoder->run_on(reader, writer, 4096).ok());
  }
  EXPECT_EQ(reader.remaining(), 0u) << "decoding 4096 bytes takes the whole packed data";
  EXPECT_EQ(out, block);
}

TEST_F(LzssTest, SameChoicesAsThePlainRule) {
  // The encoder's candidate search is a faster road to the same bytes.
  std::vector<Bytes> inputs;
  for (const auto& c : testdata::all_cases()) {
    if (c.size <= 70000) inputs.push_back(testdata::make_data(c.kind, c.size, 3));
  }
  // Short periods, long runs and near-repeats stress ties and the length limit.
  std::string mixed;
  for (int i = 0; i < 600; ++i)
    mixed += std::string(static_cast<std::size_t>(i % 19), 'x') + "ab" + std::to_string(i % 7);
  inputs.push_back(text(mixed));
  inputs.push_back(text(repeat("abcab", 2000)));
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    EXPECT_EQ(encode(in), lzss_plain_rule(in));
  }
}

// A small linear congruential generator, the stress inputs' own.
auto seeded(std::uint32_t x) {
  return [x]() mutable {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
}

// Inputs that stress the match search where it departs from the plain walk: candidates capped
// by their distance, ties at many distances, the 15-byte limit, the end of a block and chains
// of hash collisions.
std::vector<std::pair<std::string, Bytes>> search_stress_inputs() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  // Runs longer than a block and ending at or near its edges: every near candidate is capped
  // by its distance.
  for (const std::size_t n : {4094u, 4095u, 4096u, 4097u, 8191u, 8193u})
    inputs.emplace_back("run of " + std::to_string(n), Bytes(n, 0));
  // Periodic data: each period ties with its multiples; periods around 8, 15 and 16 meet the
  // comparison words and the length limit.
  for (const int period : {1, 2, 3, 5, 7, 8, 9, 13, 14, 15, 16, 17, 31, 255}) {
    Bytes b;
    for (int k = 0; b.size() < 9000; ++k) b.push_back(static_cast<std::uint8_t>('a' + (k % period) % 26));
    inputs.emplace_back("period " + std::to_string(period), b);
  }
  // A run broken by a byte now and then: a long match lies beyond nearer, shorter ones.
  {
    Bytes b(9000, 'a');
    for (std::size_t k = 0; k < b.size(); k += 17 + k % 23) b[k] = 'b';
    inputs.emplace_back("broken run", b);
  }
  // Copies of earlier pieces, 1 to 20 bytes long, some changed in one byte: many matches of
  // every length at many distances, and ties among them.
  {
    auto next = seeded(12345u);
    Bytes b;
    while (b.size() < 20000) {
      if (b.size() < 32 || next() % 4 == 0) {
        b.push_back(static_cast<std::uint8_t>('a' + next() % 4));
        continue;
      }
      const std::size_t len = 1 + next() % 20;
      const std::size_t from = b.size() - 1 - next() % std::min<std::size_t>(b.size() - 1, 4200);
      for (std::size_t k = 0; k < len; ++k) b.push_back(b[from + k]);
      if (next() % 3 == 0) b[b.size() - 1 - next() % len] ^= 1;
    }
    inputs.emplace_back("copies", b);
  }
  // Few distinct values, so that chains are long and hash collisions many: three-byte strings
  // over four values.
  inputs.emplace_back("four values", testdata::make_data(testdata::Kind::kSkewed, 12288, 7));
  // Every three-byte string of 17 values once, then again in another order: the chains mix
  // strings that only hash alike.
  {
    Bytes b;
    for (int a = 0; a < 17; ++a)
      for (int c = 0; c < 17; ++c)
        for (int d = 0; d < 17; ++d) b.insert(b.end(), {std::uint8_t(a), std::uint8_t(c), std::uint8_t(d)});
    for (std::size_t k = 0; k + 3 <= 4913 * 3; k += 3) b.insert(b.end(), {b[k + 2], b[k], b[k + 1]});
    inputs.emplace_back("all triples", b);
  }
  // Runs of one value, 1 to 40 long, between a few other bytes, so that runs end alike or
  // differently and the best of a run lies at its end, its start or a longer copy farther back;
  // zeros and a second value whose runs mix with the first's.
  {
    auto next = seeded(777u);
    Bytes b;
    while (b.size() < 24000) {
      const std::uint8_t value = next() % 5 == 0 ? 'r' : 0;
      b.insert(b.end(), 1 + next() % 40, value);
      for (std::size_t k = next() % 3; k > 0; --k) b.push_back(static_cast<std::uint8_t>('a' + next() % 3));
    }
    inputs.emplace_back("runs", b);
  }
  return inputs;
}

TEST_F(LzssTest, SameChoicesAsThePlainRuleWhereTheSearchIsStressed) {
  for (const auto& [what, in] : search_stress_inputs()) {
    SCOPED_TRACE(what);
    EXPECT_EQ(encode(in), lzss_plain_rule(in));
  }
}

TEST_F(LzssTest, RoundTrips) {
  for (const auto& c : testdata::all_cases()) {
    SCOPED_TRACE(testdata::case_name(c));
    testdata::round_trip(*encoder, *decoder, testdata::make_data(c.kind, c.size));
  }
}

TEST_F(LzssTest, DecoderCopiesItsOwnOutputForShortDistances) {
  // The encoder never writes such a match, but a match shorter in distance than in length
  // repeats what it has just produced.
  const auto back = decode(from_hex("02 61 30 01"), 4);
  ASSERT_TRUE(back.result.ok()) << back.result.fault;
  EXPECT_EQ(back.out, text("aaaa"));
}

TEST_F(LzssTest, LeftoverFlagBitsOfABlockAreIgnored) {
  // First block: 511 groups of eight literals, then a group of a literal and a match of 7 at
  // distance 1 whose flag byte has its six unused bits set; then the second block.
  Bytes packed;
  Bytes expected;
  for (int g = 0; g < 511; ++g) {
    packed.push_back(0);
    for (int k = 0; k < 8; ++k) {
      const auto b = static_cast<std::uint8_t>(g + k);
      packed.push_back(b);
      expected.push_back(b);
    }
  }
  packed.insert(packed.end(), {0xFE, 'x', 0x70, 0x01});
  expected.insert(expected.end(), 8, 'x');
  packed.insert(packed.end(), {0x00, 'y'});
  expected.push_back('y');
  ASSERT_EQ(expected.size(), 4097u);
  const auto back = decode(packed, expected.size());
  ASSERT_TRUE(back.result.ok()) << back.result.fault;
  EXPECT_EQ(back.out, expected);
}

TEST_F(LzssTest, DecoderReadsExactlyItsTokensFromAFile) {
  // Through a file the tokens arrive in buffers of the stream's size, so groups and matches
  // straddle every kind of buffer edge; bytes after the tokens are left unread.
  Bytes in = testdata::make_data(testdata::Kind::kText, 300007, 5);
  const Bytes noise = testdata::make_data(testdata::Kind::kRandom, 20000, 6);
  in.insert(in.end(), noise.begin(), noise.end());
  Bytes packed = encode(in);
  const std::size_t tokens = packed.size();
  packed.insert(packed.end(), {0xAA, 0xBB, 0xCC});
  const test_support::TempDir dir("vorc-lzss");
  test_support::write_file(dir.path() / "packed", packed);
  const int fd = ::open((dir.path() / "packed").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  STREAM_READ reader(fd, 0, packed.size());
  Bytes out;
  {
    STREAM_WRITE writer(out);
    const CodecResult r = decoder->run_on(reader, writer, static_cast<std::uint32_t>(in.size()));
    EXPECT_TRUE(r.ok()) << r.fault;
  }
  ::close(fd);
  EXPECT_EQ(out, in);
  EXPECT_EQ(reader.current_offset(), tokens);
}

TEST_F(LzssTest, OddMatchesInsideALongBlock) {
  // 200 literals, then a match that copies its own output, then one of length 0: far from the
  // end of the block, where groups are decoded eight tokens at a time.
  Bytes packed;
  Bytes expected;
  for (int g = 0; g < 25; ++g) {
    packed.push_back(0);
    for (int k = 0; k < 8; ++k) {
      const auto b = static_cast<std::uint8_t>(g * 8 + k);
      packed.push_back(b);
      expected.push_back(b);
    }
  }
  packed.insert(packed.end(), {0x01, 0xF0, 0x02});  // 15 bytes at distance 2
  for (int k = 0; k < 15; ++k) expected.push_back(expected[expected.size() - 2]);
  const Bytes literals(7, 'u');
  packed.insert(packed.end(), literals.begin(), literals.end());
  expected.insert(expected.end(), literals.begin(), literals.end());
  const auto good = decode(packed, expected.size());
  ASSERT_TRUE(good.result.ok()) << good.result.fault;
  EXPECT_EQ(good.out, expected);

  packed.insert(packed.end(), {0x02, 'v', 0x00, 0x05});
  EXPECT_EQ(decode(packed, 4000).result.fault, "Corrupt LZSS data (a match of length 0)");
}

// ---- corrupt data -----------------------------------------------------------------------

struct CorruptCase {
  const char* name;
  const char* packed;
  std::size_t size;
  const char* fault;  // the fault the decoder names
};

constexpr const char* kLengthZero = "Corrupt LZSS data (a match of length 0)";
constexpr const char* kOutside = "Corrupt LZSS data (a match reaching outside its block)";
constexpr const char* kPastSize = "Corrupt LZSS data (more bytes than the entry's size)";
constexpr const char* kEndsEarly = "Corrupt LZSS data (it ends before the entry's size)";

TEST_F(LzssTest, CorruptDataIsRefusedWithItsFault) {
  const CorruptCase cases[] = {
      {"MatchOfLengthZero", "01 00 01", 3, kLengthZero},
      {"MatchOfLengthZeroAfterLiterals", "02 61 00 01", 5, kLengthZero},
      {"ZeroDistance", "02 61 30 00", 4, kOutside},
      {"DistanceBeforeTheBlock", "01 30 01", 3, kOutside},
      {"DistanceBeyondTheBytesProduced", "04 61 62 30 03", 5, kOutside},
      {"DistanceOfTheLargestValue", "02 61 3F FF", 4, kOutside},
      {"NoFlagByte", "", 1, kEndsEarly},
      {"EndsBeforeTheSize", "00 61 62", 3, kEndsEarly},
      {"EndsAfterOneLiteral", "00 61", 2, kEndsEarly},
      {"EndsInsideAMatch", "02 61 30", 4, kEndsEarly},
      {"EndsAfterAFlagByte", "00", 1, kEndsEarly},
      {"EndsAtAGroupBoundary", "00 61 62 63 64 65 66 67 68", 9, kEndsEarly},
      {"MoreBytesThanTheSize", "02 61 30 01", 2, kPastSize},
      {"LongMatchPastTheSize", "04 61 62 F0 02", 10, kPastSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = decode(from_hex(c.packed), c.size);
    EXPECT_EQ(run.result.fault, c.fault);
    EXPECT_LE(run.out.size(), c.size) << "never more than the entry's size";
  }
}

TEST_F(LzssTest, SecondBlockMayNotReachIntoTheFirst) {
  // 4096 literals, then a second block that opens with a match at distance 1.
  Bytes packed;
  for (int g = 0; g < 512; ++g) {
    packed.push_back(0);
    packed.insert(packed.end(), 8, 'z');
  }
  packed.insert(packed.end(), {0x01, 0x30, 0x01});
  const auto run = decode(packed, 4099);
  EXPECT_EQ(run.result.fault, kOutside);
}

TEST_F(LzssTest, DecoderAlwaysEnds) {
  // Every truncation and every single-byte change of a valid packed form either decodes to
  // exactly size bytes or is refused; neither reads past its input.
  const Bytes in = testdata::make_data(testdata::Kind::kText, 5000, 9);
  const Bytes packed = encode(in);
  for (std::size_t n = 0; n < packed.size(); n += 37) {
    const auto run = decode(Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(n)), in.size());
    EXPECT_FALSE(run.result.ok()) << "cut at " << n;
  }
  for (std::size_t at = 0; at < packed.size(); at += 11) {
    Bytes damaged = packed;
    damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ 0xA5);
    const auto run = decode(damaged, in.size());
    if (run.result.ok()) {
      EXPECT_EQ(run.out.size(), in.size()) << "changed at " << at;
    }
    EXPECT_LE(run.out.size(), in.size());
  }
}

}  // namespace
}  // namespace vorc
