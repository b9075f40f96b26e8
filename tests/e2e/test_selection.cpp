// Choosing entries: -n leaves out (packing and reading), -s selects (reading), on one tree
// with a table of patterns; the full listing (-f) read back; -k and -K into an existing tree.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "e2e_support.h"

namespace vorc::e2e {
namespace {

using Paths = std::set<std::string>;

// The files of the tree, by their paths below its top.
const std::vector<std::string> kFiles = {
    "top/a.o", "top/keep.c", "sub/b.o",   "sub/top",  "build/x.c", "src/build/y", "a/m/n/z/f",
    "a/z",     "z",          "src/tmp/t", "tmp/u",    "src/x/tmp", "*literal",    "xliteral",
    "ab.c",    "bb.c",       "cb.c",      "sub/ab.c", "a.c",       "new\nline",   "back\\slash"};

// Every pattern of the language's kinds, and the files it takes (a file is taken when it or a
// directory above it matches; leaving out takes away the same set).
struct PatternCase {
  // The pattern as it is typed after -n or -s, with its backslashes: the C++ literal "\\*literal"
  // is \*literal on the command line.
  std::string pattern;
  Paths matched;
};
const std::vector<PatternCase> kPatterns = {
    {"*.o", {"top/a.o", "sub/b.o"}},           {"build/", {"build/x.c", "src/build/y"}},
    {"/top", {"top/a.o", "top/keep.c"}},       {"a/**/z", {"a/z", "a/m/n/z/f"}},
    {"**/tmp/", {"src/tmp/t", "tmp/u"}},       {"\\*literal", {"*literal"}},
    {"[ab]?.c", {"ab.c", "bb.c", "sub/ab.c"}},
};

Paths all_files() { return Paths(kFiles.begin(), kFiles.end()); }

// The first set is taken by value, so the caller's stays whole; a path of b that a lacks is passed
// over without an error.
Paths minus(Paths a, const Paths& b) {
  for (const auto& p : b) a.erase(p);
  return a;
}

// The files below dir, by their paths below it.
Paths files_below(const fs::path& dir) {
  Paths found;
  // A directory that was never made counts as empty, so a run that wrote nothing shows up as a set
  // that differs, where the iterator would throw.
  if (!fs::exists(dir)) return found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) found.insert(fs::relative(e.path(), dir).string());
  }
  return found;
}

// The owner of path as the full listing shows it: "user/group" by name.
std::string owner_of(const fs::path& path) {
  struct stat st {};
  // A link is asked for its own owner, not its target's. The "?" of a failed call has no slash and
  // so cannot equal a listed owner.
  if (::lstat(path.c_str(), &st) != 0) return "?";
  const passwd* user = ::getpwuid(st.st_uid);
  const group* grp = ::getgrgid(st.st_gid);
  // An id with no name in the system's tables is shown as its number, for user and group
  // separately: "1234/users" is possible.
  return (user != nullptr ? std::string(user->pw_name) : std::to_string(st.st_uid)) + "/" +
         (grp != nullptr ? std::string(grp->gr_name) : std::to_string(st.st_gid));
}

// A full listing's line split into its fields; the path unescaped.
struct Listed {
  // Every field is kept as text because the listing puts "-" where an entry has no value, as on
  // the root's line, and a number could not hold that.
  std::string type, mode, owner, size, packed, time, codec, lock, path;
};
std::vector<Listed> parse_listing(const std::string& out) {
  std::vector<Listed> lines;
  std::istringstream in(out);
  std::string line;
  // Splitting at newlines is enough even for the file "new\nline": the listing writes its newline
  // as a backslash and an n, so the entry stays on one line.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    Listed l;
    // Reading with >> skips any run of blanks, so column padding does not matter. The path must
    // not be read this way, since it may hold blanks itself, as in "link -> top/keep.c".
    fields >> l.type >> l.mode >> l.owner >> l.size >> l.packed >> l.time >> l.codec >> l.lock;
    std::string rest;
    std::getline(fields, rest);
    std::string path;
    for (std::size_t i = 1; i < rest.size(); ++i) {  // after the one blank
      // Backslash and n give a newline; a backslash before another character gives that character,
      // so back\\slash in the listing becomes back\slash. Stepping over both characters keeps the
      // second of two backslashes from starting an escape of its own. A lone backslash at the end
      // is kept.
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        path += rest[i + 1] == 'n' ? '\n' : rest[i + 1];
        ++i;
      } else {
        path += rest[i];
      }
    }
    l.path = path;
    lines.push_back(l);
  }
  return lines;
}

// The files of a full listing.
Paths listed_files(const std::string& out) {
  Paths files;
  for (const Listed& l : parse_listing(out)) {
    // Directories, links, the root and the dead bytes have other type letters and drop out here.
    if (l.type == "-") files.insert(l.path);
  }
  return files;
}

// The paths of -t's lines ("path: OK").
Paths tested_files(const std::string& out) {
  Paths files;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The last ": OK" is the one cut off, so a path that contains those characters survives. The
    // path is not unescaped, which suits kPatterns because no matched file there has a newline or
    // a backslash in its name.
    const auto at = line.rfind(": OK");
    if (at != std::string::npos) files.insert(line.substr(0, at));
  }
  return files;
}

// The base names of -v's lines ("\n + name size: ...").
std::multiset<std::string> viewed_names(const std::string& out) {
  // A multiset, because base names repeat: [ab]?.c takes both ab.c and sub/ab.c, and a plain set
  // would hide the loss of one of them.
  std::multiset<std::string> names;
  std::size_t at = 0;
  while ((at = out.find("\n + ", at)) != std::string::npos) {
    // Steps over the four characters of the marker, so the name starts at this place and the next
    // search cannot find the same marker again.
    at += 4;
    names.insert(out.substr(at, out.find(" size: ", at) - at));
  }
  return names;
}

std::multiset<std::string> base_names(const Paths& paths) {
  std::multiset<std::string> names;
  // Without a slash rfind gives npos, and adding 1 wraps it to 0, so "ab.c" stays whole; for
  // "sub/ab.c" the slash is at 3 and the name starts at 4.
  for (const auto& p : paths) names.insert(p.substr(p.rfind('/') + 1));
  return names;
}

class Selection : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // The path within the content makes the contents all different, so no file is stored as a copy
    // of another and listed as "b = a", which would upset the path comparisons. It also lets the
    // listing test work out each size.
    for (const auto& f : kFiles) write_file(work_ / "d" / f, "content of " + f);
    fs::create_directories(work_ / "d" / "build" / "closed");
    ::chmod((work_ / "d" / "build" / "closed").c_str(), 0);
  }
  // Mode 0 would keep a user other than root from going into the directory when the tree is
  // removed.
  void TearDown() override { ::chmod((work_ / "d" / "build" / "closed").c_str(), 0700); }

  // What packing with -n packed, through the full listing.
  Paths packed_with(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-i", "d", "-o", "p.pack"};
    args.insert(args.end(), options.begin(), options.end());
    // An earlier p.pack must go first, or a run that failed to write would leave the old one to be
    // listed as if it were new. The new one stays in the work directory, and the tests go on to
    // read it.
    fs::remove(work_ / "p.pack");
    const Result r = run(args);
    // EXPECT and not ASSERT, here and below: a fatal assertion returns without a value, which a
    // function returning Paths cannot do.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("==== Error"), std::string::npos) << r.err;
    const Result l = run({"-f", "-i", "p.pack"});
    EXPECT_EQ(l.status, 0);
    return listed_files(l.out);
  }
};

TEST_F(Selection, PatternsChooseTheSameSetsWhenPackingExtractingListingAndTesting) {
  // The closed directory is never looked at: it lies below an excluded one.
  ASSERT_EQ(packed_with({"-n", "build/", "-n", "closed"}), minus(all_files(), kPatterns[1].matched));
  // The closed directory holds no files, so leaving it out takes nothing from the set.
  ASSERT_EQ(packed_with({"-n", "closed"}), all_files());
  for (const PatternCase& c : kPatterns) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(packed_with({"-n", "closed", "-n", c.pattern}), minus(all_files(), c.matched));
  }
  // Packs the whole tree again: the loop above left a p.pack that lacks the files of its last
  // pattern.
  packed_with({"-n", "closed"});
  for (const PatternCase& c : kPatterns) {
    SCOPED_TRACE(c.pattern);
    fs::remove_all(work_ / "sel");
    Result r = run({"-i", "p.pack", "-o", "sel", "-s", c.pattern});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_below(work_ / "sel"), c.matched);
    fs::remove_all(work_ / "left");
    r = run({"-i", "p.pack", "-o", "left", "-n", c.pattern});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_below(work_ / "left"), minus(all_files(), c.matched));
    r = run({"-f", "-i", "p.pack", "-s", c.pattern});
    EXPECT_EQ(listed_files(r.out), c.matched);
    r = run({"-t", "-i", "p.pack", "-s", c.pattern});
    EXPECT_EQ(tested_files(r.out), c.matched);
    r = run({"-v", "-i", "p.pack", "-s", c.pattern});
    EXPECT_EQ(viewed_names(r.out), base_names(c.matched));
  }
}

// Nothing below a directory left out is read: an unreadable directory inside it gives no frame
// (run as an unprivileged user, for whom the mode counts, when the tests run as root).
TEST_F(Selection, NothingBelowADirectoryLeftOutIsRead) {
  RunOptions options;
  if (::geteuid() == 0) {
    options.prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    // A trial run shows whether setpriv and the user exist here before any mode or owner is
    // changed.
    if (run({"--version"}, options).status != 0) GTEST_SKIP() << "no unprivileged user";
    // The other user must be able to pass through each directory above the work directory; the
    // walk stops before /tmp or the file system's root, whose modes are not the test's to change.
    for (fs::path p = work_; p != p.parent_path() && p != "/tmp"; p = p.parent_path()) ::chmod(p.c_str(), 0755);
    // Ownership of the work directory itself lets that user create p.pack in it. The tree below
    // stays root's, so the closed directory remains unreadable to the user.
    ASSERT_EQ(::chown(work_.c_str(), 65534, 65534), 0);
  }
  // The control: with nothing left out the same user fails on the closed directory, which gives
  // the clean second run its meaning.
  Result r = run({"-i", "d", "-o", "p.pack"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Can't read directory"), std::string::npos) << r.err;
  r = run({"-i", "d", "-o", "p.pack", "-n", "build/"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("==== Error"), std::string::npos) << r.err;
}

TEST_F(Selection, ExclusionWinsAndPatternFilesAndUnmatchedSelections) {
  packed_with({"-n", "closed"});
  // /top selects top/a.o and top/keep.c, and *.o then takes the first away although it was
  // selected.
  Result r = run({"-f", "-i", "p.pack", "-s", "/top", "-n", "*.o"});
  EXPECT_EQ(listed_files(r.out), Paths({"top/keep.c"}));

  // A comment, an empty line, a pattern with trailing blanks, a plain one, and one whose escaped #
  // and blank are literal. sub/b.o shows that the trailing blanks are dropped, as no other line
  // takes it; the last pattern matches no file, and packing still ends with status 0.
  write_file(work_ / "pats", "# a comment\n\n*.o  \n/top\n\\#x\\ \n");
  EXPECT_EQ(packed_with({"-n", "closed", "-n", "@pats"}), minus(all_files(), {"top/a.o", "top/keep.c", "sub/b.o"}));

  // A selection that matches nothing: named, status 1, the output untouched.
  write_file(work_ / "out" / "old", "old");
  // *.o does match files, yet one unmatched selection beside it is enough for none of them to be
  // written.
  r = run({"-i", "p.pack", "-o", "out", "-s", "*.o", "-s", "nothing*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Not in the packfile: nothing*"), std::string::npos) << r.err;
  EXPECT_EQ(files_below(work_ / "out"), Paths({"old"}));

  // Usage errors: status 2, nothing written, the word named before the usage text.
  const std::vector<std::pair<std::vector<std::string>, std::string>> usage_errors = {
      {{"-i", "d", "-o", "q.pack", "-n*.o"}, "-n*.o: an added option is a whole word (-n alone)"},
      {{"-i", "d", "-o", "q.pack", "-s", "x"}, "-s: only a reading run selects"},
      {{"-i", "d", "-o", "q.pack", "-n", "[a"}, "Bad pattern: [a (a \"[\" is not closed)"},
      {{"-i", "d", "-o", "q.pack", "-n", "@missing"}, "Can't read patterns: missing (No such file or directory)"},
      {{"-i", "d", "-o", "q.pack", "-k"}, "-k: only a reading run extracts into a directory"},
      {{"-i", "d", "-o", "q.pack", "-K"}, "-K: only a reading run extracts into a directory"},
      {{"-i", "d", "-o", "q.pack", "-pq"}, "-pq: an added option is a whole word (-p alone)"},
      {{"-i", "d", "-o", "q.pack", "-qi"}, "-qi: an added option is a whole word (-q alone)"},
      {{"-i", "d", "-o", "q.pack", "-Pxyz"}, "-Pxyz: an added option is a whole word (-P alone)"},
      {{"-i", "d", "-o", "q.pack", "-exyz"}, "-exyz: an added option is a whole word (-e alone)"},
      {{"-i", "d", "-o", "q.pack", "stray"}, "stray: not an option (a path goes after -i or -o)"},
      {{"-i", "d", "-o", "q.pack", ""}, "An empty word is not an option"},
      {{"-i", "d", "-o", "q.pack", "-n"}, "-n: its argument is missing (it is the last word)"},
      {{"-i", "d", "-o", "q.pack", "-z"}, "Unknown option: -z"},
      {{"-i", "d", "-o", "q.pack", "--verbose"}, "Unknown option: --verbose"},
      {{"-i", "d", "-o", "q.pack", "-"}, "Unknown option: -"},
      {{"-i", "d", "-o"}, "-o: its argument is missing (it is the last word)"},
      {{"-o", "q.pack"}, "No input: -i <input> is missing"},
      {{"-i", "d"}, "No output: -o <output> is missing"},
      {{"-A", "d", "-o", "q.pack", "-a", "DECODE_LZSS"}, "-A, -T: only a packing run takes inputs"},
      {{"-T", "missing", "-o", "q.pack"}, "Can't read the list of inputs: missing (No such file or directory)"},
      {{"-Ad", "-o", "q.pack"}, "-Ad: an added option is a whole word (-A alone)"},
  };
  for (const auto& [words, named] : usage_errors) {
    SCOPED_TRACE(words.back());
    r = run(words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::size_t frame = r.err.find(error_frame(named));
    EXPECT_NE(frame, std::string::npos) << r.err;
    // The search starts at the frame, so usage text printed before it does not count; if the frame
    // was not found, this search fails too.
    EXPECT_NE(r.err.find("Usage:   vorcastrine", frame), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work_ / "q.pack"));
  }
}

TEST_F(Selection, FullListingReadBackEqualsTheTree) {
  fs::create_symlink("top/keep.c", work_ / "d" / "link");
  ::chmod((work_ / "d" / "top" / "keep.c").c_str(), 0751);
  packed_with({"-n", "closed"});
  const Result r = run({"-f", "-i", "p.pack"});
  ASSERT_EQ(r.status, 0) << r.err;
  Paths dirs, files;
  const std::vector<Listed> lines = parse_listing(r.out);
  // The root first: its mode (the input's), its time, its lock.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].type + " " + lines[0].size + " " + lines[0].codec + " " + lines[0].lock + " " + lines[0].path,
            "r - - - ./");
  EXPECT_EQ(lines[0].mode[0], 'd');
  // The last line: the dead bytes, none in a fresh packfile.
  EXPECT_EQ(lines.back().type + " " + lines.back().packed + " " + lines.back().path, "x 0 (dead bytes)");
  // The root's line was checked above and is skipped; the dead bytes' line is still in the range.
  for (const Listed& l : std::vector<Listed>(lines.begin() + 1, lines.end())) {
    if (l.type == "d") {
      // The listing ends a directory's path with a slash, cut off here to match the paths that
      // fs::relative gives below.
      EXPECT_EQ(l.path.back(), '/');
      dirs.insert(l.path.substr(0, l.path.size() - 1));
      continue;
    }
    if (l.type == "x") continue;  // the dead bytes, below
    if (l.type == "l") {
      EXPECT_EQ(l.path, "link -> top/keep.c");
      EXPECT_EQ(l.mode, "lrwxrwxrwx");
      continue;
    }
    EXPECT_EQ(l.type, "-");
    EXPECT_EQ(l.owner, owner_of(work_ / "d" / l.path)) << l.path;
    EXPECT_EQ(l.size, std::to_string(("content of " + l.path).size())) << l.path;
    // 0751 has a different digit for owner, group and others (rwx, r-x, --x), so swapped or lost
    // bits would show.
    if (l.path == "top/keep.c") {
      EXPECT_EQ(l.mode, "-rwxr-x--x");
    }
    // Ten characters of date, the T, eight of time and the Z make 20.
    EXPECT_EQ(l.time.size(), 20u) << l.time;  // 2026-12-25T13:48:15Z
    EXPECT_EQ(l.time.back(), 'Z');
    EXPECT_EQ(l.codec, "lzss");
    EXPECT_EQ(l.lock, "-");
    files.insert(l.path);
  }
  EXPECT_EQ(files, all_files());
  Paths want_dirs;
  for (const auto& e : fs::recursive_directory_iterator(work_ / "d")) {
    if (e.is_directory()) want_dirs.insert(fs::relative(e.path(), work_ / "d").string());
  }
  want_dirs.erase("build/closed");  // left out
  EXPECT_EQ(dirs, want_dirs);
}

TEST_F(Selection, ExtractionIntoAnExistingTree) {
  packed_with({"-n", "closed"});
  // Four things in the way: a file of the user's own, a link to a file outside, a link to a
  // directory outside where the packfile has a directory, and a real directory, src, to be merged
  // into.
  write_file(work_ / "out" / "ab.c", "mine");
  write_file(work_ / "victim", "untouched");
  fs::create_directories(work_ / "out" / "src");
  fs::create_symlink(work_ / "victim", work_ / "out" / "bb.c");
  fs::create_directories(work_ / "elsewhere");
  fs::create_symlink(work_ / "elsewhere", work_ / "out" / "top");
  Result r = run({"-i", "p.pack", "-o", "out", "-k"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* kept : {"Kept: out/ab.c", "Kept: out/bb.c", "Kept: out/top"}) {
    EXPECT_NE(r.err.find(kept), std::string::npos) << kept << r.err;
  }
  EXPECT_EQ(read_file(work_ / "out" / "ab.c"), "mine");
  EXPECT_EQ(read_file(work_ / "out" / "src" / "tmp" / "t"), "content of src/tmp/t");
  EXPECT_EQ(read_file(work_ / "victim"), "untouched");
  EXPECT_TRUE(fs::is_empty(work_ / "elsewhere"));

  // Runs over what -k left, so -K meets the user's file and links as well as the files the first
  // run put there.
  r = run({"-i", "p.pack", "-o", "out", "-K"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(work_ / "out" / "ab.c"), "content of ab.c");
  EXPECT_FALSE(fs::is_symlink(work_ / "out" / "bb.c"));  // the link itself replaced
  EXPECT_EQ(read_file(work_ / "victim"), "untouched");
  EXPECT_TRUE(fs::is_empty(work_ / "elsewhere"));
  // Nothing of the temporary tree is left beside it.
  for (const auto& n : names_in(work_)) EXPECT_EQ(n.find("vorcastrine-"), std::string::npos) << n;
}

TEST_F(Selection, ASelectionBelowALockedDirectoryAsksOnceAndLeavesTheRestAlone) {
  using namespace test_support;
  constexpr std::uint16_t kAbc = 3014;  // the hash of "abc"
  PackfileWriter w;
  // Both files in the directory share its one lock; boom, outside it, has the same password hash
  // but destroys itself on a failed try.
  w.dir("locked", kLocked, kAbc).lzss_file("want", "wanted").lzss_file("other", "other").end();
  w.lzss_file("boom", "destroys itself", kLzss | kLocked | kSelfDestruct, kAbc);
  write_file(work_ / "l.pack", w.bytes());
  const Bytes before = read_bytes(work_ / "l.pack");
  RunOptions input;
  // The first line opens the directory. The two wrong ones are there for a run that asks for
  // boom's password as well: they would destroy it, and the packfile would change.
  input.input = "abc\nwrong\nwrong\n";
  const Result r = run({"-i", "l.pack", "-o", "out", "-s", "locked/want"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t prompts = 0;
  for (std::size_t at = 0; (at = r.err.find("Password:", at)) != std::string::npos; ++at) ++prompts;
  EXPECT_EQ(prompts, 1u) << r.err;
  EXPECT_EQ(files_below(work_ / "out"), Paths({"locked/want"}));
  // A destruction writes zeros into the packfile itself, so comparing its bytes would reveal one
  // even with the status at 0.
  EXPECT_EQ(read_bytes(work_ / "l.pack"), before);
}

}  // namespace
}  // namespace vorc::e2e
