// The mounted tree in-process, with no mount: a file read twice is decoded once, two entries of
// the same data (hard links) share it, what is kept stays under its bounds, a large file goes through a
// temporary file, and readers at once decode each file once.
#include "mount/mounted_packfile.h"

#include <thread>

#include "../e2e/e2e_support.h"

namespace vorc::e2e {
namespace {

class MountedTree : public EndToEnd {
 protected:
  std::unique_ptr<MountedPackfile> open_packfile(const MountSettings& settings) {
    const Result p = run({"-i", "t", "-o", "p.huf"});
    EXPECT_EQ(p.status, 0) << p.err;
    std::string problem;
    auto m = MountedPackfile::open((work_ / "p.huf").string(), settings, problem);
    EXPECT_NE(m, nullptr) << problem;
    return m;
  }
  // The whole content of path through m, read in pieces of piece bytes.
  static std::string read_all(MountedPackfile& m, const std::string& path, std::size_t piece = 131072) {
    MountedPackfile::Index i = 0;
    EXPECT_EQ(m.find(path, i), 0) << path;
    std::string all;
    std::vector<char> buf(piece);
    for (;;) {
      const long n = m.read(i, buf.data(), buf.size(), all.size());
      EXPECT_GE(n, 0) << path;
      if (n <= 0) return all;
      all.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
};

TEST_F(MountedTree, EachFileIsDecodedOnceWhileKeptAndTheBoundsHold) {
  for (int i = 0; i < 6; ++i) write_file(work_ / "t" / numbered("f", i), make_string(Kind::kText, 40000, i));
  write_file(work_ / "t/big", make_string(Kind::kText, 3 << 20, 9));
  MountSettings settings;
  settings.memory_bound = 100000;  // two of the small files
  settings.memory_file = 1 << 20;  // big goes through a temporary file
  auto m = open_packfile(settings);
  ASSERT_NE(m, nullptr);

  EXPECT_EQ(read_all(*m, "/f0"), read_file(work_ / "t/f0"));
  EXPECT_EQ(read_all(*m, "/f0", 4096), read_file(work_ / "t/f0"));
  EXPECT_EQ(m->cache().decodes(), 1u);
  EXPECT_EQ(read_all(*m, "/big"), read_file(work_ / "t/big"));
  EXPECT_EQ(m->cache().decodes(), 2u);
  // Six files through a bound of two: the first is gone and decoded again.
  for (int i = 0; i < 6; ++i) read_all(*m, numbered("/f", i));
  const std::uint64_t after = m->cache().decodes();
  read_all(*m, "/f5");
  EXPECT_EQ(m->cache().decodes(), after);
  read_all(*m, "/f0");
  EXPECT_EQ(m->cache().decodes(), after + 1);
}

TEST_F(MountedTree, ReadersAtOnceDecodeAFileOnceAndItsOtherNameSharesIt) {
  write_file(work_ / "t/a", make_string(Kind::kText, 2 << 20, 1));
  fs::create_hard_link(work_ / "t/a", work_ / "t/b");
  auto m = open_packfile({});
  ASSERT_NE(m, nullptr);
  std::vector<std::thread> readers;
  std::vector<std::string> got(8);
  for (int r = 0; r < 8; ++r) readers.emplace_back([&, r] { got[r] = read_all(*m, "/a"); });
  for (auto& t : readers) t.join();
  for (const std::string& g : got) EXPECT_TRUE(g == read_file(work_ / "t/a"));
  EXPECT_TRUE(read_all(*m, "/b") == read_file(work_ / "t/a"));
  EXPECT_EQ(m->cache().decodes(), 1u);
}

TEST_F(MountedTree, PathsThatAreNotThereOrNotDirectories) {
  write_file(work_ / "t/d/a", "x");
  auto m = open_packfile({});
  ASSERT_NE(m, nullptr);
  MountedPackfile::Index i = 0;
  EXPECT_EQ(m->find("/", i), 0);
  EXPECT_EQ(i, MountedPackfile::kRoot);
  EXPECT_EQ(m->find("/d/a", i), 0);
  EXPECT_EQ(m->find("/d/b", i), -ENOENT);
  EXPECT_EQ(m->find("/d/a/x", i), -ENOTDIR);
  EXPECT_EQ(m->find("/nothing/a", i), -ENOENT);
}

}  // namespace
}  // namespace vorc::e2e
