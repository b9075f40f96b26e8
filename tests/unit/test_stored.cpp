// Stored entries: which files are kept as they are, and the pair that copies them.
#include <gtest/gtest.h>

#include "codec_data.h"
#include "codecs/stored.h"

namespace vorc {
namespace {

// The codecs are made through the factories of these rows, so the tests run the pair the way a
// table entry would.
const AlgorithmRow kStoreRow{"STORE", "stored", AlgoCode::none, Direction::packing, make_store};
const AlgorithmRow kUnstoreRow{"UNSTORE", "stored", AlgoCode::none, Direction::unpacking, make_unstore};

TEST(Stored, AFileIsStoredOnlyWhereCodingWouldGrowIt) {
  struct Case {
    std::uint64_t size, coded;
    bool stored;
  };
  // A tie is coded, not stored: 100 into 100 gives false and 100 into 101 gives true. An empty
  // file that codes into nothing is not stored either. The last pair needs more than 32 bits.
  for (const Case c : {Case{0, 0, false}, Case{1, 2, true}, Case{100, 99, false}, Case{100, 100, false},
                       Case{100, 101, true}, Case{std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 9, true}}) {
    EXPECT_EQ(store_instead(c.size, c.coded), c.stored) << c.size << " coded into " << c.coded;
  }
}

TEST(Stored, CopiesTheBytesBothWays) {
  auto store = kStoreRow.make_codec();
  auto unstore = kUnstoreRow.make_codec();
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{200001}}) {
    const auto data = testdata::make_data(testdata::Kind::kRandom, size);
    // round_trip returns the packed form, so this also says that the stored bytes are the file's
    // own, with nothing added.
    EXPECT_EQ(testdata::round_trip(*store, *unstore, data), data);
  }
}

TEST(Stored, AnEntryOfAnotherLengthIsRefusedBeforeWriting) {
  auto unstore = kUnstoreRow.make_codec();
  // One byte less and one byte more than the three bytes given.
  for (const std::uint32_t size : {2u, 4u}) {
    const auto run = testdata::run_codec(*unstore, {1, 2, 3}, size);
    EXPECT_EQ(run.result.fault, "Corrupt stored data (its length differs from the entry's size)");
    EXPECT_TRUE(run.out.empty());
  }
}

}  // namespace
}  // namespace vorc
