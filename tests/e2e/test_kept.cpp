// What a packfile keeps beyond the content: permission bits and times, symbolic links and long
// names, restored as the records say, refused where they would reach outside the output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "e2e_support.h"
#include "format_reader.h"
#include "header_reader.h"
#include "section_bytes.h"

namespace vorc::e2e {
namespace {

RunOptions with_umask(mode_t mask) {
  RunOptions opt;
  opt.in_child = [mask] { ::umask(mask); };
  return opt;
}

class Kept : public EndToEnd {
 protected:
  // The tree of the round trips: each entry with its mode; times set after the modes, deepest
  // first, each its own to the nanosecond.
  struct Entry {
    std::string path;
    mode_t mode;  // 0: a link
  };
  const std::vector<Entry> entries_ = {{"script", 0755},   {"private", 0600}, {"readonly", 0444}, {"ro", 0555},
                                       {"ro/child", 0644}, {"ro/sub", 0700},  {"empty", 0750},    {"to_file", 0},
                                       {"to_dir", 0},      {"dangling", 0},   {"ro/up", 0}};

  void make_tree() {
    fs::create_directories(work_ / "in" / "ro" / "sub");
    fs::create_directories(work_ / "in" / "empty");
    write_file(work_ / "in" / "script", "#!/bin/sh\necho hi\n");
    write_file(work_ / "in" / "private", "secret");
    write_file(work_ / "in" / "readonly", "read me");
    write_file(work_ / "in" / "ro" / "child", "child");
    fs::create_symlink("script", work_ / "in" / "to_file");
    fs::create_directory_symlink("ro/sub", work_ / "in" / "to_dir");
    fs::create_symlink("nowhere", work_ / "in" / "dangling");
    fs::create_symlink("../script", work_ / "in" / "ro" / "up");
    long ns = 123456789;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      const fs::path p = work_ / "in" / it->path;
      if (it->mode != 0) {
        ASSERT_EQ(::chmod(p.c_str(), it->mode), 0);
      }
      set_time(p, 1600000000 + static_cast<long>(it - entries_.rbegin()), ns++);
    }
    ::chmod((work_ / "in").c_str(), 0751);
    set_time(work_ / "in", 1500000000, 5);
  }
};

// Modes less the umask (or as recorded with -P), times to the nanosecond, links as links; a
// read-only directory still gets its contents, and gets its own time after them.
TEST_F(Kept, ModesTimesAndLinksComeBack) {
  make_tree();
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  struct Case {
    mode_t mask;
    bool exact;
  };
  for (const Case c : {Case{022, false}, Case{077, false}, Case{077, true}}) {
    SCOPED_TRACE(std::to_string(c.mask) + (c.exact ? " -P" : ""));
    fs::remove_all(work_ / "out");
    std::vector<std::string> args = {"-i", "p", "-o", "out"};
    if (c.exact) args.push_back("-P");
    const Result r = run(args, with_umask(c.mask));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(work_ / "in"), snapshot(work_ / "out"));
    const mode_t keep = c.exact ? 0777 : 0777 & ~c.mask;
    for (const Entry& e : entries_) {
      const struct stat in = status_of(work_ / "in" / e.path);
      const struct stat out = status_of(work_ / "out" / e.path);
      if (e.mode == 0) {
        EXPECT_TRUE(S_ISLNK(out.st_mode)) << e.path;
        EXPECT_EQ(fs::read_symlink(work_ / "out" / e.path), fs::read_symlink(work_ / "in" / e.path));
      } else {
        EXPECT_EQ(out.st_mode & 07777, e.mode & keep) << e.path;
      }
      EXPECT_EQ(out.st_mtim.tv_sec, in.st_mtim.tv_sec) << e.path;
      EXPECT_EQ(out.st_mtim.tv_nsec, in.st_mtim.tv_nsec) << e.path;
    }
    EXPECT_EQ(status_of(work_ / "out").st_mode & 07777, 0751 & keep);
    EXPECT_EQ(status_of(work_ / "out").st_mtim.tv_nsec, 5);
    ::chmod((work_ / "out" / "ro").c_str(), 0755);  // so that it can be removed
  }
}

// A packfile of the plain layout keeps nothing of this, and gives what it always gave.
TEST_F(Kept, ThePlainLayoutIsTheFormatAlone) {
  make_tree();
  const Result p = run({"-p", "-i", "in", "-o", "plain"});
  EXPECT_EQ(p.status, 1);  // the links to a directory and nowhere are left out
  const Packfile header = read_header(read_bytes(work_ / "plain"));
  ASSERT_TRUE(header.ok);
  std::uint32_t data_end = 8;  // nothing lies between the last file's data and the header
  for (const Record* f : header.files()) data_end = std::max(data_end, f->offset + f->packed - 1);
  EXPECT_EQ(header.header_offset, data_end);
  ASSERT_EQ(run({"-i", "plain", "-o", "out"}, with_umask(022)).status, 0);
  EXPECT_EQ(status_of(work_ / "out" / "script").st_mode & 07777, 0644u);
  EXPECT_EQ(status_of(work_ / "out" / "ro").st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work_ / "out" / "to_file")));
}

// A symbolic link given as the input is followed (that one only).
TEST_F(Kept, AnInputThatIsALinkIsFollowed) {
  write_file(work_ / "real" / "f", "f");
  fs::create_symlink("f", work_ / "real" / "again");
  fs::create_directory_symlink("real", work_ / "link");
  const Result p = run({"-i", "link", "-o", "p"});
  EXPECT_EQ(p.status, 0) << p.err;
  const Result u = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(snapshot(work_ / "out"), (Snapshot{{"f", "file:f"}, {"again", "link:f"}})) << u.err << p.err;
}

// Every link is made with its recorded target, whatever it is, and the run ends with status 0;
// with -L those that would lead out of the output, or loop, or share a name, are refused with a
// frame naming them and their targets. Either way nothing is made outside the output.
TEST_F(Kept, HostileLinksAreMadeOrRefusedAndNothingLeavesTheOutput) {
  fs::create_directories(work_ / "in" / "a" / "b");
  write_file(work_ / "in" / "x", "x");
  const std::vector<ExpectedLink> links = {
      {"passwd", "/etc/passwd", true}, {"up", "..", true},        {"upx", "../x", true},
      {"lexical", "a/../../x", true},  {"a/b/l", "../..", false}, {"m", "a/b/l/../..", true},
      {"loop1", "loop2", true},        {"loop2", "loop1", true},  {"inside", "a/b/../../x", false},
      {"a/deep", "../x", false},       {"self", "self", true},
  };
  for (const ExpectedLink& l : links) fs::create_symlink(l.target, work_ / "in" / l.path);
  const Result p = run({"-i", "in", "-o", "p"});
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.err.find("==== Error"), std::string::npos) << p.err;  // a packing run names none of them
  fs::create_directories(work_ / "out_parent");
  const Snapshot outside = snapshot(root_, {{"w/out_parent/out"}, false});
  for (const bool contained : {false, true}) {
    SCOPED_TRACE(contained ? "-L" : "by default");
    fs::remove_all(work_ / "out_parent" / "out");
    std::vector<std::string> args = {"-i", "p", "-o", "out_parent/out"};
    if (contained) args.push_back("-L");
    const Result r = run(args);
    EXPECT_EQ(r.status, contained ? 1 : 0) << r.err;
    std::vector<ExpectedLink> expected = links;
    for (ExpectedLink& l : expected) l.refused = l.refused && contained;
    expect_links(r, work_ / "out_parent" / "out", expected);
    EXPECT_EQ(snapshot(root_, {{"w/out_parent/out"}, false}), outside);
  }
}

// Names of 64 to 255 bytes are kept under an alias; a reader of the format alone sees the
// alias, this program the full name, in the tree and in the listing.
TEST_F(Kept, LongNamesComeBackWhole) {
  const std::string e = "\xc3\xa9";  // a character of two bytes
  const std::vector<std::string> names = {
      std::string(63, 'a'),
      std::string(64, 'b'),
      std::string(100, 'c') + ".txt",
      std::string(255, 'd'),
      std::string(54, 'e') + e + e + e + e + e + ".md",  // a character across the cut
      std::string(70, 'f') + "\xff\xfe" + ".bin",        // not UTF-8
      std::string(90, 's') + "1.tar.gz",                 // two sharing a long prefix and extension
      std::string(90, 's') + "2.tar.gz",
  };
  for (std::size_t i = 0; i < names.size(); ++i) write_file(work_ / "in" / names[i], "content " + std::to_string(i));
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  // A sibling named as another's alias gets another alias for that one.
  const Packfile header = read_header(read_bytes(work_ / "p"));
  ASSERT_TRUE(header.ok);
  std::optional<std::string> alias;
  for (const Record* f : header.files()) {
    EXPECT_LE(f->name.size(), 63u);
    if (f->name.find('~') != std::string::npos) alias = f->name;
  }
  ASSERT_TRUE(alias);
  write_file(work_ / "in" / *alias, "named like an alias");
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);

  ASSERT_EQ(run({"-i", "p", "-o", "out"}).status, 0);
  expect_same_trees(work_ / "in", work_ / "out");
  const Result v = run({"-v", "-i", "p"});
  for (const std::string& name : names) {
    EXPECT_NE(v.out.find(" + " + name.substr(0, 60)), std::string::npos) << v.out;
  }
  EXPECT_NE(v.out.find(" + " + std::string(255, 'd') + " size:"), std::string::npos) << v.out;
}

// A reader that knows only the format extracts every file byte for byte from a default packfile
// of every codec: incompressible files (stored, under the shift cipher) and long names (under
// their aliases) with their content, and each link as a small file holding its target; it
// never stops ("Unknown algorithm"). This program makes the links again. With -a ENCODE_ZSTD,
// which the user opts into, it stops at the first file.
TEST_F(Kept, AReaderOfTheFormatAloneReadsEveryFileOfEveryCodec) {
  write_file(work_ / "in" / "a_link_first_in_a_listing_is_no_matter", "x");
  fs::create_symlink("plain", work_ / "in" / "link");
  write_file(work_ / "in" / "plain", make_string(Kind::kText, 5000, 3));
  write_file(work_ / "in" / "noise", make_string(Kind::kRandom, 3000, 4));
  write_file(work_ / "in" / "big_noise", make_string(Kind::kRandom, (2 << 20) + 7, 5));
  write_file(work_ / "in" / std::string(80, 'L'), make_string(Kind::kRandom, 200, 6));
  write_file(work_ / "in" / "sub" / (std::string(70, 'n') + ".txt"), "long and in sub");
  fs::create_symlink("../plain", work_ / "in" / "sub" / "up");
  for (const std::string algo : {"ENCODE_LZSS", "ENCODE_HUFFMAN", "ENCODE_LZW", "CRYPT"}) {
    SCOPED_TRACE(algo);
    fs::remove_all(work_ / "out");
    ASSERT_EQ(run({"-a", algo, "-i", "in", "-o", "p"}).status, 0);
    const Bytes packed = read_bytes(work_ / "p");
    const FormatRead read = read_as_the_format(packed);
    ASSERT_TRUE(read.header_ok);
    EXPECT_EQ(read.status, 0) << read.stopped_at;
    const Packfile header = read_header(packed);
    for (const Record* f : header.files()) EXPECT_NE(f->flags & 7, 5) << f->name;
    for (const auto& [path, content] : read.files) {
      const fs::path at = work_ / "in" / path;
      if (path.find('~') != std::string::npos) continue;  // an alias: checked below
      EXPECT_EQ(content, fs::is_symlink(at) ? fs::read_symlink(at).string() : read_file(at)) << path;
    }
    EXPECT_EQ(read.files.size(), 8u);
    EXPECT_EQ(read.files.at("link"), "plain");
    EXPECT_EQ(read.files.at("sub/up"), "../plain");
    bool long_one = false;
    for (const auto& [path, content] : read.files) {
      if (path.rfind("sub/nnn", 0) == 0) long_one = content == "long and in sub";
    }
    EXPECT_TRUE(long_one);
    ASSERT_EQ(run({"-i", "p", "-o", "out"}).status, 0);
    expect_same_trees(work_ / "in", work_ / "out");
    EXPECT_TRUE(fs::is_symlink(work_ / "out" / "sub" / "up"));
    EXPECT_EQ(run({"-i", "p", "-t"}).status, 0);
  }
  ASSERT_EQ(run({"-a", "ENCODE_ZSTD", "-i", "in", "-o", "z"}).status, 0);
  const FormatRead zstd = read_as_the_format(read_bytes(work_ / "z"));
  EXPECT_EQ(zstd.status, 1);
  EXPECT_FALSE(zstd.stopped_at.empty());
}

// A packfile of an earlier release, whose links and stored file have code 5 (a link a
// placeholder without data, a stored file its content itself), still reads whole: fixtures/
// earlier_links_and_stored.pack holds noise (1000 random bytes, stored), sub/text (LZSS),
// sub/link -> ../noise and tl -> sub/text.
TEST_F(Kept, AnEarlierReleasesLinksAndStoredFilesStillRead) {
  const Bytes packed = read_bytes(fs::path(VORC_E2E_FIXTURES) / "earlier_links_and_stored.pack");
  write_file(work_ / "p", packed);
  const Packfile header = read_header(packed);
  ASSERT_TRUE(header.ok);
  for (const char* name : {"noise", "link", "tl"}) EXPECT_EQ(header.file(name)->flags & 7, 5) << name;
  ASSERT_EQ(run({"-i", "p", "-t"}).status, 0);
  ASSERT_EQ(run({"-i", "p", "-o", "out"}).status, 0);
  const Record& noise = *header.file("noise");
  EXPECT_EQ(read_file(work_ / "out" / "noise"),
            std::string(packed.begin() + noise.offset, packed.begin() + noise.offset + noise.size));
  EXPECT_EQ(read_file(work_ / "out" / "sub" / "text"), "hello hello hello hello hello hello\n");
  EXPECT_EQ(fs::read_symlink(work_ / "out" / "sub" / "link"), "../noise");
  EXPECT_EQ(fs::read_symlink(work_ / "out" / "tl"), "sub/text");
  EXPECT_NE(run({"-i", "p", "-v"}).out.find(" + noise size: 1000"), std::string::npos);
}

// A record whose entry a program that knows only the format rewrote is ignored for that entry
// alone: here a name changed in place in the header.
// A record of a kind this version does not know, marked critical, keeps its entry from being
// extracted or verified, the root's as a file's: each M record of a file and its root turned into
// such a record in turn.
TEST_F(Kept, AnEntryKeptInAWayThisVersionDoesNotKnowIsNotExtracted) {
  write_file(work_ / "in" / "a.txt", "hello");
  ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
  const Bytes pack = read_bytes(work_ / "p.pack");
  std::vector<std::string> refused;
  for (const std::size_t at : section_records(pack)) {
    if (pack[at] != 'M') continue;
    Bytes changed = pack;
    changed[at] = 'Q';
    changed[at + 1] = 0x01;  // critical
    reseal_section(changed);
    write_file(work_ / "q.pack", changed);
    fs::remove_all(work_ / "out");
    const Result r = run({"-i", "q.pack", "-o", "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(fs::exists(work_ / "out" / "a.txt"));
    EXPECT_EQ(run({"-i", "q.pack", "-t"}).status, 1);
    const std::string frame = "Kept in a way this version does not know, not extracted: ";
    const std::size_t named = r.err.find(frame);
    ASSERT_NE(named, std::string::npos) << r.err;
    refused.push_back(r.err.substr(named + frame.size(), r.err.find('\n', named) - named - frame.size()));
  }
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"a.txt", "the root"}));
}

// A recorded time the file system cannot hold is clamped by the system without a word: the run
// names each entry it happened to (file, link, directory, the output), status unchanged.
TEST_F(Kept, TimesOutsideTheFileSystemsRangeAreNamed) {
  write_file(work_ / "in" / "sub" / "a.txt", "hello");
  fs::create_symlink("sub/a.txt", work_ / "in" / "l");
  ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
  Bytes pack = read_bytes(work_ / "p.pack");
  for (const std::size_t at : section_records(pack)) {
    if (pack[at] != 'M') continue;
    const std::uint64_t far = std::uint64_t{1} << 50;  // some 35 million years from now
    for (int i = 0; i < 8; ++i) pack[at + kRecordHeadSize + 2 + i] = static_cast<std::uint8_t>(far >> (56 - 8 * i));
  }
  reseal_section(pack);
  write_file(work_ / "far.pack", pack);
  for (const std::string merge : {"", "-K"}) {
    SCOPED_TRACE(merge);
    std::vector<std::string> words = {"-i", "far.pack", "-o", "out"};
    if (!merge.empty()) words.push_back(merge);
    const Result r = run(words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(work_ / "out" / "sub" / "a.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((work_ / "out" / "sub" / "a.txt").c_str(), &st), 0);
    // Named only where the file system had to clamp it (not on one that holds such a time).
    if (st.st_mtim.tv_sec == static_cast<time_t>(std::int64_t{1} << 50)) GTEST_SKIP() << "this file system holds it";
    // The directories as each step names them: "sub" and "." by the walk, "out/sub" and "out" by -K.
    for (const std::string path : {"Time out of range: sub/a.txt", "Time out of range: l", "sub"}) {
      EXPECT_NE(r.err.find(path + ": recorded "), std::string::npos) << path << r.err;
    }
    std::size_t named = 0;
    for (std::size_t at = r.err.find("Time out of range: "); at != std::string::npos;
         at = r.err.find("Time out of range: ", at + 1)) {
      ++named;
    }
    EXPECT_EQ(named, 4u) << r.err;
    EXPECT_NE(r.err.find("which the file system cannot hold; set to "), std::string::npos) << r.err;
  }
}

TEST_F(Kept, AnEntryRewrittenByAnotherProgramLosesOnlyItsOwnRecords) {
  write_file(work_ / "in" / "kept", "k");
  write_file(work_ / "in" / "renamed", "r");
  ::chmod((work_ / "in" / "kept").c_str(), 0751);
  ::chmod((work_ / "in" / "renamed").c_str(), 0751);
  ASSERT_EQ(run({"-p", "-i", "in", "-o", "plain"}).status, 0);
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  Bytes packed = read_bytes(work_ / "p");
  const Packfile header = read_header(packed);
  ASSERT_TRUE(header.ok);
  // 'F' "renamed": its first letter, in the header, becomes 'R'.
  const std::string needle = "Frenamed";
  auto at = std::search(packed.begin() + header.header_offset, packed.end(), needle.begin(), needle.end());
  ASSERT_NE(at, packed.end());
  at[1] = 'R';
  packed.resize(header.header_end);  // a program that does not keep the trailer
  write_file(work_ / "p", std::string(packed.begin(), packed.end()));
  const Result r = run({"-i", "p", "-o", "out"}, with_umask(022));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(status_of(work_ / "out" / "kept").st_mode & 07777, 0751u);
  EXPECT_EQ(status_of(work_ / "out" / "Renamed").st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace vorc::e2e
