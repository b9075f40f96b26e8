// Packing and unpacking real trees through the binary: what comes back, what an extraction
// touches (nothing but its output), and how a packing run puts its packfile in place. The exact
// bytes of small packfiles and the texts of the channels are CLI cases (tests/cli/cases/runs).
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "e2e_support.h"

namespace vorc::e2e {
namespace {

TEST_F(EndToEnd, RichTreeComesBackByteForByte) {
  const fs::path docs = work_ / "docs";
  write_file(docs / "a.txt", "hello");
  write_file(docs / ".hidden", "secret");
  write_file(docs / "empty", "");
  fs::create_directories(docs / "emptydir");
  fs::create_directories(docs / ".hiddendir" / "inner_empty");
  write_file(docs / ".hiddendir" / ".x", "x");
  fs::path deep = docs / "deep";
  for (int i = 0; i < 30; ++i) deep /= numbered("l", i);
  write_file(deep / "leaf.bin", make_string(Kind::kRandom, 10000, 1));
  write_file(docs / "bin" / "random_4097", make_string(Kind::kRandom, 4097, 2));
  write_file(docs / "bin" / "random_100000", make_string(Kind::kRandom, 100000, 3));
  write_file(docs / "bin" / "all_zero_70000", std::string(70000, '\0'));
  write_file(docs / "text" / "words_300000", make_string(Kind::kText, 300000, 4));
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

TEST_F(EndToEnd, AThousandSmallFiles) {
  const fs::path many = work_ / "many";
  for (int i = 0; i < 1000; ++i) {
    write_file(many / numbered("d", i % 10) / numbered("f", i),
               make_string(Kind::kText, static_cast<std::size_t>(i % 97), static_cast<std::uint32_t>(i)));
  }
  round_trip("many", "many.pack", "out");
  expect_same_trees(many, work_ / "out");
}

TEST_F(EndToEnd, AbsolutePathsAndPathsThroughDots) {
  write_file(work_ / "src" / "f", "content");
  fs::create_directories(work_ / "sub");
  const Result p = run({"-i", (work_ / "src").string(), "-o", "sub/../p.pack"});
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_TRUE(fs::exists(work_ / "p.pack"));
  const Result u = run({"-i", "./sub/../p.pack", "-o", (work_ / "sub" / "out").string()});
  ASSERT_EQ(u.status, 0) << u.err;
  expect_same_trees(work_ / "src", work_ / "sub" / "out");
}

TEST_F(EndToEnd, EmptyFilesComeBackEmpty) {
  write_file(work_ / "in" / "e1", "");
  write_file(work_ / "in" / "full", "data");
  write_file(work_ / "in" / "sub" / "e2", "");
  round_trip("in", "p", "out");
  expect_same_trees(work_ / "in", work_ / "out");
  EXPECT_TRUE(fs::is_regular_file(work_ / "out" / "e1"));
  EXPECT_EQ(fs::file_size(work_ / "out" / "sub" / "e2"), 0u);
}

// ---- what an extraction touches ---------------------------------------------------------

TEST_F(EndToEnd, ExtractionReplacesTheOutputAndNothingElse) {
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

// A packfile of the plain layout records no modes: what it gives is what it always gave.
TEST_F(EndToEnd, ExtractedDirectoriesOfThePlainLayoutAreMode0700) {
  write_file(work_ / "in" / "sub" / "f", "f");
  ASSERT_EQ(run({"-i", "in", "-o", "p", "-p"}).status, 0);
  ASSERT_EQ(run({"-i", "p", "-o", "out"}).status, 0);
  EXPECT_EQ(fs::status(work_ / "out" / "sub").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(EndToEnd, PackingTwiceGivesTheSameBytes) {
  write_file(work_ / "in" / "t", make_string(Kind::kText, 50000, 7));
  write_file(work_ / "in" / "r", make_string(Kind::kRandom, 9000, 8));
  ASSERT_EQ(run({"-i", "in", "-o", "p1"}).status, 0);
  ASSERT_EQ(run({"-i", "in", "-o", "p2"}).status, 0);
  EXPECT_EQ(read_bytes(work_ / "p1"), read_bytes(work_ / "p2"));
}

// ---- how the output is put in place ----------------------------------------------------

// A link at the output is never replaced, nor the directory behind it; -k follows it, that one
// link alone, and extracts into the directory it leads to.
TEST_F(EndToEnd, OutputThatIsALinkIsNeverReplacedAndMergedIntoWithK) {
  write_file(work_ / "in" / "f", "new");
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  write_file(root_ / "elsewhere" / "precious", "precious");
  fs::create_directory_symlink(root_ / "elsewhere", work_ / "out");
  Result r = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Can't extract into out: a symbolic link to a directory: not replaced (-k"), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(work_ / "out")));
  EXPECT_EQ(snapshot(root_ / "elsewhere"), (Snapshot{{"precious", "file:precious"}}));
  for (const std::string merge : {"-k", "-K"}) {
    r = run({"-i", "p", "-o", "out", merge});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(work_ / "out")));
    EXPECT_EQ(snapshot(root_ / "elsewhere"), (Snapshot{{"f", "file:new"}, {"precious", "file:precious"}}));
  }
}

TEST_F(EndToEnd, PackfileIsRenamedIntoPlaceWithFreshPermissions) {
  write_file(work_ / "in" / "f", "new content");
  write_file(work_ / "p", "old packfile");
  ::chmod((work_ / "p").c_str(), 0600);
  fs::create_hard_link(work_ / "p", work_ / "hard_link");
  RunOptions opt;
  opt.in_child = [] { ::umask(022); };
  const Result r = run({"-i", "in", "-o", "p"}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  // The old file was replaced, not written over: the other link still holds the old bytes.
  EXPECT_EQ(read_file(work_ / "hard_link"), "old packfile");
  EXPECT_NE(read_file(work_ / "p"), "old packfile");
  EXPECT_EQ(fs::status(work_ / "p").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"hard_link", "in", "p"}));
}

TEST_F(EndToEnd, PackfileInsideItsInputIsNotPackedIntoItself) {
  write_file(work_ / "d" / "f", make_string(Kind::kText, 20000, 5));
  write_file(work_ / "d" / "sub" / "g", "g");
  const Snapshot original = snapshot(work_ / "d");
  // Twice: the second run finds the first packfile inside its input.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Result p = run({"-i", "d", "-o", "d/self.pack"});
    ASSERT_EQ(p.status, 0) << p.err;
    const Result u = run({"-i", "d/self.pack", "-o", "out"});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(snapshot(work_ / "out"), original) << "neither the packfile nor its temporary file is packed";
  }
}

// Only the packfile's own name is left out: a target that is another name of an input file (a
// hard link to it) leaves that file packed.
TEST_F(EndToEnd, TargetSharingAnInputFileLeavesThatFilePacked) {
  write_file(work_ / "in" / "a.txt", "a");
  write_file(work_ / "in" / "b.txt", "b");
  fs::create_hard_link(work_ / "in" / "a.txt", work_ / "hard.pack");
  fs::create_hard_link(work_ / "in" / "a.txt", work_ / "in" / "inside.pack");
  const Snapshot input = snapshot(work_ / "in");
  for (const std::string target : {"hard.pack", "in/inside.pack"}) {
    SCOPED_TRACE(target);
    const Result p = run({"-i", "in", "-o", target});
    ASSERT_EQ(p.status, 0) << p.err;
    const Result u = run({"-i", target, "-o", "out"});
    ASSERT_EQ(u.status, 0) << u.err;
    Snapshot expected = input;
    if (target == "in/inside.pack") expected.erase("inside.pack");
    EXPECT_EQ(snapshot(work_ / "out"), expected);
  }
  EXPECT_EQ(read_file(work_ / "in" / "a.txt"), "a");
  EXPECT_EQ(read_file(work_ / "in" / "b.txt"), "b");
}

// Every name the file system takes works as a target, up to its longest: the hidden temporary
// entry beside it is named within the same limit.
TEST_F(EndToEnd, TargetNamesUpToTheLongestWork) {
  write_file(work_ / "in" / "f", "content");
  for (const std::size_t length : {235u, 236u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string pack(length, 'p'), out(length, 'o');
    const Result p = run({"-i", "in", "-o", pack});
    ASSERT_EQ(p.status, 0) << p.err;
    for (int round = 0; round < 2; ++round) {  // the second replaces the first
      const Result u = run({"-i", pack, "-o", out});
      ASSERT_EQ(u.status, 0) << u.err;
      expect_same_trees(work_ / "in", work_ / out);
    }
    EXPECT_EQ(names_in(work_), (std::vector<std::string>{"in", out, pack}));
    fs::remove(work_ / pack);
    fs::remove_all(work_ / out);
  }
}

// A run that fails leaves an old tree in place and sets what it extracted aside beside it, under
// the name its last line gives; into a path where nothing was it keeps what it extracted there.
TEST_F(EndToEnd, AFailedRunNeverReplacesTheOldTree) {
  PackfileWriter w;
  w.lzss_file("good.txt", "good");
  w.lzss_file("bad.txt", "bad", 7);  // no decoder for code 7
  write_file(work_ / "p", w.bytes());
  write_file(work_ / "out" / "old.txt", "old");
  const Snapshot old_tree = snapshot(work_ / "out");
  const Snapshot extracted = {{"good.txt", "file:good"}};

  for (const std::string partial : {"out.partial", "out.partial-2"}) {
    const Result r = run({"-i", "p", "-o", "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nNot replaced: out keeps its old tree; what was extracted is in " + partial + "\n"))
        << r.err;
    EXPECT_EQ(snapshot(work_ / "out"), old_tree);
    EXPECT_EQ(snapshot(work_ / partial), extracted);
  }
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"out", "out.partial", "out.partial-2", "p"}));

  const Result fresh = run({"-i", "p", "-o", "new"});
  EXPECT_EQ(fresh.status, 1) << fresh.err;
  EXPECT_EQ(fresh.err.find("Not replaced"), std::string::npos) << fresh.err;
  EXPECT_EQ(snapshot(work_ / "new"), extracted);

  // Nothing extracted: nothing is set aside.
  PackfileWriter only_bad;
  only_bad.lzss_file("bad.txt", "bad", 7);
  write_file(work_ / "q", only_bad.bytes());
  const Result none = run({"-i", "q", "-o", "sub/../out"});
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_TRUE(none.err.ends_with("\nNot replaced: sub/../out keeps its old tree; nothing was extracted\n")) << none.err;
  EXPECT_EQ(snapshot(work_ / "out"), old_tree);
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"new", "out", "out.partial", "out.partial-2", "p", "q"}));
}

// A few bytes that declare more than the file system holds (sizes of 4 GiB, no data): the run
// names both figures and writes nothing, before any file is decoded; -F goes on (and finds the
// data missing); the listings and -t are not weighed.
TEST_F(EndToEnd, AnExtractionLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(work_.c_str(), &st), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  const std::uint64_t files = free / 0xFFFFFFFFu + 2;
  PackfileWriter w;
  for (std::uint64_t i = 0; i < files; ++i) w.record(numbered("f", static_cast<long>(i)), 0xFFFFFFFFu, 8, 1, kLzss);
  write_file(work_ / "bomb", w.bytes());
  write_file(work_ / "out" / "old.txt", "old");
  const Snapshot before = snapshot(work_);

  const std::string taken = std::to_string(files * 0xFFFFFFFFu);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-i", "bomb", "-o", "out"},
                                               {"-i", "bomb", "-o", "out", "-k"},
                                               {"-i", "bomb", "-o", "fresh", "-s", "f*"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Result r = run(args);
    EXPECT_EQ(r.status, 1);
    const std::string frame = "\n==== Error ====\nNot enough space: the files to extract take " + taken +
                              " bytes, and the file system of " + args[3] + " has ";
    const std::size_t at = r.err.find(frame);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" bytes free (-F extracts anyway)\n===============\n", at), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Execute"), std::string::npos) << "a file was decoded";
    EXPECT_EQ(snapshot(work_), before);
  }
  // A selection that leaves the large files out is no bomb.
  PackfileWriter small;
  small.lzss_file("small.txt", "small");
  for (std::uint64_t i = 0; i < files; ++i) small.record(numbered("f", static_cast<long>(i)), 0xFFFFFFFFu, 8, 1, kLzss);
  write_file(work_ / "mixed", small.bytes());
  const Result some = run({"-i", "mixed", "-o", "some", "-s", "small.txt"});
  EXPECT_EQ(some.status, 0) << some.err;
  EXPECT_EQ(read_file(work_ / "some" / "small.txt"), "small");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-v", "-i", "bomb"}, {"-f", "-i", "bomb"}, {"-t", "-i", "bomb"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.err.find("Not enough space"), std::string::npos) << args[0] << ": " << r.err;
  }
  const Result forced = run({"-i", "bomb", "-o", "forced", "-F"});
  EXPECT_EQ(forced.err.find("Not enough space"), std::string::npos) << forced.err;
  EXPECT_NE(forced.err.find("Corrupt LZSS data"), std::string::npos) << forced.err;
}

}  // namespace
}  // namespace vorc::e2e
