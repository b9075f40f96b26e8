// Huffman codec: the exact entries of small inputs, round trips, deep codes and damaged entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>

#include "codec_data.h"
#include "codecs/algorithms.h"
#include "codecs/huffman.h"

namespace vorc {
namespace {

using testdata::from_hex;
using testdata::run_codec;
using testdata::to_hex;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class HuffmanTest : public ::testing::Test {
 protected:
  std::unique_ptr<Codec> encoder = make_codec(AlgoCode::huffman, Direction::packing);
  std::unique_ptr<Codec> decoder = make_codec(AlgoCode::huffman, Direction::unpacking);

  std::string pack(const std::vector<std::uint8_t>& in) {
    const auto run = run_codec(*encoder, in);
    EXPECT_TRUE(run.result.ok());
    return to_hex(run.out);
  }
  testdata::CodecRun unpack(std::string_view hex, std::uint32_t size) {
    return run_codec(*decoder, from_hex(hex), size);
  }
};

struct ExactCase {
  const char* input;
  const char* entry;
};

TEST_F(HuffmanTest, EntriesByteExact) {
  const ExactCase cases[] = {
      {"ab", "00 00 00 01 00 00 00 02 61 62 88"},          // a tie goes to the lower value
      {"aab", "00 00 00 01 00 00 00 02 62 61 98"},         // the lighter value is branch 0
      {"abcc", "00 00 00 01 00 00 00 03 63 61 62 A5 80"},  // a leaf beats an equal inner node
      {"abracadabra", "00 00 00 02 00 00 00 05 61 63 64 62 72 B2 37 45 6E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<std::uint8_t> in = bytes_of(c.input);
    EXPECT_EQ(pack(in), c.entry);
    const auto back = unpack(c.entry, static_cast<std::uint32_t>(in.size()));
    EXPECT_TRUE(back.result.ok()) << back.result.fault;
    EXPECT_EQ(back.out, in);
  }
}

TEST_F(HuffmanTest, AllValuesGiveTheFullTree) {
  const auto run = run_codec(*encoder, testdata::make_data(testdata::Kind::kAllValues, 256));
  ASSERT_GE(run.out.size(), 8u + 256u);
  EXPECT_EQ(to_hex({run.out.begin(), run.out.begin() + 8}), "00 00 00 40 00 00 01 00");  // 511 nodes
}

TEST_F(HuffmanTest, FirstFieldIsNotUsed) {
  const auto back = unpack("12 34 56 78 00 00 00 05 61 63 64 62 72 B2 37 45 6E", 11);
  EXPECT_TRUE(back.result.ok());
  EXPECT_EQ(back.out, bytes_of("abracadabra"));
}

TEST_F(HuffmanTest, DecodesExactlySizeBytes) {
  // The padding of "ab" (88 = 1 0 0 0 1 000) would decode as more a's.
  const auto back = unpack("00 00 00 01 00 00 00 02 61 62 88", 1);
  EXPECT_TRUE(back.result.ok());
  EXPECT_EQ(back.out, bytes_of("a"));
}

TEST_F(HuffmanTest, FewerThanTwoValues) {
  EXPECT_EQ(pack({}), "");                                          // an empty file: no data
  EXPECT_EQ(pack(bytes_of("zzzz")), "00 00 00 01 00 00 00 01 7A");  // one leaf, no bit stream
  const auto one = unpack("00 00 00 01 00 00 00 01 7A", 5);
  EXPECT_TRUE(one.result.ok());
  EXPECT_EQ(one.out, bytes_of("zzzzz"));
  const auto empty = unpack("", 0);  // size 0 reads nothing, even from no data
  EXPECT_TRUE(empty.result.ok());
  EXPECT_TRUE(empty.out.empty());
}

// The decoder's fast loop takes up to eight codes a round and the careful one a code at a time;
// whichever of them reaches the entry's size must end the entry there. Every length up to a few
// rounds past a block of wide codes, so each way of ending comes up.
TEST_F(HuffmanTest, EveryLengthEndsAtItsSize) {
  std::vector<std::uint8_t> data;
  std::uint32_t x = 12345;
  for (int i = 0; i < 300; ++i) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<std::uint8_t>(x >> 24));
  }
  for (std::size_t n = 1; n <= data.size(); ++n) {
    SCOPED_TRACE(n);
    testdata::round_trip(*encoder, *decoder, std::vector<std::uint8_t>(data.begin(), data.begin() + n));
  }
}

class HuffmanRoundTrip : public HuffmanTest, public ::testing::WithParamInterface<testdata::DataCase> {};

TEST_P(HuffmanRoundTrip, Restores) {
  const auto data = testdata::make_data(GetParam().kind, GetParam().size);
  const auto packed = testdata::round_trip(*encoder, *decoder, data);
  if (data.empty()) {
    EXPECT_TRUE(packed.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Data, HuffmanRoundTrip, ::testing::ValuesIn(testdata::all_cases()),
                         [](const auto& info) { return testdata::case_name(info.param); });

// The tree by the rule, built the plain way: a working list searched in full for every merge.
// Gives the leaves in order and the code length of every value.
std::pair<std::vector<std::uint8_t>, std::array<std::uint8_t, 256>> reference_tree(
    const std::array<std::uint64_t, 256>& counts) {
  struct Node {
    std::uint64_t weight;
    int branch[2];
    std::uint8_t symbol;
  };
  std::vector<Node> nodes;
  std::vector<int> working;
  for (int b = 0; b < 256; ++b) {
    if (counts[static_cast<std::size_t>(b)] == 0) continue;
    working.push_back(static_cast<int>(nodes.size()));
    nodes.push_back({counts[static_cast<std::size_t>(b)], {-1, -1}, static_cast<std::uint8_t>(b)});
  }
  auto take = [&] {
    std::size_t best = 0;
    for (std::size_t i = 1; i < working.size(); ++i) {
      if (nodes[static_cast<std::size_t>(working[i])].weight < nodes[static_cast<std::size_t>(working[best])].weight)
        best = i;
    }
    const int node = working[best];
    working.erase(working.begin() + static_cast<std::ptrdiff_t>(best));
    return node;
  };
  while (working.size() > 1) {
    const int a = take();
    const int b = take();
    working.push_back(static_cast<int>(nodes.size()));
    nodes.push_back({nodes[static_cast<std::size_t>(a)].weight + nodes[static_cast<std::size_t>(b)].weight, {a, b}, 0});
  }
  std::vector<std::uint8_t> leaves;
  std::array<std::uint8_t, 256> length{};
  std::vector<std::pair<int, int>> stack{{working.front(), 0}};
  while (!stack.empty()) {
    const auto [n, depth] = stack.back();
    stack.pop_back();
    const Node& node = nodes[static_cast<std::size_t>(n)];
    if (node.branch[0] < 0) {
      leaves.push_back(node.symbol);
      length[node.symbol] = static_cast<std::uint8_t>(depth);
      continue;
    }
    stack.push_back({node.branch[1], depth + 1});
    stack.push_back({node.branch[0], depth + 1});
  }
  return {leaves, length};
}

TEST(HuffmanCode, TreeFollowsTheRuleOnTies) {
  // Counts from few distinct weights make many ties between leaves, between inner nodes and
  // between the two.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::array<std::uint64_t, 256> counts{};
    const int values = 2 + static_cast<int>(rng() % 255);
    const std::uint32_t spread = 1 + rng() % (round % 3 == 0 ? 4 : 1000);
    for (int i = 0; i < values; ++i) counts[rng() % 256] = 1 + rng() % spread;
    if (std::count_if(counts.begin(), counts.end(), [](std::uint64_t c) { return c != 0; }) < 2) continue;
    const HuffmanCode code = build_huffman_code(counts);
    const auto [leaves, length] = reference_tree(counts);
    ASSERT_EQ(code.leaves, leaves);
    ASSERT_EQ(code.length, length);
  }
}

TEST(HuffmanCode, FibonacciCountsGiveCodesDeeperThan32Bits) {
  // Fibonacci counts make a chain: 45 values adding up to just under 3 * 2^30 give codes up
  // to 44 bits.
  std::array<std::uint64_t, 256> counts{};
  std::uint64_t a = 1, b = 1;
  for (int v = 0; v < 45; ++v) {
    counts[static_cast<std::size_t>(v)] = a;
    const std::uint64_t next = a + b;
    a = b;
    b = next;
  }
  const HuffmanCode code = build_huffman_code(counts);
  ASSERT_EQ(code.leaves.size(), 45u);
  EXPECT_EQ(code.shape.size(), 89u);
  int deepest = 0;
  double kraft = 0;
  std::set<std::pair<std::uint64_t, int>> seen;
  for (int v = 0; v < 45; ++v) {
    const int len = code.length[static_cast<std::size_t>(v)];
    deepest = std::max(deepest, len);
    kraft += std::ldexp(1.0, -len);
    const std::uint64_t word = code.code[static_cast<std::size_t>(v)];
    ASSERT_TRUE(len == 64 || word >> len == 0) << "code wider than its length";
    // No code is a prefix of another.
    for (const auto& [other, other_len] : seen) {
      const int n = std::min(len, other_len);
      EXPECT_NE(word >> (len - n), other >> (other_len - n)) << "value " << v;
    }
    seen.emplace(word, len);
  }
  EXPECT_EQ(deepest, 44);
  EXPECT_DOUBLE_EQ(kraft, 1.0);

  // Pack a message that uses the deepest codes through the encoder's writer and unpack it.
  std::vector<std::uint8_t> message;
  for (int i = 0; i < 300; ++i) message.push_back(static_cast<std::uint8_t>((i * 7) % 45));
  std::vector<std::uint8_t> entry;
  {
    STREAM_READ in(message);
    STREAM_WRITE out(entry);
    write_huffman_entry(code, in, message.size(), out);
  }
  const auto back = run_codec(*make_codec(AlgoCode::huffman, Direction::unpacking), entry,
                              static_cast<std::uint32_t>(message.size()));
  ASSERT_TRUE(back.result.ok()) << back.result.fault;
  EXPECT_EQ(back.out, message);
}

// The codes of a few bytes in a row are written as one value when they fit: at each depth around
// where one more or one fewer fit, the entry is the same as one written a bit at a time.
TEST(HuffmanCode, CodesJoinedInGroupsGiveTheSameBits) {
  for (const int depth : {13, 14, 15, 18, 19, 27, 28, 29}) {
    SCOPED_TRACE(depth);
    std::array<std::uint64_t, 256> counts{};
    std::uint64_t a = 1, b = 1;
    for (int v = 0; v <= depth; ++v) {
      counts[static_cast<std::size_t>(v) * 3] = a;  // values apart, so that a slip shows
      const std::uint64_t next = a + b;
      a = b;
      b = next;
    }
    const HuffmanCode code = build_huffman_code(counts);
    ASSERT_EQ(*std::max_element(code.length.begin(), code.length.end()), depth);
    std::mt19937 rng(static_cast<unsigned>(depth));
    std::vector<std::uint8_t> message(1003);  // not a whole number of any group
    // Half of them among the three deepest codes (the rarest values, first), so that groups of the
    // longest codes come up.
    for (auto& m : message) {
      const unsigned v = rng() % 2 != 0 ? rng() % 3 : rng() % (depth + 1u);
      m = static_cast<std::uint8_t>(3 * v);
    }
    std::vector<std::uint8_t> entry;
    {
      STREAM_READ in(message);
      STREAM_WRITE out(entry);
      write_huffman_entry(code, in, message.size(), out);
    }
    std::vector<bool> bits(code.shape.begin(), code.shape.end());
    for (const std::uint8_t m : message) {
      for (int i = code.length[m] - 1; i >= 0; --i) bits.push_back(((code.code[m] >> i) & 1) != 0);
    }
    const std::size_t head = 8 + code.leaves.size();
    ASSERT_EQ(entry.size(), head + (bits.size() + 7) / 8);
    for (std::size_t i = 0; i < bits.size(); ++i) {
      ASSERT_EQ((entry[head + i / 8] >> (7 - i % 8)) & 1, bits[i] ? 1 : 0) << "bit " << i;
    }
  }
}

struct CorruptCase {
  const char* name;
  const char* entry;
  std::uint32_t size;
  const char* fault;
};

class HuffmanCorrupt : public HuffmanTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(HuffmanCorrupt, IsRefused) {
  const auto run = unpack(GetParam().entry, GetParam().size);
  EXPECT_EQ(run.result.fault, GetParam().fault);
  EXPECT_LE(run.out.size(), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, HuffmanCorrupt,
    ::testing::Values(
        CorruptCase{"LeafCountZero", "00 00 00 01 00 00 00 00", 3,
                    "Corrupt Huffman data (a leaf count of 0 or above 256)"},
        CorruptCase{"LeafCountAbove256", "00 00 00 01 00 00 01 01 61", 3,
                    "Corrupt Huffman data (a leaf count of 0 or above 256)"},
        CorruptCase{"EndsInHeader", "00 00 00 01 00 00", 2, "Corrupt Huffman data (it ends inside its header)"},
        CorruptCase{"EndsInTable", "00 00 00 01 00 00 00 03 61 62", 2,
                    "Corrupt Huffman data (it ends inside its table)"},
        // 1 1 0 0 ...: two inner nodes need three leaves, the table has two.
        CorruptCase{"MoreLeavesThanTable", "00 00 00 01 00 00 00 02 61 62 C0", 2,
                    "Corrupt Huffman data (its tree has more leaves than its table)"},
        // A single 0: the root is a leaf, one leaf for a table of two.
        CorruptCase{"FewerLeavesThanTable", "00 00 00 01 00 00 00 02 61 62 00", 2,
                    "Corrupt Huffman data (its tree has fewer leaves than its table)"},
        // 1 0 and then no more bits: branch 1 of the root never comes.
        CorruptCase{"ShapeNeverCloses", "00 00 00 01 00 00 00 03 61 62 63", 2,
                    "Corrupt Huffman data (its tree never closes)"},
        CorruptCase{"NoBitStream", "00 00 00 01 00 00 00 02 61 62", 2, "Corrupt Huffman data (its tree never closes)"},
        // "ab" is 88: 100 shape bits, then the codes 0 1 and five padding bits: ten bytes need more.
        CorruptCase{"EndsBeforeSize", "00 00 00 01 00 00 00 02 61 62 88", 10,
                    "Corrupt Huffman data (it ends before the entry's size)"},
        CorruptCase{"SingleValueWithoutItsByte", "00 00 00 01 00 00 00 01", 4,
                    "Corrupt Huffman data (it ends inside its table)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HuffmanTest, CorruptLongCodesEndBeforeSize) {
  // The deepest chain of a 256-leaf table, cut right after its shape: the slow path runs dry.
  std::vector<std::uint8_t> entry = from_hex("00 00 00 40 00 00 01 00");
  for (int v = 0; v < 256; ++v) entry.push_back(static_cast<std::uint8_t>(v));
  // Shape: 255 times "1 0" would be a right-leaning chain; write 1 0 1 0 ... 1 0 0.
  std::vector<int> shape;
  for (int i = 0; i < 255; ++i) {
    shape.push_back(1);
    shape.push_back(0);
  }
  shape.push_back(0);
  std::vector<std::uint8_t> bits((shape.size() + 7) / 8 + 20, 0xFF);  // then codes of all ones
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (!shape[k]) bits[k / 8] = static_cast<std::uint8_t>(bits[k / 8] & ~(0x80 >> (k % 8)));
  }
  entry.insert(entry.end(), bits.begin(), bits.end());
  const auto run = run_codec(*decoder, entry, 100);
  EXPECT_EQ(run.result.fault, "Corrupt Huffman data (it ends before the entry's size)");
}

}  // namespace
}  // namespace vorc
