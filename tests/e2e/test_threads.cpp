// Runs on several threads against the run on one: for each algorithm a tree of many small files
// and a few large ones (one past the size streamed on the calling thread) packs into the same
// bytes with the same channels at 1, 2 and 8 threads and unpacks into the same tree; a packfile
// with a corrupt entry, a code with no decoder, a locked directory and a self-destructing entry
// among its files gives, at 8 threads, the texts, status, tree and rewritten packfile of 1.
#include <sys/stat.h>

#include <regex>

#include "e2e_support.h"

namespace vorc::e2e {
namespace {

// The seconds of the timing suffix depend on the clock, not on the run.
std::string without_seconds(const std::string& err) {
  static const std::regex seconds(" => [0-9]+ second\\(s\\)\\.");
  return std::regex_replace(err, seconds, " => S second(s).");
}

RunOptions on_threads(int threads, std::string input = "") {
  RunOptions options;
  options.prefix = {"env", "VORCASTRINE_THREADS=" + std::to_string(threads)};
  options.input = std::move(input);
  return options;
}

class Threads : public EndToEnd {
 protected:
  // Many small files in a few directories, empty ones, and a few large ones.
  void make_tree(bool with_huge) {
    const Kind kinds[] = {Kind::kText, Kind::kRandom, Kind::kConstant, Kind::kSkewed};
    for (int i = 0; i < 400; ++i) {
      const fs::path dir = work_ / "src" / numbered("d", i % 7) / (i % 3 == 0 ? "deeper" : "");
      fs::create_directories(dir);
      const std::size_t size = i % 25 == 0 ? 0 : static_cast<std::size_t>(i * 131 % 9000);
      write_file(dir / numbered("f", i), make_string(kinds[i % 4], size, static_cast<std::uint32_t>(i)));
    }
    write_file(work_ / "src" / "large-text", make_string(Kind::kText, 3 << 20, 7));
    write_file(work_ / "src" / "d3" / "large-random", make_string(Kind::kRandom, 1 << 20, 8));
    write_file(work_ / "src" / "blocks", make_string(Kind::kText, 3 * 4096 + 5, 9));
    // Past 16 MiB a file is coded on the calling thread, straight into the packfile.
    if (with_huge) write_file(work_ / "src" / "d5" / "huge", make_string(Kind::kText, (16 << 20) + 4097, 10));
  }
};

TEST_F(Threads, EveryAlgorithmPacksAndUnpacksAsOnOneThread) {
  for (const std::string algo : {"ENCODE_LZSS", "ENCODE_HUFFMAN", "ENCODE_LZW", "CRYPT"}) {
    SCOPED_TRACE(algo);
    fs::remove_all(work_);
    fs::create_directories(work_);
    make_tree(algo == "ENCODE_LZSS");
    Result one;
    for (const int threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      const std::string pack = numbered("p", threads) + ".pack";
      const Result r = run({"-i", "src", "-o", pack, "-a", algo}, on_threads(threads));
      ASSERT_EQ(r.status, 0) << r.err;
      if (threads == 1) {
        one = r;
        continue;
      }
      EXPECT_EQ(read_bytes(work_ / pack), read_bytes(work_ / "p1.pack"));
      EXPECT_EQ(r.out, one.out);
      EXPECT_EQ(without_seconds(r.err), without_seconds(one.err));
    }
    const Result u1 = run({"-i", "p1.pack", "-o", "out1"}, on_threads(1));
    const Result u8 = run({"-i", "p1.pack", "-o", "out8"}, on_threads(8));
    ASSERT_EQ(u1.status, 0) << u1.err;
    EXPECT_EQ(u8.status, 0);
    EXPECT_EQ(u8.out, u1.out);
    EXPECT_EQ(without_seconds(u8.err), without_seconds(u1.err));
    expect_same_trees(work_ / "src", work_ / "out8");
  }
}

// The tree is read ahead by helper threads; what the walk reports of the entries it leaves out,
// and in which order, is that of one thread, and so is the packfile. The packfile is made inside
// the tree, so its own name is left out too.
TEST_F(Threads, EntriesLeftOutAreReportedAsOnOneThread) {
  const std::string long_name(64, 'n');
  for (int i = 0; i < 60; ++i) {
    const fs::path dir = work_ / "src" / numbered("d", i % 12) / numbered("e", i % 5) / numbered("g", i);
    fs::create_directories(dir);
    write_file(dir / "a.txt",
               make_string(Kind::kText, static_cast<std::size_t>(i * 97 % 3000), static_cast<std::uint32_t>(i)));
    switch (i % 6) {
      case 0:
        fs::create_symlink("nowhere", dir / "dangling");
        break;
      case 1:
        fs::create_directory_symlink("..", dir / "up");
        break;
      case 2:
        fs::create_symlink("a.txt", dir / "to_a");
        break;
      case 3:
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        break;
      case 4:
        write_file(dir / long_name, "long");
        break;
      case 5:
        fs::create_directories(dir / long_name / "below");
        break;
    }
  }
  Result one;
  Bytes packed;
  for (const int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    fs::remove(work_ / "src" / "in.pack");
    // The plain layout leaves out links and long names, which the extension keeps.
    const Result r = run({"-i", "src", "-o", "src/in.pack", "-p"}, on_threads(threads));
    EXPECT_EQ(r.status, 1) << r.err;  // entries were left out
    if (threads == 1) {
      one = r;
      packed = read_bytes(work_ / "src" / "in.pack");
      EXPECT_NE(r.err.find("Dangling symbolic link"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Name too long"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(read_bytes(work_ / "src" / "in.pack"), packed);
    EXPECT_EQ(r.out, one.out);
    EXPECT_EQ(without_seconds(r.err), without_seconds(one.err));
  }
}

TEST_F(Threads, UnpackingWithFaultsAndLocksAmongTheFilesMatchesOneThread) {
  PackfileWriter w;
  auto some_files = [&](const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      w.lzss_file(numbered(prefix, i), make_string(Kind::kText, static_cast<std::size_t>(i * 97 % 5000), i));
    }
  };
  some_files("a", 60);
  // A match reaching before the start of its block.
  w.file("corrupt", 8, {0x01, 0x30, 0x05, 'x', 'x', 'x', 'x', 'x'});
  some_files("b", 40);
  w.file("no-decoder", 5, lzss_literals("hello"), 5);
  some_files("c", 40);
  w.dir("locked", 0x80, 0x1234);
  some_files("inside", 10);
  w.end();
  some_files("e", 40);
  w.lzss_file("destroyed", "zeroed by a wrong password", 0xC2, 3014);  // the hash of "abc"
  some_files("g", 60);
  write_file(work_ / "p1.pack", w.bytes());
  write_file(work_ / "p8.pack", w.bytes());

  // The locked directory: a wrong password; the self-destructing file: a wrong one, twice.
  const std::string answers = "nope\nabd\nabd\n";
  const Result r1 = run({"-i", "p1.pack", "-o", "out1"}, on_threads(1, answers));
  const Result r8 = run({"-i", "p8.pack", "-o", "out8"}, on_threads(8, answers));
  EXPECT_EQ(r1.status, 1);
  ASSERT_NE(r1.err.find("Entry destroyed, sorry"), std::string::npos) << r1.err;
  ASSERT_NE(r1.err.find("access denied: locked"), std::string::npos) << r1.err;
  ASSERT_NE(r1.err.find("Corrupt LZSS data"), std::string::npos) << r1.err;
  ASSERT_NE(r1.err.find("Unknown algorithm (code 5)"), std::string::npos) << r1.err;
  EXPECT_EQ(r8.status, r1.status);
  EXPECT_EQ(r8.out, r1.out);
  EXPECT_EQ(without_seconds(r8.err), without_seconds(r1.err));
  expect_same_trees(work_ / "out1", work_ / "out8");
  EXPECT_EQ(read_bytes(work_ / "p8.pack"), read_bytes(work_ / "p1.pack"));  // the same header written back
}

}  // namespace
}  // namespace vorc::e2e
