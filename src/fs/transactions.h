// The program's file-system transactions: a source file opened and checked for packing
// (SourceFile), the packfile put in place in one step (PendingFile) and the extracted tree
// swapped into place in one step (PendingTree). The runs and walks hold no file-system calls
// of their own for these; a temporary file or tree cleans up after itself when it is given up
// or the run ends early (through the run's cleanup actions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fs/file_system.h"
#include "fs/owned_fd.h"
#include "fs/source_open.h"
#include "support/channels.h"

namespace vorc {

// Why a source file is not packed.
enum class SourceProblem {
  none,
  unreadable,   // it cannot be opened; err says why
  not_regular,  // a FIFO, socket or device now stands at its path (or its status cannot be had)
  changed,      // its size is no longer the size the tree was built with, or another file or a
                // link stands where the scan saw it
};

// A source file open for packing; the descriptor is closed when the object goes. Opening never
// blocks on a FIFO and never takes a terminal as the controlling one.
class SourceFile {
 public:
  struct Opened;
  SourceFile() = default;

  // Opens path (never through a symbolic link below the input directory, fs/source_open.h) and
  // checks, on the open descriptor, that it is the regular file the scan saw at place, of
  // expected_size bytes: what is read is then the file that was checked, whatever the path
  // names later. A link or another file standing there now is a change.
  static Opened open(const std::string& path, const SourcePlace& place, std::uint64_t expected_size);

  // The descriptor, for a STREAM_READ over the file (it stays this object's).
  int fd() const { return fd_.get(); }
  // True when the file holds a byte at offset: read up to offset, it has grown since.
  bool has_byte_at(std::uint64_t offset) const;

 private:
  explicit SourceFile(int fd) : fd_(fd) {}
  OwnedFd fd_;
};

struct SourceFile::Opened {
  SourceFile file;  // open when problem is none
  SourceProblem problem = SourceProblem::none;
  int err = 0;  // the errno of an unreadable file
};

// How a commit ended: where it stopped, and the errno of the step that failed.
struct CommitResult {
  enum class Failed {
    nothing,
    finishing,  // cutting the file to its length, forcing it to disk or closing it
    renaming,   // putting it in the target's place
  };
  Failed failed = Failed::nothing;
  int err = 0;
  bool ok() const { return failed == Failed::nothing; }
};

// A file written in full under a temporary name beside its target and then put in the target's
// place in one step: the target holds what it held before, or the whole new file, at every
// moment (the packfile of a packing run). Until a commit succeeds, the temporary file is removed
// when the object goes and when the run ends early; the target is never touched.
class PendingFile {
 public:
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();

  // Makes the temporary file beside target, with the permissions a newly created file gets, open
  // for reading and writing; none when it cannot be made (errno tells why). Its name is cut to
  // fit when target's name is near the longest a name may be.
  static std::optional<PendingFile> create_beside(const std::string& target);

  // The descriptor to write the file through (it stays this object's until the commit).
  int fd() const { return fd_.get(); }
  // The temporary file's identity, so that a walk of the input can leave it out.
  std::optional<FileId> identity() const;
  // The identity of the directory the target lies in and the target's name there: what a walk
  // of the input leaves out as the packfile being replaced, whatever else shares its file.
  std::optional<FileId> place_identity() const;
  const std::string& target_name() const { return target_; }

  // Cuts the file to length bytes, forces it to disk, closes it and renames it over the target.
  // On success the target is the new file and nothing is left to clean up. On failure the
  // target is as it was, and the temporary file is still removed as above. Data written
  // through fd() must be flushed before. Called at most once.
  CommitResult commit(std::uint64_t length);

 private:
  PendingFile(DIRECTORY place, int fd, std::string name, std::string target);
  void forget();

  // The directory the target lies in, held open from the start: the temporary file is made,
  // renamed and removed in it, whatever its path comes to name meanwhile.
  DIRECTORY place_;
  OwnedFd fd_;
  std::string name_, target_;  // names in place_
  CleanupId cleanup_ = 0;      // 0: nothing to remove
};

// How a tree swap ended.
struct TreeSwap {
  enum class Outcome {
    placed,         // the new tree is at the target and the old one is gone
    not_placed,     // the new tree could not take the target's place; the old one is there
    old_not_moved,  // the old tree could not be moved aside; it is still there
    old_left,       // the new tree is at the target, but the old one stays at old_tree
  };
  Outcome outcome = Outcome::placed;
  int err = 0;           // the errno of not_placed and old_not_moved
  std::string old_tree;  // where the old tree stays (old_left)
  bool in_place() const { return outcome == Outcome::placed || outcome == Outcome::old_left; }
};

// Where a tree given up went.
struct TreeAside {
  bool kept = false;  // it is at path; otherwise it was removed
  std::string path;   // beside the target as the user named it
  int err = 0;        // when not kept: why it could not be renamed (0: it was empty)
};

// A directory tree built in full under a temporary name beside its target and then swapped into
// the target's place (the output tree of an extraction), so that a run that fails part way
// leaves the old tree as it was. Until the new tree is in place, it is removed when the object
// goes and when the run ends early.
class PendingTree {
 public:
  PendingTree(PendingTree&& other) noexcept;
  PendingTree& operator=(PendingTree&&) = delete;
  PendingTree(const PendingTree&) = delete;
  ~PendingTree();

  // Makes the temporary directory beside target (mode 0700); none when it cannot be made (errno
  // tells why). shown is target as the user named it, for the paths the outcomes give.
  static std::optional<PendingTree> create_beside(const std::string& target, const std::string& shown = "");
  // Makes the temporary directory inside the existing directory dir, for a tree whose entries
  // are then moved into dir one by one (-k, -K): the two lie on one file system, whatever is
  // mounted where, and dir may be "/" or the working directory. Never committed; what is left
  // in it is removed with it.
  static std::optional<PendingTree> create_within(const std::string& dir);

  // Opens the temporary directory, the root of the tree to build; none on failure (errno tells
  // why). Every DIRECTORY below it should be closed before the commit.
  std::optional<DIRECTORY> open() const;

  // Puts the tree in the target's place. With nothing at the target, a rename. Otherwise the two
  // trees are exchanged in one step, so the target holds the old tree or the new one at every
  // moment, and then the old one is removed; on a file system without the exchange the old tree
  // is moved aside first, and moved back when the new one cannot take its place. Once the new
  // tree is in place (TreeSwap::in_place) nothing is left to clean up. Called at most once.
  TreeSwap commit();

  // Whether something is at the target (the old tree a commit would replace).
  bool target_exists() const;
  // Whether the tree holds anything yet.
  bool empty() const;
  // Gives the tree up without touching the target: an empty tree is removed; otherwise it is
  // renamed to a visible name beside the target, target ".partial" (then ".partial-2" and on,
  // never replacing anything). Called at most once, instead of commit.
  TreeAside set_aside();

 private:
  PendingTree(DIRECTORY place, std::string name, std::string target, std::string shown_place);
  void forget();
  std::string shown(const std::string& name) const;

  // The directory the target lies in, held open from the start (see PendingFile).
  DIRECTORY place_;
  std::string name_, target_;  // names in place_
  std::string shown_place_;    // the place as the user named it, for messages: "" or ending in "/"
  CleanupId cleanup_ = 0;      // 0: nothing to remove
};

}  // namespace vorc
