// The file-system transactions: a source file checked on its descriptor, the packfile put in
// place in one step or not at all, the tree swap, and what each leaves behind when given up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fs/transactions.h"
#include "support/channels.h"
#include "support/files.h"

namespace vorc {
namespace {

using test_support::names_in;
using test_support::read_file;
using test_support::snapshot;
using test_support::Snapshot;
using test_support::TempDir;
using test_support::write_file;

// Writes from offset 0 without moving the descriptor's own offset, and expects one call to take
// everything. A failed ASSERT returns only from this helper; the calling test carries on.
void write_all(int fd, const std::string& data) {
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
}

TEST(SourceFile, ChecksWhatItOpened) {
  const TempDir dir("source");
  write_file(dir.path() / "f", "hello");
  // Nothing ever opens this fifo for writing, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    // The size the caller expects. The same 5-byte file passes with 5 and counts as changed with
    // 4.
    std::uint64_t size;
    SourceProblem problem;
  } cases[] = {{"f", 5, SourceProblem::none},
               {"f", 4, SourceProblem::changed},
               {"fifo", 0, SourceProblem::not_regular},  // opened without blocking, then refused
               {"missing", 0, SourceProblem::unreadable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceFile::Opened opened = SourceFile::open((dir.path() / c.name).string(), {}, c.size);
    EXPECT_EQ(opened.problem, c.problem);
    // A descriptor is held only when there is no problem; a file that was opened and then refused
    // does not hand one out.
    EXPECT_EQ(opened.file.fd() >= 0, c.problem == SourceProblem::none);
  }
  EXPECT_EQ(SourceFile::open((dir.path() / "missing").string(), {}, 0).err, ENOENT);

  const SourceFile::Opened opened = SourceFile::open((dir.path() / "f").string(), {}, 5);
  EXPECT_TRUE(opened.file.has_byte_at(4));
  // Offsets count from 0, so the last byte of "hello" is at 4 and offset 5 is already past the
  // end.
  EXPECT_FALSE(opened.file.has_byte_at(5));
}

TEST(PendingFile, CommitCutsAndReplacesTheTargetInOneStep) {
  const TempDir dir("pending");
  const std::string target = (dir.path() / "pack").string();
  write_file(target, "old contents");
  std::optional<PendingFile> file = PendingFile::create_beside(target);
  ASSERT_TRUE(file);
  ASSERT_EQ(names_in(dir.path()).size(), 2u);  // the target and the temporary file beside it
  write_all(file->fd(), "new data and a tail to cut");
  EXPECT_EQ(read_file(target), "old contents");  // untouched until the commit
  // The argument is the final length: 8 keeps "new data" and cuts the rest before the file takes
  // the target's name.
  const CommitResult result = file->commit(8);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(read_file(target), "new data");
  file.reset();  // a committed file is not removed
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pack"});
}

TEST(PendingFile, GivenUpOrFailedLeavesTheTargetAndNoTemporaryFile) {
  const TempDir dir("pending");
  const std::string target = (dir.path() / "pack").string();
  write_file(target, "old contents");
  {
    // Never committed, so leaving this scope must remove the temporary file.
    std::optional<PendingFile> file = PendingFile::create_beside(target);
    ASSERT_TRUE(file);
    write_all(file->fd(), "half");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pack"});

  // A target that cannot be renamed over: a directory that is not empty.
  const std::string busy = (dir.path() / "busy").string();
  write_file(dir.path() / "busy" / "inside", "x");
  {
    std::optional<PendingFile> file = PendingFile::create_beside(busy);
    ASSERT_TRUE(file);
    // The cut to 0 bytes succeeds and the rename fails, and the result names the step that failed
    // along with its error number. The names are checked only after the scope closes, when the
    // temporary file should be gone.
    const CommitResult result = file->commit(0);
    EXPECT_EQ(result.failed, CommitResult::Failed::renaming);
    EXPECT_NE(result.err, 0);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "pack"}));
  EXPECT_EQ(read_file(dir.path() / "busy" / "inside"), "x");
}

TEST(PendingFile, AnEarlyEndOfTheRunRemovesTheTemporaryFile) {
  const TempDir dir("pending");
  const std::string target = (dir.path() / "pack").string();
  CapturedRun run;
  // Installed before the pending file is created, so that end_process() throws ProcessEnd here
  // instead of ending the test program. The guard is declared after run and is therefore destroyed
  // first.
  const SeamGuard guard(run.seam());
  std::optional<PendingFile> file = PendingFile::create_beside(target);
  ASSERT_TRUE(file);
  EXPECT_THROW(end_process(1), ProcessEnd);  // runs the cleanup actions
  // The pending file object is still alive at this point, so the removal came from the cleanup
  // actions and not from its destructor. The target never existed, hence an empty directory.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Builds a pending tree for target holding one file name with content.
PendingTree tree_with(const std::string& target, const std::string& name, const std::string& content) {
  std::optional<PendingTree> tree = PendingTree::create_beside(target);
  EXPECT_TRUE(tree);
  const std::optional<DIRECTORY> root = tree->open();
  EXPECT_TRUE(root);
  // The file is created through the open directory, and its descriptor belongs to this function,
  // which closes it before returning.
  const int fd = root->create_file(name);
  EXPECT_GE(fd, 0);
  write_all(fd, content);
  ::close(fd);
  // Moves the tree out of the optional. The emptied object is destroyed on return and must not
  // take the directory on disk with it.
  return std::move(*tree);
}

TEST(PendingTree, TakesAnEmptyPlaceOrSwapsOutTheOldTree) {
  const TempDir dir("tree");
  const std::string target = (dir.path() / "out").string();
  {
    PendingTree tree = tree_with(target, "a", "first");
    // Nothing exists at the target yet, so this commit has no old tree to swap out.
    const TreeSwap swap = tree.commit();
    EXPECT_EQ(swap.outcome, TreeSwap::Outcome::placed);
  }
  EXPECT_EQ(snapshot(target), (Snapshot{{"a", "file:first"}}));
  {
    PendingTree tree = tree_with(target, "b", "second");
    EXPECT_EQ(snapshot(target), (Snapshot{{"a", "file:first"}}));  // the old tree until the commit
    const TreeSwap swap = tree.commit();
    EXPECT_EQ(swap.outcome, TreeSwap::Outcome::placed);
    EXPECT_TRUE(swap.in_place());
  }
  // The new tree replaces the old one whole: "a" is gone, not merged with "b".
  EXPECT_EQ(snapshot(target), (Snapshot{{"b", "file:second"}}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});  // the old tree is gone
}

TEST(PendingTree, AGivenUpTreeIsRemovedAndTheOldOneStays) {
  const TempDir dir("tree");
  const std::string target = (dir.path() / "out").string();
  write_file(dir.path() / "out" / "kept", "old");
  { PendingTree tree = tree_with(target, "b", "new"); }
  // The tree was destroyed without a commit at the end of its scope, so only the target's own name
  // may remain beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
  EXPECT_EQ(snapshot(target), (Snapshot{{"kept", "file:old"}}));
}

}  // namespace
}  // namespace vorc
