// The algorithm registry: its enumeration order recomputed from the string hash, lookups in
// any case, directions and codes, and the decoder chosen for each stored code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

struct Row {
  const char* name;
  bool packs;
  int code;
  int bucket;  // hash mod 193
  const char* title;
};

// In enumeration order.
const Row kOrder[] = {
    {"ENCODE_LZSS", true, 2, 0, "Compression LZSS v0.1"},
    {"CRYPT", true, 3, 22, "cryptage"},
    {"ENCODE_LZW", true, 4, 26, "Compression LZW v0.1"},
    {"DECRYPT", false, 3, 101, "decryptage"},
    {"DECODE_LZSS", false, 2, 104, "Compression LZSS v0.1"},  // the decoders of LZSS and LZW
    {"DECODE_LZW", false, 4, 124, "Compression LZW v0.1"},    // carry the compression titles
    {"DECODE_HUFFMAN", false, 1, 131, "Decompression Huffman v0.1"},
    {"ENCODE_HUFFMAN", true, 1, 147, "Compression Huffman v0.1"},
};

TEST(RegistryHash, BucketsGiveTheEnumerationOrder) {
  for (const Row& row : kOrder) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(reference_hash(row.name) % 193, row.bucket);
    EXPECT_EQ(hash_code(row.name), reference_hash(row.name));
    EXPECT_EQ(registry_bucket(row.name), row.bucket);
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
  const REGISTRY registry;
};

TEST_F(RegistryTest, EnumeratesInBucketOrder) {
  ASSERT_EQ(REGISTRY::count(), std::size(kOrder));
  for (std::size_t i = 1; i <= REGISTRY::count(); ++i) {
    const CODEC& codec = registry.item(i);
    const Row& row = kOrder[i - 1];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(codec.name(), row.name);
    EXPECT_EQ(codec.is_packing(), row.packs);
    EXPECT_EQ(codec.algo_code(), row.code);
    EXPECT_EQ(codec.title(), row.title);
  }
}

TEST_F(RegistryTest, LooksNamesUpInAnyCase) {
  for (const char* name : {"encode_huffman", "Encode_Huffman", "ENCODE_HUFFMAN", "eNcOdE_hUfFmAn"}) {
    EXPECT_EQ(registry.find(name), &registry.item(8)) << name;
  }
  EXPECT_EQ(registry.find("crypt"), &registry.item(2));
  EXPECT_EQ(registry.find("decode_lzw"), &registry.item(6));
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
    int code;
    const char* decoder;  // none for codes without a decoder
  } cases[] = {{0, nullptr},      {1, "DECODE_HUFFMAN"}, {2, "DECODE_LZSS"}, {3, "DECRYPT"},
               {4, "DECODE_LZW"}, {5, nullptr},          {6, nullptr},       {7, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const CODEC* found = registry.decoder_for(c.code);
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
