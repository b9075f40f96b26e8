// The check of a packfile's symbolic links: a table of hostile and harmless trees, each link
// resolved in the tree as the kernel will resolve it once the tree is extracted.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "packfile/link_check.h"

namespace vorc {
namespace {

// A tree written one entry a line: "d path", "f path", "l path target"; a path's directories
// come first. "n path fullname" gives the last entry added its full name (a long name).
struct Tree {
  HUFF_DIR root{"root"};
  // Keyed by the entry's address, not its name, so the file and the link in {"f x", "l x y"} each
  // have their own record. The keys point at entries held under root.
  std::map<const HUFF_ENTRY*, std::string> paths;

  explicit Tree(const std::vector<std::string>& lines) {
    // The empty key stands for the root, so a path without a slash finds its parent the same way
    // as a nested one. Just "d" lines add to this map: after "f x", "d x", a later "x/..." goes
    // into the directory.
    std::map<std::string, HUFF_DIR*> dirs{{"", &root}};
    HUFF_ENTRY* last = nullptr;
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::string kind, path, target;
      in >> kind >> path;
      // The target is the rest of the line after the blanks. With nothing left, as in "l x ", it
      // stays empty, which is how the table writes an empty target.
      std::getline(in >> std::ws, target);
      if (kind == "n") {
        // Needs an entry on an earlier line, since last starts as null. Neither dirs nor paths
        // learns the long name, so later lines and the expected results still use the short one.
        last->records.edit().full_name = path;
        continue;
      }
      const std::size_t slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      // Throws std::out_of_range if no earlier "d" line made the parent, so a mistyped tree stops
      // the test.
      HUFF_DIR& dir = *dirs.at(parent);
      if (kind == "d") {
        auto& sub = static_cast<HUFF_DIR&>(dir.add_entry(std::make_unique<HUFF_DIR>(name)));
        dirs[path] = &sub;
        last = &sub;
      } else {
        auto file = std::make_unique<HUFF_FILE>(name);
        if (kind == "l") {
          // Set for "l" lines even when the target is empty, so "l x " still makes a link and not
          // a plain file.
          file->flags = kExtensionCode;
          file->records.edit().link_target = target;
        }
        last = &dir.add_entry(std::move(file));
      }
      paths[last] = path;
    }
  }

  // "path: problem" for every refused link, in header order.
  std::vector<std::string> refused() const {
    std::vector<std::string> out;
    for (const RefusedLink& r : refused_links(root)) {
      out.push_back(paths.at(r.link) + ": " + link_problem_text(r.problem));
    }
    return out;
  }
};

// These texts repeat the ": " that refused() puts between path and problem, so why() can append
// them directly.
const std::string kAbsolute = ": its target is an absolute path";
const std::string kEscapes = ": its target leads out of the packfile's tree";
const std::string kLoop = ": its target passes more than 40 links";
const std::string kShared = ": it shares a name with another entry";
const std::string kEmpty = ": its target is empty";

std::string why(std::string path, const std::string& problem) { return path += problem; }

TEST(LinkCheck, HostileAndHarmlessTrees) {
  const std::string long_name(70, 'L');
  struct Case {
    const char* what;
    std::vector<std::string> tree;
    std::vector<std::string> refused;
  };
  // In the two-link escape, a/b/l goes up two levels from a/b and stops at the root, so it is
  // accepted. m reaches the root through it, and its own ../.. then climbs out, so just m is
  // listed.
  const Case cases[] = {
      {"an absolute target", {"l x /etc/passwd"}, {why("x", kAbsolute)}},
      {"an empty target", {"l x "}, {why("x", kEmpty)}},
      {"the root's parent", {"l x .."}, {why("x", kEscapes)}},
      {"a name beside the root", {"l x ../x"}, {why("x", kEscapes)}},
      {"up through a directory", {"d a", "l x a/../../x"}, {why("x", kEscapes)}},
      {"up through a name the tree does not hold", {"l x nothere/../../x"}, {why("x", kEscapes)}},
      {"up from a subdirectory", {"d a", "d a/b", "l a/b/x ../../../y"}, {why("a/b/x", kEscapes)}},
      {"the two-link escape", {"d a", "d a/b", "l a/b/l ../..", "l m a/b/l/../.."}, {why("m", kEscapes)}},
      {"through a link to an absolute target",
       {"l abs /usr", "l x abs/y"},
       {why("abs", kAbsolute), why("x", kEscapes)}},
      {"a loop of two", {"l x y", "l y x"}, {why("x", kLoop), why("y", kLoop)}},
      {"a link to itself", {"l s s"}, {why("s", kLoop)}},
      {"a loop through a directory", {"d a", "l a/x ../a/x/z"}, {why("a/x", kLoop)}},
      {"a link named like a sibling file", {"f x", "l x y"}, {why("x", kShared)}},
      {"a path through a name two entries share", {"f x", "d x", "l t x/.."}, {why("t", kShared)}},
      {"a link and a directory of one name", {"d d", "f d/f", "l d e"}, {why("d", kShared)}},
      {"a directory and a link of one name", {"l d ../e", "d d", "f d/f"}, {why("d", kShared)}},
      {"up through a link to a directory", {"d a", "d a/b", "l toa a", "l x toa/b/../../.."}, {why("x", kEscapes)}},
      {"a link reached through a long name",
       {"d al~00000000", std::string("n ") + long_name, "l al~00000000/in ../../..",
        std::string("l t ") + long_name + "/in"},
       {why("al~00000000/in", kEscapes), why("t", kEscapes)}},
      {"harmless links",
       {"d a", "d a/b", "f a/b/f", "l in a/b/../b/f", "l root a/..", "l dot .", "l dangling nothere/file", "l toa a",
        "l via toa/b/../..", "l a/b/up ../..", "l a/b/side ../b/f", "l twice a//b/./f", "l dead ",
        "l throughdead dead/y"},
       {why("dead", kEmpty)}},
  };
  for (const Case& c : cases) {
    const Tree tree(c.tree);
    // Whole lists are compared, so a link missing from the expected list must be accepted, and the
    // order counts too.
    EXPECT_EQ(tree.refused(), c.refused) << c.what;
  }
}

TEST(LinkCheck, FortyLinksAreFollowedAndNoMore) {
  // c0 -> c1 -> ... -> cN -> f: resolving ck follows N - k + 1 links, itself included.
  for (const std::size_t n : {40u, 10000u}) {
    std::vector<std::string> lines = {"f f"};
    for (std::size_t k = 0; k < n; ++k)
      lines.push_back(std::string("l c") + std::to_string(k) + std::string(" c") + std::to_string(k + 1));
    lines.push_back(std::string("l c") + std::to_string(n) + " f");
    const Tree tree(lines);
    std::vector<std::string> expected;
    // The same as n - k + 1 > 40, the count of links ck follows being over the limit.
    for (std::size_t k = 0; k + 40 < n + 1; ++k) {
      std::string name = "c";
      name += std::to_string(k);
      expected.push_back(why(name, kLoop));
    }
    EXPECT_EQ(tree.refused(), expected) << n << " links";
  }
}

}  // namespace
}  // namespace vorc
