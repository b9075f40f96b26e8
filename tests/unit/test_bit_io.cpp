// The bit layer: byte-exact bit order, padding, and reading back across block boundaries.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec_data.h"
#include "streams/bit_io.h"

namespace vorc {
namespace {

using testdata::from_hex;
using testdata::to_hex;

// Packs bits the slow way, one at a time, as the reference.
std::vector<std::uint8_t> reference_pack(const std::vector<int>& bits) {
  std::vector<std::uint8_t> bytes((bits.size() + 7) / 8, 0);
  for (std::size_t k = 0; k < bits.size(); ++k) {
    if (bits[k]) bytes[k / 8] = static_cast<std::uint8_t>(bytes[k / 8] | (0x80 >> (k % 8)));
  }
  return bytes;
}

std::string write_bits(const std::vector<int>& bits) {
  std::vector<std::uint8_t> image;
  {
    STREAM_WRITE out(image);
    BitOutput bo(out);
    for (const int b : bits) bo.put_bit(static_cast<unsigned>(b));
    bo.flush_bitset();
  }
  return to_hex(image);
}

TEST(BitOutput, ExamplesByteExact) {
  EXPECT_EQ(write_bits({1, 0, 1}), "A0");
  EXPECT_EQ(write_bits({1, 1, 0, 0, 1, 0, 1, 0}), "CA");
  EXPECT_EQ(write_bits({1, 1, 0, 0, 1, 0, 1, 0, 1}), "CA 80");  // the ninth bit leads the second byte
  EXPECT_EQ(write_bits({}), "");
}

TEST(BitOutput, NothingReachesTheStreamBeforeFlush) {
  std::vector<std::uint8_t> image;
  STREAM_WRITE out(image);
  BitOutput bo(out);
  for (const int b : {1, 1, 0, 0, 1, 0, 1, 0}) bo.put_bit(static_cast<unsigned>(b));
  EXPECT_EQ(out.current_offset(), 0u);
  bo.flush_bitset();
  EXPECT_EQ(out.current_offset(), 1u);
  bo.flush_bitset();  // a second flush writes nothing more
  EXPECT_EQ(out.current_offset(), 1u);
  bo.put_bit(1);  // bits after a flush start a fresh byte
  bo.flush_bitset();
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(to_hex(image), "CA 80");
}

TEST(BitOutput, AnyNonzeroBitIsAOne) { EXPECT_EQ(write_bits({4, 0, 255, 0}), "A0"); }

TEST(BitOutput, WideValuesMatchBitByBit) {
  // Values of 0 to 64 bits in random order, compared against packing them one bit at a time.
  std::mt19937_64 rng(7);
  std::vector<int> bits;
  std::vector<std::uint8_t> image;
  {
    STREAM_WRITE out(image);
    BitOutput bo(out);
    for (int i = 0; i < 20000; ++i) {
      const int width = static_cast<int>(rng() % 65);
      const std::uint64_t value = rng();  // bits above width must be ignored
      bo.put_bits(value, width);
      for (int k = width - 1; k >= 0; --k) bits.push_back(static_cast<int>((value >> k) & 1));
    }
    bo.flush_bitset();
  }
  EXPECT_EQ(image, reference_pack(bits));
}

TEST(BitInput, ReadsMostSignificantBitFirst) {
  const std::vector<std::uint8_t> data = from_hex("A0 FF");
  STREAM_READ in(data);
  BitInput bi(in);
  std::vector<int> got;
  for (int i = 0; i < 9; ++i) got.push_back(bi.read_bit() != 0 ? 1 : 0);
  EXPECT_EQ(got, (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0, 1}));  // the ninth bit is the next byte's
  EXPECT_FALSE(bi.overrun());
}

TEST(BitInput, StartsAtTheStreamsCurrentByte) {
  const std::vector<std::uint8_t> data = from_hex("00 00 00 00 00 00 00 00 00 01 A0");
  STREAM_READ in(data);
  std::vector<std::uint8_t> header(9);
  ASSERT_EQ(in.read(header.data(), 9), 9u);
  BitInput bi(in);
  EXPECT_EQ(bi.take_bits(11), 0x00Du);  // 0000 0001 101
}

TEST(BitInput, PastTheEndReadsZeroAndMarksOverrun) {
  const std::vector<std::uint8_t> data = from_hex("FF");
  STREAM_READ in(data);
  BitInput bi(in);
  EXPECT_EQ(bi.take_bits(7), 0x7Fu);
  EXPECT_FALSE(bi.overrun());
  EXPECT_EQ(bi.take_bits(2), 0u);  // one real bit left: the read takes nothing
  EXPECT_TRUE(bi.overrun());
  EXPECT_EQ(bi.available(), 1);
}

TEST(BitInput, RoundTripAcrossBlocks) {
  // Enough codes to cross the stream's 64 KiB blocks many times, at every width up to 56.
  std::mt19937_64 rng(11);
  std::vector<std::pair<std::uint64_t, int>> codes;
  std::vector<std::uint8_t> image;
  {
    STREAM_WRITE out(image);
    BitOutput bo(out);
    for (int i = 0; i < 100000; ++i) {
      const int width = 1 + static_cast<int>(rng() % BitInput::kMaxPeek);
      const std::uint64_t value = rng() & ((std::uint64_t{1} << width) - 1);
      codes.emplace_back(value, width);
      bo.put_bits(value, width);
    }
    bo.flush_bitset();
  }
  ASSERT_GT(image.size(), 4 * STREAM_READ::kBufferSize);
  STREAM_READ in(image);
  BitInput bi(in);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    ASSERT_EQ(bi.take_bits(codes[i].second), codes[i].first) << "code " << i;
  }
  EXPECT_FALSE(bi.overrun());
  EXPECT_LT(bi.available(), 8);  // only the padding is left
}

}  // namespace
}  // namespace vorc
