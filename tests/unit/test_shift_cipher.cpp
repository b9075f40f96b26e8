// Shift cipher: the shift of every byte, wrap-around, and entries of the wrong length.
#include <gtest/gtest.h>

#include "codec_data.h"
#include "codecs/algorithms.h"
#include "codecs/shift_cipher.h"

namespace vorc {
namespace {

using testdata::run_codec;

class CipherTest : public ::testing::Test {
 protected:
  std::unique_ptr<Codec> crypt = make_codec(AlgoCode::cipher, Direction::packing);
  std::unique_ptr<Codec> decrypt = make_codec(AlgoCode::cipher, Direction::unpacking);
};

TEST_F(CipherTest, ShiftsEveryByteAndWraps) {
  // With a shift of zero the packed data would equal the input, and the tests below would prove
  // nothing.
  static_assert(kShift != 0);
  // The third value lands exactly on 256 and the fourth passes it. With a shift of 3, for example,
  // 253 becomes 0 and 255 becomes 2.
  const std::vector<std::uint8_t> in = {0x00, 0x41, static_cast<std::uint8_t>(256 - kShift), 0xFF};
  const auto packed = run_codec(*crypt, in);
  ASSERT_TRUE(packed.result.ok());
  EXPECT_EQ(packed.out, (std::vector<std::uint8_t>{kShift, static_cast<std::uint8_t>(0x41 + kShift), 0x00,
                                                   static_cast<std::uint8_t>(kShift - 1)}));
}

class CipherRoundTrip : public CipherTest, public ::testing::WithParamInterface<testdata::DataCase> {};

TEST_P(CipherRoundTrip, RestoresWithDataOfTheSameLength) {
  const auto data = testdata::make_data(GetParam().kind, GetParam().size);
  const auto packed = testdata::round_trip(*crypt, *decrypt, data);
  ASSERT_EQ(packed.size(), data.size());
  // Empty data equal their packed form, so a difference is asked only of longer data.
  if (data.size() > 16) {
    EXPECT_NE(packed, data);
  }
}

INSTANTIATE_TEST_SUITE_P(Data, CipherRoundTrip, ::testing::ValuesIn(testdata::all_cases()),
                         [](const auto& info) { return testdata::case_name(info.param); });

TEST_F(CipherTest, EntryLongerThanItsSizeIsRefused) {
  // Three bytes for an entry of two. The length is judged before anything is written, so not even
  // the two bytes that would fit come out.
  const auto run = run_codec(*decrypt, {1, 2, 3}, 2);
  EXPECT_EQ(run.result.fault, "Corrupt cipher data (its length differs from the entry's size)");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(CipherTest, EntryShorterThanItsSizeIsRefused) {
  // The opposite case, one byte too few, with the same message and again no partial output.
  const auto run = run_codec(*decrypt, {1, 2, 3}, 4);
  EXPECT_EQ(run.result.fault, "Corrupt cipher data (its length differs from the entry's size)");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(CipherTest, ReadsOnlyItsOwnEntry) {
  // A region of a larger image: the bytes after it belong to the next entry.
  const std::vector<std::uint8_t> image = {static_cast<std::uint8_t>('h' + kShift),
                                           static_cast<std::uint8_t>('i' + kShift), 0xEE, 0xEE};
  // The span ends the input after two bytes. If the codec read on, the 0xEE bytes would show up
  // shifted in the output.
  STREAM_READ in(std::span<const std::uint8_t>(image.data(), 2));
  std::vector<std::uint8_t> out;
  {
    // The inner block ends the writer, which flushes its buffer into out before the comparison.
    STREAM_WRITE writer(out);
    EXPECT_TRUE(decrypt->run_on(in, writer, 2).ok());
  }
  EXPECT_EQ(out, (std::vector<std::uint8_t>{'h', 'i'}));
}

}  // namespace
}  // namespace vorc
