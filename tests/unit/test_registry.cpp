// The algorithm table and the registry: one row per code and direction, the enumeration order
// recomputed from the string hash, lookups in any case, and the decoder chosen for each stored
// code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/algorithms.h"
#include "codecs/registry.h"
#include "support/channels.h"
#include "support/hash.h"
#include "support/report.h"

namespace vorc {
namespace {

// The string hash computed from its definition: h := 5h + signed byte in wrapping 32-bit
// arithmetic, complemented when negative.
std::int32_t reference_hash(const std::string& s) {
  std::int64_t h = 0;
  for (const char c : s) {
    h = h * 5 + static_cast<signed char>(c);
    h = static_cast<std::int32_t>(static_cast<std::uint32_t>(h & 0xFFFFFFFF));
  }
  const auto v = static_cast<std::int32_t>(h);
  return v < 0 ? ~v : v;
}

// The bucket of a name from the reference hash.
int reference_bucket(std::string_view name) { return reference_hash(std::string(name)) % 193; }

// The table's rows in the order the registry must enumerate them, recomputed here: by
// ascending bucket of the reference hash.
std::vector<const AlgorithmRow*> expected_order() {
  std::vector<const AlgorithmRow*> rows;
  for (const AlgorithmRow& row : kAlgorithms) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](const AlgorithmRow* a, const AlgorithmRow* b) {
    return reference_bucket(a->name) < reference_bucket(b->name);
  });
  return rows;
}

TEST(AlgorithmTable, OneRowPerCodeAndDirectionAndCodecsCarryTheirRow) {
  std::set<std::string_view> names;
  for (const AlgorithmRow& row : kAlgorithms) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(row.name).second) << "a name is in the table twice";
    EXPECT_NE(row.code, AlgoCode::none);
    EXPECT_EQ(find_algorithm(row.name), &row);
    EXPECT_EQ(find_algorithm(row.code, row.direction), &row) << "another row has the same code and direction";
    const std::unique_ptr<Codec> codec = row.make_codec();
    EXPECT_EQ(&codec->row(), &row);
    EXPECT_EQ(codec->name(), row.name);
    EXPECT_EQ(codec->title(), row.title);
    EXPECT_EQ(codec->algo_code(), row.code);
    EXPECT_EQ(codec->is_packing(), row.direction == Direction::packing);
    EXPECT_EQ(codec->codec(), codec.get());
  }
  // Every code that names an algorithm has both directions; the others have neither.
  for (int bits = 0; bits < 8; ++bits) {
    SCOPED_TRACE(bits);
    const auto code = static_cast<AlgoCode>(bits);
    const bool named = bits >= 1 && bits <= 4;
    EXPECT_EQ(find_algorithm(code, Direction::packing) != nullptr, named);
    EXPECT_EQ(find_algorithm(code, Direction::unpacking) != nullptr, named);
  }
  EXPECT_EQ(find_algorithm("encode_lzss"), nullptr);  // the table is looked up exactly
}

TEST(RegistryHash, BucketsGiveTheEnumerationOrder) {
  std::set<int> buckets;
  for (const AlgorithmRow& row : kAlgorithms) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(hash_code(row.name), reference_hash(std::string(row.name)));
    EXPECT_EQ(registry_bucket(row.name), reference_bucket(row.name));
    // One name per bucket: the order within a bucket is never needed.
    EXPECT_TRUE(buckets.insert(registry_bucket(row.name)).second);
  }
}

TEST(RegistryHash, WrapsAndComplementsLikeItsDefinition) {
  // Long names overflow 32 bits many times; bytes above 0x7F count as negative.
  const std::vector<std::string> samples = {"",
                                            "a",
                                            "abc",
                                            std::string(40, 'z'),
                                            std::string(100, '\xFF'),
                                            "\x80\x81\x82",
                                            "ENCODE_HUFFMAN_AND_MORE_AND_MORE"};
  for (const auto& s : samples) {
    EXPECT_EQ(hash_code(s), reference_hash(s)) << "length " << s.size();
    EXPECT_GE(hash_code(s), 0);
  }
  EXPECT_EQ(hash_code("abc"), 3014);  // 97*25 + 98*5 + 99
  EXPECT_EQ(hash_code("\xFF"), 0);    // -1, complemented
}

class RegistryTest : public ::testing::Test {
 protected:
  const Registry registry;
};

TEST_F(RegistryTest, EnumeratesInBucketOrder) {
  const std::vector<const AlgorithmRow*> expected = expected_order();
  ASSERT_EQ(Registry::count(), expected.size());
  for (std::size_t i = 1; i <= Registry::count(); ++i) {
    SCOPED_TRACE(std::string(expected[i - 1]->name));
    EXPECT_EQ(&registry.item(i).row(), expected[i - 1]);
  }
}

TEST_F(RegistryTest, LooksNamesUpInAnyCase) {
  for (const char* name : {"encode_huffman", "Encode_Huffman", "ENCODE_HUFFMAN", "eNcOdE_hUfFmAn"}) {
    const Codec* found = registry.find(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->name(), "ENCODE_HUFFMAN");
  }
  for (const AlgorithmRow& row : kAlgorithms) {
    std::string lower(row.name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Codec* found = registry.find(lower);
    ASSERT_NE(found, nullptr) << lower;
    EXPECT_EQ(&found->row(), &row);
  }
}

TEST_F(RegistryTest, NearMissesAreUnknown) {
  for (const char* name : {"ENCODE HUFFMAN", "ENCODE_HUFFMAN ", " ENCODE_HUFFMAN", "ENCODE_HUFFMA", "ENCODE_HUFFMANN",
                           "", "LZSS", "ENCODE_LZSS\n", "ENCODE-LZSS"}) {
    EXPECT_EQ(registry.find(name), nullptr) << "\"" << name << "\"";
  }
  // A name with a zero byte inside is compared whole, not up to the zero.
  EXPECT_EQ(registry.find(std::string("CRYPT\0X", 7)), nullptr);
}

TEST_F(RegistryTest, GetReportsAnUnknownNameInAFrame) {
  CapturedRun run;
  SeamGuard guard(run.seam());
  reset_run_failed();
  EXPECT_EQ(registry.get("DECODE_LZSS"), registry.find("DECODE_LZSS"));
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run_failed());
  EXPECT_EQ(registry.get("ENCODE HUFFMAN"), nullptr);
  EXPECT_EQ(run.err, "\n==== Error ====\nUnknown algorithm\n===============\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run_failed());
  reset_run_failed();
}

TEST_F(RegistryTest, DecoderForEachStoredCode) {
  const struct {
    AlgoCode code;
    const char* decoder;  // none for codes without a decoder
  } cases[] = {{AlgoCode::none, nullptr},           {AlgoCode::huffman, "DECODE_HUFFMAN"},
               {AlgoCode::lzss, "DECODE_LZSS"},     {AlgoCode::cipher, "DECRYPT"},
               {AlgoCode::lzw, "DECODE_LZW"},       {static_cast<AlgoCode>(5), nullptr},
               {static_cast<AlgoCode>(6), nullptr}, {static_cast<AlgoCode>(7), nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(flag_bits(c.code));
    const Codec* found = registry.decoder_for(c.code);
    if (c.decoder == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->name(), c.decoder);
      EXPECT_FALSE(found->is_packing());
    }
  }
}

TEST(ToUpper, OnlyAsciiLettersChange) {
  EXPECT_EQ(to_upper('a'), 'A');
  EXPECT_EQ(to_upper('z'), 'Z');
  EXPECT_EQ(to_upper('A'), 'A');
  EXPECT_EQ(to_upper('_'), '_');
  EXPECT_EQ(to_upper('`'), '`');  // just below 'a'
  EXPECT_EQ(to_upper('{'), '{');  // just above 'z'
  EXPECT_EQ(to_upper('\xE9'), '\xE9');
}

}  // namespace
}  // namespace vorc
