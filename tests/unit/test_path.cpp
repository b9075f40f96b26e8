// Paths: the lexical reduction of "." and ".." with its double-slash restart, the resolution
// of a user's path against the working directory, and the helpers built on them.
#include <gtest/gtest.h>

#include "fs/path.h"

namespace vorc {
namespace {

struct PathCase {
  const char* in;
  const char* out;
};

TEST(ReducePath, Table) {
  const PathCase cases[] = {
      // the documented examples
      {"/a/b/../c", "/a/c"},
      {"/a/./b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/u/v//w", "/w"},
      {"/a/...", "/a/..."},
      // already reduced
      {"/", "/"},
      {"/a", "/a"},
      {"/a/b/c", "/a/b/c"},
      // dots at the end
      {"/a/.", "/a"},
      {"/.", "/"},
      {"/a/..", "/"},
      {"/a/b/./", "/a/b"},
      {"/a/b/../", "/a"},
      // ".." climbs one component each time and stops at the root
      {"/a/b/../../c", "/c"},
      {"/a/../../b", "/b"},
      {"/../../x", "/x"},
      {"/a/./../b", "/b"},
      {"/abc/def/../g", "/abc/g"},
      {"/a/bcd/..", "/a"},
      // names that only look like dots
      {"/a/.b", "/a/.b"},
      {"/a/..b", "/a/..b"},
      {"/a/b.", "/a/b."},
      {"/a/b../c", "/a/b../c"},
      {"/a/.../b", "/a/.../b"},
      {"/..a/b", "/..a/b"},
      // a double slash restarts the path wherever it stands
      {"//", "/"},
      {"/a/b//", "/"},
      {"//a", "/a"},
      {"/x//y/../z", "/z"},
      // a backslash is an ordinary byte, never a separator
      {"/a\\b", "/a\\b"},
      {"/a\\..\\b", "/a\\..\\b"},
      {"/a/\\../b", "/a/\\../b"},
      // an empty path is the root
      {"", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reduce_path(c.in), c.out) << "reducing \"" << c.in << "\"";
  }
}

struct ResolveCase {
  const char* path;
  const char* cwd;
  const char* out;
};

TEST(ResolvePath, Table) {
  const ResolveCase cases[] = {
      {"docs", "/home/u", "/home/u/docs"},
      {"docs/", "/home/u", "/home/u/docs"},
      {"", "/home/u", "/home/u"},  // an empty path names the working directory
      {".", "/home/u", "/home/u"},
      {"..", "/home/u", "/home"},
      {"../x", "/home/u", "/home/x"},
      {"./a/./b", "/w", "/w/a/b"},
      {"/abs/p", "/home/u", "/abs/p"},  // absolute: the working directory plays no part
      {"/", "/home/u", "/"},
      {"a", "/", "/a"},  // from the root directory
      {"", "/", "/"},
      // runs of "/" count as one: a user's double slash never restarts the path
      {"a//b", "/w", "/w/a/b"},
      {"//x", "/w", "/x"},
      {"///", "/w", "/"},
      {"a///", "/w", "/w/a"},
      {"a\\b", "/w", "/w/a\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_path(c.path, c.cwd), c.out) << "resolving \"" << c.path << "\" in " << c.cwd;
  }
}

TEST(PathParts, ParentAndBaseName) {
  EXPECT_EQ(parent_path("/a/b/c"), "/a/b");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("/"), "/");
  EXPECT_EQ(base_name("/a/b/c"), "c");
  EXPECT_EQ(base_name("/a"), "a");
  EXPECT_EQ(base_name("/"), "");
}

TEST(PathParts, ContainsComparesWholeComponents) {
  EXPECT_TRUE(path_contains("/a", "/a"));
  EXPECT_TRUE(path_contains("/a", "/a/b"));
  EXPECT_TRUE(path_contains("/", "/anything"));
  EXPECT_FALSE(path_contains("/a", "/ab"));  // a prefix that is not a whole component
  EXPECT_FALSE(path_contains("/a/b", "/a"));
  EXPECT_FALSE(path_contains("/a/b", "/a/c"));
}

}  // namespace
}  // namespace vorc
