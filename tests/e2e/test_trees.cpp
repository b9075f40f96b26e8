// Packing and unpacking real trees through the binary: what comes back, the packfile's exact
// bytes, the text of the channels, and that an extraction touches nothing but its output.
#include "e2e_support.h"

namespace vorc::e2e {
namespace {

std::string hex(const Bytes& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) s += ' ';
    s += d[bytes[i] >> 4];
    s += d[bytes[i] & 15];
  }
  return s;
}

// True when text is head, a decimal of one or more digits, then tail.
bool matches_with_number(const std::string& text, const std::string& head, const std::string& tail) {
  if (text.size() < head.size() + tail.size() + 1 || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string number = text.substr(head.size(), text.size() - head.size() - tail.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(E2E, RichTreeComesBackByteForByte) {
  const fs::path docs = work_ / "docs";
  write_file(docs / "a.txt", "hello");
  write_file(docs / ".hidden", "secret");
  write_file(docs / "empty", "");
  fs::create_directories(docs / "emptydir");
  fs::create_directories(docs / ".hiddendir" / "inner_empty");
  write_file(docs / ".hiddendir" / ".x", "x");
  fs::path deep = docs / "deep";
  for (int i = 0; i < 30; ++i) deep /= numbered("l", i);
  write_file(deep / "leaf.bin", random_bytes(10000, 1));
  write_file(docs / "bin" / "random_4097", random_bytes(4097, 2));
  write_file(docs / "bin" / "random_100000", random_bytes(100000, 3));
  write_file(docs / "bin" / "all_zero_70000", std::string(70000, '\0'));
  write_file(docs / "text" / "words_300000", text_bytes(300000, 4));
  write_file(docs / "text" / "one", "1");
  write_file(docs / "names" / "sp ace & more", "s");
  write_file(docs / "names" / "back\\slash", "b");
  write_file(docs / "names" / "\xC3\xBCn\xC3\xAF", "u");
  write_file(docs / "names" / std::string(63, 'n'), "63");
  write_file(docs / "names" / "-dash", "d");

  round_trip("docs", "docs.pack", "out");
  expect_same_trees(docs, work_ / "out");
  // Nothing else was left in the working directory: no temporary file or directory.
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"docs", "docs.pack", "out"}));
}

TEST_F(E2E, AThousandSmallFiles) {
  const fs::path many = work_ / "many";
  for (int i = 0; i < 1000; ++i) {
    write_file(many / numbered("d", i % 10) / numbered("f", i),
               text_bytes(static_cast<std::size_t>(i % 97), static_cast<std::uint32_t>(i)));
  }
  round_trip("many", "many.pack", "out");
  expect_same_trees(many, work_ / "out");
}

TEST_F(E2E, AbsolutePathsAndPathsThroughDots) {
  write_file(work_ / "src" / "f", "content");
  fs::create_directories(work_ / "sub");
  const Result p = run({"-i", (work_ / "src").string(), "-o", "sub/../p.pack"});
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_TRUE(fs::exists(work_ / "p.pack"));
  const Result u = run({"-i", "./sub/../p.pack", "-o", (work_ / "sub" / "out").string()});
  ASSERT_EQ(u.status, 0) << u.err;
  expect_same_trees(work_ / "src", work_ / "sub" / "out");
}

// ---- the packfile's bytes --------------------------------------------------------------

TEST_F(E2E, PackfileBytesOfSmallTrees) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* bytes;
  } cases[] = {
      {"empty directory", [](const fs::path&) {}, "48 55 46 02 00 00 00 08 2A 00"},
      {"one file of five bytes", [](const fs::path& d) { write_file(d / "a.txt", "hello"); },
       "48 55 46 02 00 00 00 0E 00 68 65 6C 6C 6F "
       "46 61 2E 74 78 74 00 00 00 00 05 00 00 00 08 00 00 00 07 02 2A 00"},
      {"one empty file", [](const fs::path& d) { write_file(d / "e", ""); },  // no data, packed size 1
       "48 55 46 02 00 00 00 08 46 65 00 00 00 00 00 00 00 00 08 00 00 00 01 02 2A 00"},
      {"one empty directory", [](const fs::path& d) { fs::create_directories(d / "d"); },
       "48 55 46 02 00 00 00 08 44 64 00 00 2A 2A 00"},
      {"abcabcabc", [](const fs::path& d) { write_file(d / "t", "abcabcabc"); },
       "48 55 46 02 00 00 00 10 18 61 62 63 30 03 30 03 "
       "46 74 00 00 00 00 09 00 00 00 08 00 00 00 09 02 2A 00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = numbered("in", n), pack = numbered("p", n++);
    fs::create_directories(work_ / dir);
    c.make(work_ / dir);
    const Result r = run({"-i", dir, "-o", pack});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(read_bytes(work_ / pack)), c.bytes);
  }
}

TEST_F(E2E, ExampleOfTheFormatInEitherListingOrder) {
  write_file(work_ / "in" / "a.txt", "hello");
  fs::create_directories(work_ / "in" / "d");
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  const std::string file_first =
      "48 55 46 02 00 00 00 0E 00 68 65 6C 6C 6F 46 61 2E 74 78 74 00 00 00 00 05 00 00 00 08 00 00 00 07 02 "
      "44 64 00 00 2A 2A 00";
  const std::string dir_first =
      "48 55 46 02 00 00 00 0E 00 68 65 6C 6C 6F 44 64 00 00 2A "
      "46 61 2E 74 78 74 00 00 00 00 05 00 00 00 08 00 00 00 07 02 2A 00";
  const std::string got = hex(read_bytes(work_ / "p"));
  EXPECT_TRUE(got == file_first || got == dir_first) << got;
  EXPECT_EQ(read_bytes(work_ / "p").size(), 41u);
}

TEST_F(E2E, EmptyFilesComeBackEmpty) {
  write_file(work_ / "in" / "e1", "");
  write_file(work_ / "in" / "full", "data");
  write_file(work_ / "in" / "sub" / "e2", "");
  round_trip("in", "p", "out");
  expect_same_trees(work_ / "in", work_ / "out");
  EXPECT_TRUE(fs::is_regular_file(work_ / "out" / "e1"));
  EXPECT_EQ(fs::file_size(work_ / "out" / "sub" / "e2"), 0u);
}

// ---- channels ---------------------------------------------------------------------------

TEST_F(E2E, ProgressLinesAndChannels) {
  write_file(work_ / "in" / "a.txt", "hello hello hello");
  const Result p = run({"-i", "in", "-o", "p"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "\n");
  // Two blanks between the dots and the arrow: the progress line's and the timing suffix's.
  const std::string head = kBanner + "a.txt: Execute Compression LZSS v0.1...  => ";
  const std::string tail = " second(s).\n";
  EXPECT_TRUE(matches_with_number(p.err, head, tail)) << p.err;

  const Result u = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.out, "\n");
  // The LZSS decoder carries the compression title.
  EXPECT_TRUE(matches_with_number(u.err, head, tail)) << u.err;
}

TEST_F(E2E, BannerAndNewlineOfAnEmptyRun) {
  fs::create_directories(work_ / "in");
  const Result p = run({"-i", "in", "-o", "p"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, kBanner);
  EXPECT_EQ(p.out, "\n");
  const Result u = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.err, kBanner);
  EXPECT_EQ(u.out, "\n");
  EXPECT_TRUE(fs::is_directory(work_ / "out"));
  EXPECT_TRUE(fs::is_empty(work_ / "out"));
}

// ---- what an extraction touches ---------------------------------------------------------

TEST_F(E2E, ExtractionReplacesTheOutputAndNothingElse) {
  write_file(work_ / "in" / "new.txt", "new");
  write_file(work_ / "in" / "sub" / "n2", "n2");
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);

  // An old output holding files, a subtree and links pointing outside it.
  write_file(work_ / "out" / "old.txt", "old");
  write_file(work_ / "out" / "sub" / "deep" / "o", "o");
  write_file(root_ / "outside" / "precious", "precious");
  fs::create_directory_symlink(root_ / "outside", work_ / "out" / "link_to_dir");
  fs::create_symlink(root_ / "outside" / "precious", work_ / "out" / "link_to_file");
  fs::create_directories(work_ / "neighbour");
  write_file(work_ / "neighbour" / "n", "n");

  Snapshot before = snapshot(root_);
  const Result u = run({"-i", "p", "-o", "out"});
  ASSERT_EQ(u.status, 0) << u.err;
  expect_same_trees(work_ / "in", work_ / "out");

  // Everything outside the output is as it was; nothing was followed through the links.
  Snapshot after = snapshot(root_);
  std::erase_if(before, [](const auto& kv) { return kv.first.rfind("w/out", 0) == 0; });
  std::erase_if(after, [](const auto& kv) { return kv.first.rfind("w/out", 0) == 0; });
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_file(root_ / "outside" / "precious"), "precious");
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"in", "neighbour", "out", "p"}));
}

TEST_F(E2E, ExtractedDirectoriesAreMode0700) {
  write_file(work_ / "in" / "sub" / "f", "f");
  round_trip("in", "p", "out");
  EXPECT_EQ(fs::status(work_ / "out" / "sub").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(E2E, PackingTwiceGivesTheSameBytes) {
  write_file(work_ / "in" / "t", text_bytes(50000, 7));
  write_file(work_ / "in" / "r", random_bytes(9000, 8));
  ASSERT_EQ(run({"-i", "in", "-o", "p1"}).status, 0);
  ASSERT_EQ(run({"-i", "in", "-o", "p2"}).status, 0);
  EXPECT_EQ(read_bytes(work_ / "p1"), read_bytes(work_ / "p2"));
}

}  // namespace
}  // namespace vorc::e2e
