// Identical contents stored once and hard links kept, through the real binary: copies name the
// first one's data at every thread count and with every codec, a reader of the format alone
// decodes each in full, a fault in shared data fails every copy, a destruction zeroes only data
// no live entry names, and the names of one file come back as one file.
#include <sys/stat.h>

#include <map>

#include "e2e_support.h"
#include "format_reader.h"
#include "header_reader.h"

namespace vorc::e2e {
namespace {

RunOptions on_threads(int threads) {
  RunOptions options;
  options.prefix = {"env", "VORCASTRINE_THREADS=" + std::to_string(threads)};
  return options;
}

class Shared : public EndToEnd {
 protected:
  // A tree of copies of every route a file takes: small text, incompressible (stored), a file
  // cut in pieces (over 1 MiB), one over the size kept in memory, and files of one size that
  // differ; with the first copy of each after its original in the walk or before it.
  void make_tree() {
    const std::string text = make_string(Kind::kText, 20000, 1);
    const std::string noise = make_string(Kind::kRandom, 30000, 2);
    const std::string cut = make_string(Kind::kText, (3 << 20) / 2, 3);
    const std::string large = make_string(Kind::kSkewed, (5 << 20) + 3, 4);
    for (const char* dir : {"a", "b", "b/c"}) {
      write_file(work_ / "in" / dir / "text", text);
      write_file(work_ / "in" / dir / "noise", noise);
      write_file(work_ / "in" / dir / "cut", cut);
      write_file(work_ / "in" / dir / "large", large);
    }
    write_file(work_ / "in" / "same_size", make_string(Kind::kText, 20000, 9));
  }

  // The files of a header by path, with the paths whose data an earlier one names.
  static std::map<std::string, const Record*> by_path(const Packfile& p) {
    std::map<std::string, const Record*> files;
    collect(p.root, "", files);
    return files;
  }
  static void collect(const Record& dir, const std::string& path, std::map<std::string, const Record*>& out) {
    for (const Record& r : dir.children) {
      const std::string at = path.empty() ? r.name : path + "/" + r.name;
      if (r.tag == 'D') {
        collect(r, at, out);
      } else {
        out[at] = &r;
      }
    }
  }
  static bool same_data(const Record& a, const Record& b) { return a.offset == b.offset && a.packed == b.packed; }
};

TEST_F(Shared, CopiesNameTheFirstOnesDataAtEveryThreadCountWithEveryCodec) {
  make_tree();
  for (const std::string algo : {"ENCODE_LZSS", "ENCODE_HUFFMAN", "ENCODE_LZW", "CRYPT", "ENCODE_ZSTD"}) {
    SCOPED_TRACE(algo);
    fs::remove_all(work_ / "out");
    for (const int threads : {1, 8}) {
      ASSERT_EQ(run({"-i", "in", "-o", numbered("p", threads), "-a", algo}, on_threads(threads)).status, 0);
    }
    const Bytes one = read_bytes(work_ / "p1");
    EXPECT_EQ(read_bytes(work_ / "p8"), one);
    const Packfile p = read_header(one);
    ASSERT_TRUE(p.ok);
    const auto files = by_path(p);
    for (const char* name : {"text", "noise", "cut", "large"}) {
      EXPECT_TRUE(same_data(*files.at(std::string("a/") + name), *files.at(std::string("b/") + name))) << name;
      EXPECT_TRUE(same_data(*files.at(std::string("a/") + name), *files.at(std::string("b/c/") + name))) << name;
    }
    EXPECT_FALSE(same_data(*files.at("a/text"), *files.at("same_size")));
    // Each copy costs its record alone: the data of one of each.
    const std::size_t data_end = p.header_offset;
    EXPECT_LT(data_end, (5u << 20) + (3u << 20) / 2 + 100000);
    if (algo != "ENCODE_ZSTD") {
      const FormatRead read = read_as_the_format(one);
      EXPECT_EQ(read.status, 0) << read.stopped_at << " " << read.fault;
      for (const auto& [path, content] : read.files) EXPECT_EQ(content, read_file(work_ / "in" / path)) << path;
      EXPECT_EQ(read.files.size(), 13u);
    }
    ASSERT_EQ(run({"-i", "p1", "-o", "out"}, on_threads(8)).status, 0);
    expect_same_trees(work_ / "in", work_ / "out");
    const Result t = run({"-i", "p1", "-t"}, on_threads(8));
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("13 files verified, 0 damaged"), std::string::npos) << t.out;
    const Result f = run({"-i", "p1", "-f"});
    const std::string first = f.out.find(" a/text\n") < f.out.find(" b/text") ? "a" : "b";
    const std::string later = first == "a" ? "b" : "a";
    EXPECT_NE(f.out.find(" " + later + "/text = " + first + "/text\n"), std::string::npos) << f.out;
  }
}

// The plain layout shares nothing: every record has data of its own.
TEST_F(Shared, ThePlainLayoutSharesNothing) {
  write_file(work_ / "in" / "a", make_string(Kind::kText, 5000, 1));
  write_file(work_ / "in" / "b", make_string(Kind::kText, 5000, 1));
  ASSERT_EQ(run({"-p", "-i", "in", "-o", "p"}).status, 0);
  const Packfile p = read_header(read_bytes(work_ / "p"));
  ASSERT_TRUE(p.ok);
  EXPECT_NE(p.file("a")->offset, p.file("b")->offset);
}

// A changed byte in shared data fails every file that names them, in -t and in an extraction.
TEST_F(Shared, AChangedByteInSharedDataFailsEveryCopy) {
  const std::string text = make_string(Kind::kText, 20000, 1);
  for (const char* name : {"a", "b", "c"}) write_file(work_ / "in" / name, text);
  write_file(work_ / "in" / "other", "other");
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  Bytes bytes = read_bytes(work_ / "p");
  const Packfile p = read_header(bytes);
  ASSERT_TRUE(same_data(*p.file("a"), *p.file("c")));
  bytes[p.file("a")->offset + 100] ^= 0x01;
  write_file(work_ / "p", bytes);
  const Result t = run({"-i", "p", "-t"});
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find("1 files verified, 3 damaged"), std::string::npos) << t.out;
  const Result x = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(x.status, 1);
  for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(fs::exists(work_ / "out" / name)) << name;
  EXPECT_EQ(read_file(work_ / "out" / "other"), "other");
}

// A destruction zeroes only data that no live entry still names: here a format-only rewrite
// destroyed one twin (its record "[destroyed]", flags 0, over the shared data), and this
// program's destruction of another entry then writes back every destroyed entry's zeros.
TEST_F(Shared, ADestructionLeavesTheDataALiveTwinNames) {
  PackfileWriter w;
  const Bytes twin = lzss_literals("twin data");
  const std::uint32_t at = w.data(twin);
  const auto packed = static_cast<std::uint32_t>(twin.size() + 1);
  w.record("a", 9, at, packed, kLzss);
  w.record("[destroyed]", 9, at, packed, 0);
  w.lzss_file("s", "self-destructs", kLzss | kLocked | kSelfDestruct, 3014);  // password "abc"
  write_file(work_ / "p", w.bytes());
  RunOptions wrong;
  wrong.input = "wrong\nwrong\n";  // typed twice: the one try of a self-destructing lock
  const Result r = run({"-i", "p", "-o", "out"}, wrong);
  EXPECT_NE(r.err.find("Entry destroyed, sorry"), std::string::npos) << r.err << r.out;
  const Bytes after = read_bytes(work_ / "p");
  EXPECT_EQ(Bytes(after.begin() + at, after.begin() + at + twin.size()), twin);
  const Packfile p = read_header(after);
  ASSERT_TRUE(p.ok);
  const Record* s = nullptr;
  for (const Record* f : p.files()) {
    if (f->offset != at) s = f;
  }
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Bytes(after.begin() + s->offset, after.begin() + s->offset + s->packed - 1), Bytes(s->packed - 1, 0));
  fs::remove_all(work_ / "out");
  ASSERT_EQ(run({"-i", "p", "-o", "out"}).status, 1);  // the destroyed entries have no decoder
  EXPECT_EQ(read_file(work_ / "out" / "a"), "twin data");
}

// The names of one file (hard links) share one data and come back as one file within the
// extracted tree; -f says which names are one file. A name whose first name is left out
// (-n) comes back as a file of its own.
TEST_F(Shared, HardLinksComeBackAsOneFile) {
  const std::string content = make_string(Kind::kText, 40000, 5);
  write_file(work_ / "in" / "a", content);
  fs::create_directories(work_ / "in" / "d");
  fs::create_hard_link(work_ / "in" / "a", work_ / "in" / "d" / "b");
  fs::create_hard_link(work_ / "in" / "a", work_ / "in" / "c");
  write_file(work_ / "in" / "copy", content);  // the same content, another file
  ::chmod((work_ / "in" / "a").c_str(), 0640);
  for (const int threads : {1, 8}) {
    ASSERT_EQ(run({"-i", "in", "-o", numbered("p", threads)}, on_threads(threads)).status, 0);
  }
  EXPECT_EQ(read_bytes(work_ / "p8"), read_bytes(work_ / "p1"));
  const Result u = run({"-i", "p1", "-o", "out"});
  ASSERT_EQ(u.status, 0) << u.err;
  const struct stat a = status_of(work_ / "out" / "a");
  EXPECT_EQ(a.st_nlink, 3u);
  EXPECT_EQ(status_of(work_ / "out" / "d" / "b").st_ino, a.st_ino);
  EXPECT_EQ(status_of(work_ / "out" / "c").st_ino, a.st_ino);
  EXPECT_EQ(status_of(work_ / "out" / "copy").st_nlink, 1u);
  EXPECT_EQ(a.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(work_ / "out" / "d" / "b"), content);
  EXPECT_EQ(read_file(work_ / "out" / "copy"), content);

  // Which name is first depends on the listing order; the others say they link to it.
  const Result f = run({"-i", "p1", "-f"});
  int links = 0;
  for (std::size_t at = f.out.find(" link to "); at != std::string::npos; at = f.out.find(" link to ", at + 1)) ++links;
  EXPECT_EQ(links, 2) << f.out;
  EXPECT_EQ(f.out.find("copy link to"), std::string::npos) << f.out;

  // The first name left out: the others come back, each as a file of its own.
  std::string first;
  for (const char* name : {"a", "c", "d/b"}) {
    const std::size_t line = f.out.find(std::string(" ") + name + "\n");
    if (line != std::string::npos) first = name;
  }
  ASSERT_FALSE(first.empty()) << f.out;
  fs::remove_all(work_ / "out");
  ASSERT_EQ(run({"-i", "p1", "-o", "out", "-n", first}).status, 0);
  EXPECT_FALSE(fs::exists(work_ / "out" / first));
  for (const char* name : {"a", "c", "d/b"}) {
    if (name == first) continue;
    EXPECT_EQ(read_file(work_ / "out" / name), content) << name;
    EXPECT_EQ(status_of(work_ / "out" / name).st_nlink, 1u) << name;
  }
}

// Two names of one file, each in a directory whose recorded mode lets nobody in (0600), unpacked
// by a user other than root, on one thread and on eight: the second name is still made a link to
// the first, whichever directory came first, and each directory gets its mode.
TEST_F(Shared, HardLinksAcrossDirectoriesNoneMayEnter) {
  if (::geteuid() != 0 || std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as nobody";
  }
  write_file(work_ / "in" / "x" / "f", "one file, two names");
  fs::create_directories(work_ / "in" / "y");
  fs::create_hard_link(work_ / "in" / "x" / "f", work_ / "in" / "y" / "f");
  for (const char* dir : {"x", "y"}) ::chmod((work_ / "in" / dir).c_str(), 0600);
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  ::chmod(root_.c_str(), 0755);
  ::chmod(work_.c_str(), 0777);
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    fs::remove_all(work_ / "out");
    RunOptions as_nobody;
    as_nobody.prefix = {"setpriv",        "--reuid=65534", "--regid=65534",
                        "--clear-groups", "env",           "VORCASTRINE_THREADS=" + std::to_string(threads)};
    const Result r = run({"-i", "p", "-o", "out"}, as_nobody);
    ASSERT_EQ(r.status, 0) << r.err;
    const struct stat x = status_of(work_ / "out" / "x" / "f");
    EXPECT_EQ(x.st_nlink, 2u);
    EXPECT_EQ(status_of(work_ / "out" / "y" / "f").st_ino, x.st_ino);
    for (const char* dir : {"x", "y"}) EXPECT_EQ(status_of(work_ / "out" / dir).st_mode & 07777, 0600u) << dir;
  }
}

}  // namespace
}  // namespace vorc::e2e
