// Patterns: what one pattern matches; what a set of exclusions and selections takes from a tree
// when a walk asks for every entry it reaches; the texts refused; the lines of a pattern file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/pattern.h"

namespace vorc {
namespace {

// A refused text fails the calling test through EXPECT, which doesn't stop it, so a value still
// has to be returned. Dereferencing the empty optional would be undefined, hence the stand-by
// pattern compiled from a literal text.
Pattern compiled(const std::string& text) {
  CompiledPattern c = compile_pattern(text);
  EXPECT_TRUE(c.pattern.has_value()) << text << ": " << c.error;
  return c.pattern ? *c.pattern : *compile_pattern("never-used").pattern;
}

// Shared by two tables. In the second, matches holds the answer expected from may_match_below, and
// path names the directory whose contents are in question.
struct MatchCase {
  const char* pattern;
  const char* path;
  bool is_directory;
  bool matches;
};

// Paths are relative to the root of the walk, without a "/" at either end. Whether the entry is a
// directory comes in as a separate flag, which is why "build/" on "build" stands in the table
// twice with opposite answers.
TEST(Pattern, MatchesOneEntry) {
  const MatchCase cases[] = {
      // without "/": a name at any depth
      {"*.o", "a.o", false, true},
      {"*.o", "x/y/a.o", false, true},
      {"*.o", "a.o/b", false, false},
      {"*.o", "a.oo", false, false},
      {"*", ".hidden", false, true},
      {"*", "x/.hidden", true, true},
      {"?", "ab", false, false},
      {"a?c", "abc", false, true},
      {"a?c", "ac", false, false},
      {"*.C", "a.c", false, false},
      {"a*b*c", "aXbYbZc", false, true},
      {"a*b*c", "aXbYbZ", false, false},
      {"a**b", "aXXb", false, true},
      {"a**b", "a/b", false, false},
      // a leading or inner "/" anchors
      {"/top", "top", true, true},
      {"/top", "x/top", true, false},
      {"top", "x/top", false, true},
      {"x/top", "x/top", false, true},
      {"x/top", "y/x/top", false, false},
      {"x//top", "x/top", false, true},
      {"*/c", "b/c", false, true},
      {"*/c", "a/b/c", false, false},
      // "**" across names, none included; at the end only what is below
      {"a/**/z", "a/z", false, true},
      {"a/**/z", "a/b/c/z", false, true},
      {"a/**/z", "b/a/z", false, false},
      {"a/**/**/z", "a/b/z", false, true},
      {"**/tmp", "tmp", true, true},
      {"**/tmp", "p/q/tmp", true, true},
      {"a/**", "a", true, false},
      {"a/**", "a/b/c", false, true},
      {"**", "any/thing", false, true},
      // a trailing "/": directories only
      {"build/", "build", true, true},
      {"build/", "build", false, false},
      {"build/", "src/build", true, true},
      {"**/tmp/", "x/tmp", false, false},
      {"/a/b//", "a/b", true, true},
      // sets
      {"[ab]?.c", "ax.c", false, true},
      {"[ab]?.c", "cx.c", false, false},
      {"[a-c]", "b", false, true},
      {"[a-c]", "d", false, false},
      {"[!a-c]", "d", false, true},
      {"[^a-c]", "b", false, false},
      {"[]]", "]", false, true},
      {"[!]]", "]", false, false},
      {"[a-]", "-", false, true},
      {"[\\]x]", "]", false, true},
      {"[[:digit:]]x", "7x", false, true},
      {"[[:digit:]]x", "ax", false, false},
      {"[[:upper:][:digit:]]", "Q", false, true},
      {"[\xe0-\xef]*", "\xe9t\xe9", false, true},
      // escapes
      {"\\*literal", "*literal", false, true},
      {"\\*literal", "x*literal", false, false},
      {"*literal", "x*literal", false, true},
      {"\\!x", "!x", false, true},
      {"a\\?", "ab", false, false},
      {"a\\?", "a?", false, true},
      {"\\[x]", "[x]", false, true},
      {"a\\\\b", "a\\b", false, true},
      {"\\*\\*", "x", false, false},
      {"\\*\\*", "**", false, true},
      // the root is no entry
      {"*", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.path);
    EXPECT_EQ(compiled(c.pattern).matches(c.path, c.is_directory), c.matches);
  }
}

TEST(Pattern, MayMatchBelowADirectoryOnlyWhereAnEntryCould) {
  const MatchCase cases[] = {
      // the is_directory column is unused here
      {"/top", "", true, true},       {"/top", "top", true, false},   {"/top/x", "top", true, true},
      {"/top/x", "src", true, false}, {"*.c", "any/dir", true, true}, {"a/**/z", "a/b/c", true, true},
      {"a/**/z", "b", true, false},   {"a/b", "a/b", true, false},    {"build/", "x/y", true, true},
      {"a/**", "a", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " below " + c.path);
    EXPECT_EQ(compiled(c.pattern).may_match_below(c.path), c.matches);
  }
}

TEST(Pattern, RefusesWhatIsNoPattern) {
  // The text is a std::string because the last row has a NUL in the middle: a const char* would
  // end there and test the valid pattern "a". "[]" counts as unclosed because a "]" directly after
  // "[" or "[!" is a member of the set, as "[]]" matching "]" shows in the table of matches.
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"", "the pattern is empty"},
      {"/", "no name in the pattern"},
      {"//", "no name in the pattern"},
      {"[ab", "a \"[\" is not closed"},
      {"[]", "a \"[\" is not closed"},
      {"[!]", "a \"[\" is not closed"},
      {"x\\", "a \"\\\" at the end"},
      {"[x\\", "a \"\\\" at the end"},
      {"[z-a]", "the range \"z-a\" runs backwards"},
      {"[a/b]", "a \"/\" inside \"[...]\""},
      {"a\\/b", "a \"/\" inside a name"},
      {"[[:word:]]", "no class \"[:word:]\""},
      {"[[:digit:", "a \"[:\" is not closed"},
      {"a/./b", "a name \".\""},
      {"../x", "a name \"..\""},
      {"!x", "\"!\" does not negate here; \"\\!\" begins a name with \"!\""},
      {std::string("a\0b", 3), "a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CompiledPattern result = compile_pattern(c.text);
    // Both halves of the result are checked: no pattern, and the exact reason, since the messages
    // of PatternSet::add and add_file quote that reason in parentheses.
    EXPECT_FALSE(result.pattern.has_value());
    EXPECT_EQ(result.error, c.reason);
  }
}

// A tree as a walk sees it: each directory's entries, a directory's path ending in "/".
const std::vector<std::string> kTree = {
    "*literal",  "a/",       "a/b/",        "a/b/z",      "a/y/",         "a/y/z/",   "a/y/z/k.c",
    "a/z",       "build/",   "build/out.o", "build/tmp/", "build/tmp/t1", "src/",     "src/ab.c",
    "src/build", "src/bx.c", "src/cx.c",    "src/main.c", "src/main.o",   "src/tmp/", "src/tmp/junk",
    "tmp",       "top/",     "top/top",     "x*literal",
};

// The two sets spell directories differently: taken keeps the trailing "/" of kTree, asked holds
// the bare path given to the chooser. So a lookup is "build/" in one and "build" in the other. The
// chooser remembers which selections have matched, so each walk gets a fresh one.
struct Walk {
  EntryChooser chooser;
  std::set<std::string> taken, asked;
};

// Walks the tree as a reading walk does: parents before children; below a directory only when
// it is taken or on the way, and a directory on the way is taken when something below it is.
bool walk(Walk& w, const std::string& directory, bool inside_taken, std::set<std::string>& taken) {
  // Tells the caller whether anything here or deeper was taken, which is what decides about a
  // directory that is merely on the way.
  bool any = false;
  for (const std::string& entry : kTree) {
    const bool is_directory = entry.back() == '/';
    // kTree is a flat list, so each call scans it whole and keeps the direct children of
    // directory. "a/b/" becomes "a/b" with parent "a"; "tmp" has no slash, so its parent is the
    // empty string, the root.
    const std::string path = is_directory ? entry.substr(0, entry.size() - 1) : entry;
    const std::size_t slash = path.rfind('/');
    if ((slash == std::string::npos ? std::string() : path.substr(0, slash)) != directory) continue;
    // Recorded before the chooser answers, so that entries left out are counted as asked too.
    w.asked.insert(path);
    const Choice choice = w.chooser.choose(path, is_directory, inside_taken);
    if (choice == Choice::taken) {
      taken.insert(entry);
      any = true;
      // Below a taken directory inside_taken is true, so children need no match of their own. They
      // are still put to the chooser, because an exclusion can remove them. The result is ignored:
      // this directory is in already.
      if (is_directory) walk(w, path, true, taken);
    } else if (choice == Choice::on_the_way) {
      std::set<std::string> below;
      // The directory is added after the walk below it reports a find. With the selection "a/y/q"
      // the walk enters "a" and "a/y", finds nothing, and neither is taken.
      if (walk(w, path, false, below)) {
        taken.insert(entry);
        taken.insert(below.begin(), below.end());
        any = true;
      }
    }
  }
  return any;
}

// PatternSet::add returns an empty string on success and the message otherwise, so a mistyped
// pattern in a table shows up here with its text.
PatternSet set_of(const std::vector<std::string>& texts) {
  PatternSet set;
  for (const auto& text : texts) EXPECT_EQ(set.add(text), "") << text;
  return set;
}

// Turns a set into one line in sorted order, for instance "a/ a/z", so a failed comparison prints
// two strings that are easy to compare.
std::string joined(const std::set<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) text += (text.empty() ? "" : " ") + p;
  return text;
}

// Names must be spelled as in kTree, with the "/" of a directory: "build" instead of "build/"
// would remove nothing from the expected result.
std::set<std::string> all_but(const std::set<std::string>& left_out) {
  std::set<std::string> rest;
  for (const auto& entry : kTree) {
    if (left_out.count(entry) == 0) rest.insert(entry);
  }
  return rest;
}

TEST(EntryChooser, ExclusionsLeaveOutTheEntryAndAllBelowIt) {
  const struct {
    std::vector<std::string> exclusions;
    std::set<std::string> left_out;
  } cases[] = {
      {{"*.o"}, {"build/out.o", "src/main.o"}},
      {{"build/"}, {"build/", "build/out.o", "build/tmp/", "build/tmp/t1"}},  // not the file src/build
      {{"build"}, {"build/", "build/out.o", "build/tmp/", "build/tmp/t1", "src/build"}},
      {{"/top"}, {"top/", "top/top"}},
      {{"top/top"}, {"top/top"}},
      {{"a/**/z"}, {"a/z", "a/b/z", "a/y/z/", "a/y/z/k.c"}},
      {{"a/**"}, {"a/b/", "a/b/z", "a/y/", "a/y/z/", "a/y/z/k.c", "a/z"}},
      {{"**/tmp/"}, {"build/tmp/", "build/tmp/t1", "src/tmp/", "src/tmp/junk"}},  // not the file tmp
      {{"\\*literal"}, {"*literal"}},
      {{"*literal"}, {"*literal", "x*literal"}},
      {{"[ab]?.c"}, {"src/ab.c", "src/bx.c"}},
      {{"*.c", "/src/"},
       {"a/y/z/k.c", "src/", "src/ab.c", "src/build", "src/bx.c", "src/cx.c", "src/main.c", "src/main.o", "src/tmp/",
        "src/tmp/junk"}},
      {{"nothing"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.exclusions));
    // The first argument is the exclusions, the second the selections. The walk then starts at the
    // root, "", which is not inside a taken directory.
    Walk w{EntryChooser(set_of(c.exclusions), PatternSet{}), {}, {}};
    walk(w, "", false, w.taken);
    EXPECT_EQ(joined(w.taken), joined(all_but(c.left_out)));
    EXPECT_TRUE(w.chooser.unmatched_selections().empty());
  }
  // Nothing below an excluded directory is asked for.
  Walk w{EntryChooser(set_of({"build/"}), PatternSet{}), {}, {}};
  walk(w, "", false, w.taken);
  // walk() goes below a directory on taken or on_the_way, so the zeros that follow show that the
  // chooser answered neither for "build".
  EXPECT_EQ(w.asked.count("build"), 1u);
  EXPECT_EQ(w.asked.count("build/tmp"), 0u);
  EXPECT_EQ(w.asked.count("build/out.o"), 0u);
}

// A match brings the directories leading to it: "*.o" takes "build/" and "src/" along with the two
// objects, but not their other contents. A matched directory such as "src/" brings all below it,
// less the exclusions.
TEST(EntryChooser, SelectionsTakeMatchesAllBelowThemAndTheWayThere) {
  const struct {
    std::vector<std::string> selections, exclusions;
    std::set<std::string> taken;
  } cases[] = {
      {{"src/"},
       {},
       {"src/", "src/ab.c", "src/build", "src/bx.c", "src/cx.c", "src/main.c", "src/main.o", "src/tmp/",
        "src/tmp/junk"}},
      {{"*.o"}, {}, {"build/", "build/out.o", "src/", "src/main.o"}},
      {{"build/"}, {}, {"build/", "build/out.o", "build/tmp/", "build/tmp/t1"}},
      {{"/top"}, {}, {"top/", "top/top"}},
      {{"a/**/z"}, {}, {"a/", "a/b/", "a/b/z", "a/y/", "a/y/z/", "a/y/z/k.c", "a/z"}},
      {{"**/tmp/"}, {}, {"build/", "build/tmp/", "build/tmp/t1", "src/", "src/tmp/", "src/tmp/junk"}},
      {{"\\*literal"}, {}, {"*literal"}},
      {{"[ab]?.c"}, {}, {"src/", "src/ab.c", "src/bx.c"}},
      {{"[ab]?.c", "/tmp"}, {}, {"src/", "src/ab.c", "src/bx.c", "tmp"}},
      // exclusion wins
      {{"*.c"}, {"src/"}, {"a/", "a/y/", "a/y/z/", "a/y/z/k.c"}},
      {{"src/"}, {"*.o", "tmp/"}, {"src/", "src/ab.c", "src/build", "src/bx.c", "src/cx.c", "src/main.c"}},
      {{"a/**/z"}, {"/a/y"}, {"a/", "a/b/", "a/b/z", "a/z"}},
      // a directory on the way with nothing selected below it is not taken
      {{"a/y/q"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selections) + " less " + ::testing::PrintToString(c.exclusions));
    // The table lists selections first, the constructor wants exclusions first. Both are
    // PatternSet, so swapping them would compile.
    Walk w{EntryChooser(set_of(c.exclusions), set_of(c.selections)), {}, {}};
    walk(w, "", false, w.taken);
    EXPECT_EQ(joined(w.taken), joined(c.taken));
  }
  // An anchored selection is not looked for where it cannot be.
  Walk w{EntryChooser(PatternSet{}, set_of({"/src/tmp/junk"})), {}, {}};
  walk(w, "", false, w.taken);
  // The top-level "a" and "build" are asked about but cannot lead to "/src/tmp/junk", so their
  // contents are not visited.
  EXPECT_EQ(w.asked.count("src/tmp/junk"), 1u);
  EXPECT_EQ(w.asked.count("a/b"), 0u);
  EXPECT_EQ(w.asked.count("build/tmp"), 0u);
}

TEST(EntryChooser, NamesTheSelectionsThatMatchedNothing) {
  // "*.o" matches only entries left out; "main.c" matches only below a taken directory.
  Walk w{EntryChooser(set_of({"*.o"}), set_of({"nothing", "src/", "main.c", "*.o", "a/b/z/"})), {}, {}};
  walk(w, "", false, w.taken);
  // The names come back in the order they were added. "a/b/z/" is among them because its trailing
  // "/" asks for a directory and "a/b/z" in the tree is a file.
  EXPECT_EQ(w.chooser.unmatched_selections(), (std::vector<std::string>{"nothing", "*.o", "a/b/z/"}));
}

// A set finds literal patterns by hashing and tries the others only where they can match: it
// must answer exactly as every pattern asked on its own, one by one.
TEST(PatternSet, AnswersAsItsPatternsOneByOne) {
  // "main.c" is in the list twice on purpose of the comparison: with the whole list in one set,
  // both indexes, 2 and 6, must be reported for a path that matches.
  const std::vector<std::string> texts = {// names at any depth, directories only, escapes that stay literal
                                          "core", "build/", "main.c", "**/tmp", "\\*literal", "a\\?", "main.c", "z",
                                          // anchored paths, with runs of "/" and a trailing one
                                          "/top", "a/b", "x//top", "/a/b//", "src/tmp/junk", "a/b/z", "/a",
                                          // literal names first, then a glob or "**"
                                          "src/*.o", "a/**/z", "a/**", "src/tmp/**", "build/*/t?", "top/top/**",
                                          // the others
                                          "*.c", "[ab]?.c", "*/c", "**/x/top", "**", "*", "a*b", "[!a-c]*", "a*b*c",
                                          "**/a*/z", "s*/**/[ab]?/**", "*/", "*.d/", "[[:digit:]]x?", "b*"};
  // Some paths are not in the form a walk produces, such as "a//b", "/a/b" and "a/b/". No
  // particular answer is laid down for them, just that the set and the single patterns agree.
  const std::vector<std::string> paths = {"",           "core",        "x/core",       "core/x",
                                          "build",      "src/build",   "main.c",       "a/b/main.c",
                                          "tmp",        "p/tmp",       "*literal",     "q/*literal",
                                          "a?",         "ab",          "top",          "x/top",
                                          "x/y/top",    "a",           "a/b",          "a//b",
                                          "/a/b",       "a/b/",        "a/b/z",        "a/z",
                                          "a/q/r/z",    "a/b/c",       "src",          "src/x.o",
                                          "src/d/x.o",  "src/tmp",     "src/tmp/junk", "src/tmp/junk/more",
                                          "build/x/t1", "build/x/t12", "top/top",      "top/top/x",
                                          "b/c",        "a/b/c.c",     "ax.c",         "z",
                                          "y/z",        "x/x/top",     "aXb",          "zz",
                                          "dx.d",       "q/7xy",       "aXbYc",        "src/q/ab/k",
                                          "src/ab",     "ab/q/z"};
  // Builds the same patterns twice, as a set and as a plain list, and compares their answers on
  // every path. A failed ASSERT returns from this lambda alone, so the later calls of check still
  // run.
  const auto check = [&](const std::vector<std::string>& chosen) {
    PatternSet set;
    std::vector<Pattern> plain;
    for (const auto& text : chosen) {
      ASSERT_EQ(set.add(text), "") << text;
      // Keeps plain[i] in step with index i of the set, on which the comparison of indexes below
      // rests.
      plain.push_back(compiled(text));
    }
    ASSERT_EQ(set.size(), chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) EXPECT_EQ(set.text(i), chosen[i]);
    for (const auto& path : paths) {
      for (const bool is_directory : {false, true}) {
        SCOPED_TRACE(::testing::PrintToString(chosen) + " on " + path + (is_directory ? "/" : ""));
        std::vector<std::size_t> expected, found;
        for (std::size_t i = 0; i < plain.size(); ++i) {
          if (plain[i].matches(path, is_directory)) expected.push_back(i);
        }
        set.matching(path, is_directory, found);
        // Sorted because the set may find its patterns in another order than they were added.
        // Comparing whole vectors also catches an index reported twice.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected);
        EXPECT_EQ(set.matches(path, is_directory), !expected.empty());
      }
      // Asked once per path, outside the loop over is_directory, as may_match_below takes no such
      // flag.
      const bool below =
          std::any_of(plain.begin(), plain.end(), [&](const Pattern& p) { return p.may_match_below(path); });
      EXPECT_EQ(set.may_match_below(path), below) << ::testing::PrintToString(chosen) << " below " << path;
    }
  };
  // Each pattern alone first, so a failure names the one responsible; then all together, where the
  // different kinds share one set.
  for (const auto& text : texts) check({text});
  check(texts);
  // The literal kinds and the led ones alone, without a pattern that may match anywhere.
  check({"/top", "a/b", "x//top", "/a/b//", "src/tmp/junk", "a/b/z", "/a", "src/*.o", "a/**/z", "src/tmp/**",
         "build/*/t?", "top/top/**", "*.c"});
  // Without "*.c", which could match below any directory, may_match_below can come out false for
  // the whole set: none of these patterns leads below "core".
  check({"/top", "a/b", "src/tmp/junk", "src/*.o", "a/**/z", "src/tmp/**"});
}

// Many literal patterns against many entries: a lookup per name, not a pattern per entry. The
// plain way, every pattern tried on every entry, takes minutes here.
TEST(PatternSet, ManyPatternsCostPatternsPlusEntries) {
  // Pattern i has exactly one entry meant for it, in directory i % 100. The loops below make about
  // 233,000 calls of choose, so trying 100,000 patterns at each would be over 20 billion attempts.
  constexpr int kCount = 100000;
  PatternSet selections;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    std::string text;
    switch (i % 3) {
      case 0:
        text = std::string("name").append(n);  // a name at any depth
        break;
      case 1:
        text = std::string("/d").append(std::to_string(i % 100)).append("/f").append(n);  // a path
        break;
      default:
        text = std::string("d").append(std::to_string(i % 100)).append("/g").append(n).append("/**");  // a lead
        break;
    }
    ASSERT_EQ(selections.add(text), "");
  }
  EntryChooser chooser(PatternSet{}, std::move(selections));
  // The clock starts once the patterns are added, so the limit covers the choosing alone. A steady
  // clock is not moved by changes of the system time.
  const auto start = std::chrono::steady_clock::now();
  std::size_t taken = 0;
  for (int d = 0; d < 100; ++d) {
    const std::string dir = std::string("d").append(std::to_string(d));
    ASSERT_EQ(chooser.choose(dir, true, false), Choice::on_the_way);
    // Steps of 100 from d visit the numbers whose remainder is d, so over all directories each
    // number comes up once. For d = 5, i = 205 gives "d5/f205", the path of pattern "/d5/f205".
    for (int i = d; i < kCount; i += 100) {
      const std::string n = std::to_string(i);
      const std::string path = std::string(dir).append(i % 3 == 0 ? "/name" : i % 3 == 1 ? "/f" : "/g").append(n);
      if (i % 3 != 2) {
        if (chooser.choose(path, false, false) == Choice::taken) ++taken;
      } else if (chooser.choose(path, true, false) == Choice::on_the_way &&
                 chooser.choose(std::string(path).append("/x"), false, false) == Choice::taken) {
        ++taken;  // what lies below the lead, not the lead itself
      }
      // No pattern has this name, so a hit here would raise the count above what the patterns
      // account for.
      if (chooser.choose(std::string(dir).append("/other").append(n), false, false) == Choice::taken) ++taken;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(taken, static_cast<std::size_t>(kCount));
  // The count could not tell which patterns were hit; this shows that each of them was.
  EXPECT_TRUE(chooser.unmatched_selections().empty());
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// Trailing blanks go, leading ones stay, so " #lead" is a pattern: "#" begins a comment only as
// the first byte. A backslash keeps the blank after it, but two backslashes are an escaped
// backslash: three before a space keep the space, two let it be trimmed. The backslashes stay in
// the text for the compiler of the pattern to read.
TEST(PatternFile, LinesArePatternsBlanksAndCommentsAreNot) {
  const struct {
    std::string contents;
    std::vector<std::pair<std::size_t, std::string>> lines;
  } cases[] = {
      {"", {}},
      {"a\n\n# comment\n \t \nb", {{1, "a"}, {5, "b"}}},
      {"trail  \ntab\t\ncrlf\r\n", {{1, "trail"}, {2, "tab"}, {3, "crlf"}}},
      {"kept\\ \nkept\\\t\nodd\\\\\\ \neven\\\\ \n",
       {{1, "kept\\ "}, {2, "kept\\\t"}, {3, "odd\\\\\\ "}, {4, "even\\\\"}}},
      {"\\#hash\n #lead\n  lead", {{1, "\\#hash"}, {2, " #lead"}, {3, "  lead"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.contents));
    std::vector<std::pair<std::size_t, std::string>> got;
    for (const auto& line : pattern_lines(c.contents)) got.emplace_back(line.number, line.text);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(PatternFile, AddsEveryPatternOrNoneWithTheLineThatIsWrong) {
  const test_support::TempDir dir("patterns");
  const std::string good = (dir.path() / "good").string();
  const std::string bad = (dir.path() / "bad").string();
  test_support::write_file(good, "# objects\n*.o\n\nbuild/\n\\#x\n");
  test_support::write_file(bad, "*.o\n[ab\n");

  PatternSet set;
  EXPECT_EQ(set.add_file(good), "");
  // Five lines, three patterns. The text is kept as written, "\#x" with its backslash, while the
  // entry it matches is "#x".
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set.text(2), "\\#x");
  EXPECT_TRUE(set.matches("x/y.o", false));
  EXPECT_TRUE(set.matches("#x", false));

  // The first line of this file is a valid pattern, so adding line by line would leave it behind.
  // The size check after the failures expects 3, not 4.
  EXPECT_EQ(set.add_file(bad), "Bad pattern in " + bad + ", line 2: [ab (a \"[\" is not closed)");
  EXPECT_EQ(set.add_file((dir.path() / "missing").string()),
            "Can't read patterns: " + (dir.path() / "missing").string() + " (No such file or directory)");
  // On Linux a directory can be opened for reading and the read then fails, so checking the open
  // alone would not give this message.
  EXPECT_EQ(set.add_file(dir.path().string()), "Can't read patterns: " + dir.path().string() + " (Is a directory)");
  EXPECT_EQ(set.size(), 3u);

  // A pattern given directly has no file or line to name. The empty one gets its own wording,
  // since there is no text to quote.
  EXPECT_EQ(set.add("[ab"), "Bad pattern: [ab (a \"[\" is not closed)");
  EXPECT_EQ(set.add(""), "Bad pattern: an empty one");
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace vorc
