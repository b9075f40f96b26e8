// The index of contents packed so far: a later file shares an earlier one's data only when its
// bytes equal them, whatever the checksum says; the walk's first file is the one it finds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "entries/content_index.h"
#include "files.h"

namespace vorc {
namespace {

using test_support::TempDir;

class ContentIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open((dir_.path() / "p").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  // A file whose data, bytes, are written at offset.
  HUFF_FILE& packed(const std::string& name, std::uint32_t offset, const std::string& bytes) {
    EXPECT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    auto file = std::make_unique<HUFF_FILE>(name);
    file->offset = offset;
    file->packed_size = static_cast<std::uint32_t>(bytes.size() + 1);
    file->size = static_cast<std::uint32_t>(bytes.size());
    files_.push_back(std::move(file));
    return *files_.back();
  }
  static std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  TempDir dir_{"vorc-content-index"};
  int fd_ = -1;
  std::vector<std::unique_ptr<HUFF_FILE>> files_;
};

// Two contents given one checksum (as a crafted XXH3 collision would) stay two; equal bytes
// share, in memory and in the packfile, and only under the same key.
TEST_F(ContentIndexTest, SharesOnlyBytesThatAreEqualWhateverTheChecksumSays) {
  ContentIndex index(fd_);
  ContentKey key{.size = 8, .checksum = 42, .code = 2};
  const HUFF_FILE& first = packed("first", 8, "abcdefgh");
  index.add(key, first);
  EXPECT_EQ(index.find(key, span_of("abcdefgX")), nullptr);
  EXPECT_EQ(index.find(key, span_of("abcdefgh")), &first);
  packed("collides", 16, "zzzzzzzz");
  EXPECT_EQ(index.find(key, 16, 8), nullptr);
  packed("equal", 24, "abcdefgh");
  EXPECT_EQ(index.find(key, 24, 8), &first);
  ContentKey other_code = key;
  other_code.code = 1;
  ContentKey other_locks = key;
  other_locks.locks = "locked";
  ContentKey other_coding = key;
  other_coding.coding = Coding{CodingMethod::stored};
  for (const ContentKey& k : {other_code, other_locks, other_coding})
    EXPECT_EQ(index.find(k, span_of("abcdefgh")), nullptr);
}

// A content read whole is matched by decoding an earlier file's data; a decoder's fault or
// other bytes match nothing.
TEST_F(ContentIndexTest, AContentIsMatchedByTheDataItDecodesTo) {
  ContentIndex index(fd_);
  ContentKey key{.size = 4, .checksum = 7, .code = 3};
  const HUFF_FILE& first = packed("first", 8, "ABCD");
  index.add(key, first);
  const auto lower = [](std::span<const std::uint8_t> data, const ContentKey&, std::vector<std::uint8_t>& out) {
    for (const std::uint8_t b : data) out.push_back(static_cast<std::uint8_t>(b + 32));
    return true;
  };
  const auto fault = [](std::span<const std::uint8_t>, const ContentKey&, std::vector<std::uint8_t>&) { return false; };
  EXPECT_EQ(index.find_content(key, span_of("abcd"), lower).first, &first);
  EXPECT_EQ(index.find_content(key, span_of("abce"), lower).first, nullptr);
  EXPECT_EQ(index.find_content(key, span_of("abcd"), fault).first, nullptr);
}

// The first file of the walk noted with a content is no copy; every later one is compared with
// it, whichever job got there first.
TEST(ContentSeen, OnlyFilesAfterTheFirstOfTheWalkAreTakenForCopies) {
  ContentSeen seen;
  const ContentKey key{.size = 4, .checksum = 7};
  const auto content = std::make_shared<const std::vector<std::uint8_t>>(4, 'a');
  const ContentSeen::Noted fifth = seen.note(key, 5, content);
  EXPECT_TRUE(fifth.own && !fifth.earlier);
  const ContentSeen::Noted second = seen.note(key, 2, content);
  EXPECT_TRUE(second.own && !second.earlier);
  EXPECT_EQ(seen.note(key, 3, content).earlier, second.own);
  EXPECT_EQ(seen.note(key, 5, content).earlier, second.own);
  ContentKey other = key;
  other.checksum = 8;
  EXPECT_FALSE(seen.note(other, 9, content).earlier);
}

// A copy is proven byte for byte: against the first one's content while it is held, then
// against its data decoded once they are placed; one checksum of two contents (a crafted XXH3
// pair) proves nothing, nor does a decoder's fault or a first file left out.
TEST(ContentSeen, ACopyIsProvenAgainstTheContentThenTheDataDecoded) {
  ContentSeen seen;
  const ContentKey key{.size = 4, .checksum = 7};
  const auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const std::vector<std::uint8_t> abcd = bytes("abcd");
  const std::vector<std::uint8_t> collides = bytes("abce");
  const std::shared_ptr<SeenContent> first =
      seen.note(key, 1, std::make_shared<const std::vector<std::uint8_t>>(abcd)).own;
  int decoded = 0;
  const auto upper = [&](const PlacedData& placed, std::vector<std::uint8_t>& out) {
    ++decoded;
    EXPECT_EQ(placed.offset, 8u);
    for (const char c : std::string("ABCD")) out.push_back(static_cast<std::uint8_t>(c + 32));
    return true;
  };
  const auto fault = [](const PlacedData&, std::vector<std::uint8_t>&) { return false; };
  EXPECT_TRUE(seen.same(*first, abcd, upper));
  EXPECT_FALSE(seen.same(*first, collides, upper));
  EXPECT_EQ(decoded, 0);
  EXPECT_EQ(*seen.place(*first, PlacedData{.offset = 8, .length = 4, .size = 4}), abcd);
  EXPECT_EQ(first->content, nullptr);
  EXPECT_TRUE(seen.same(*first, abcd, upper));
  EXPECT_FALSE(seen.same(*first, collides, upper));
  EXPECT_FALSE(seen.same(*first, abcd, fault));
  EXPECT_EQ(decoded, 2);
  const std::shared_ptr<SeenContent> left_out =
      seen.note(ContentKey{.size = 4, .checksum = 9}, 1, std::make_shared<const std::vector<std::uint8_t>>(abcd)).own;
  seen.place(*left_out, std::nullopt);
  EXPECT_FALSE(seen.same(*left_out, abcd, upper));
}

// The names of one file: the first one packed, then it for every other.
TEST_F(ContentIndexTest, TheFirstNameOfAFileIsKept) {
  ContentIndex index(fd_);
  const HUFF_FILE& a = packed("a", 8, "x");
  const HUFF_FILE& b = packed("b", 8, "x");
  EXPECT_EQ(index.first_name({1, 2}, a), nullptr);
  EXPECT_EQ(index.first_name({1, 2}, b), &a);
  EXPECT_EQ(index.first_name({1, 3}, b), nullptr);
}

}  // namespace
}  // namespace vorc
