// The disk writer: everything an extraction does to the disk, for the reading walk and for the
// merge into an existing directory (entries/merge.h) alike. The output directories, a file's
// creation and its finish (its attributes, then its close), the links made once every other
// entry is, the directories given their attributes deepest first from one list, and the one
// rule for which entry of a directory owns a name.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/attributes.h"
#include "fs/file_system.h"
#include "packfile/entry_tree.h"

namespace vorc {

// A directory of the output tree. With workers it is made by a job of its own, handed in before
// every job below it, which waits for it. The jobs are taken in the order they were handed in,
// and a directory's job goes to a worker alone and never to the calling thread (its work counts
// as large), so whatever waits for a directory waits for a job a worker is running or has run:
// never for one behind itself, nor for one the calling thread would reach only after an
// interrupt it acts on. Without workers the walk makes it, and it is ready from the start.
class OutputDir {
 public:
  // To be made by make(); shown is its path, for messages.
  explicit OutputDir(std::string shown) : shown_(std::move(shown)) {}
  // Made already: the top of the tree, or one the walk made.
  explicit OutputDir(const DIRECTORY* made) : made_(made), ready_(true) {}
  // Opened already, and held from now on.
  explicit OutputDir(DIRECTORY opened) : owned_(std::move(opened)), made_(&*owned_), ready_(true) {}
  OutputDir(const OutputDir&) = delete;
  OutputDir& operator=(const OutputDir&) = delete;

  // Makes the directory name below parent, once parent is ready; none when parent was not made.
  void make(const OutputDir& parent, const std::string& name) noexcept;
  // The directory once it is ready; none when it could not be made or its parent was not.
  const DIRECTORY* wait() const {
    ready_.wait(false, std::memory_order_acquire);
    return made_;
  }
  // Whether it is known not to have been made.
  bool unmade() const { return ready_.load(std::memory_order_acquire) && made_ == nullptr; }
  // Why it could not be made; 0 when its parent was not made (the frame was the parent's).
  int error() const { return err_; }
  // Its path in the packfile, for messages (empty for the top and for one opened already).
  const std::string& shown() const { return shown_; }

 private:
  const std::string shown_;
  std::optional<DIRECTORY> owned_;
  const DIRECTORY* made_ = nullptr;
  int err_ = 0;
  std::atomic<bool> ready_{false};
};
using Output = std::shared_ptr<const OutputDir>;

// Which entry of one directory owns a name on the disk: the first with it, when the name is
// one (valid_name). A destroyed file is never written, so it takes no name from a file the user
// named so.
class NameClaims {
 public:
  enum class Claim {
    owns,       // the entry is written under the name
    invalid,    // the name is no name of one entry
    taken,      // an entry before it owns the name
    unwritten,  // a destroyed file: never written, owning nothing
  };
  Claim claim(const HUFF_ENTRY& node, const std::string& name);

 private:
  std::set<std::string> seen_;
};

// The file and directory steps of an extraction. A file's job makes and finishes it on any
// thread; the lists are kept by the calling thread alone.
class DiskWriter {
 public:
  explicit DiskWriter(const AttributePolicy& policy) : policy_(policy) {}

  // A new file name in dir, for writing: its descriptor, -1 on failure (errno tells why).
  static int create_file(const DIRECTORY& dir, const std::string& name) { return dir.create_file(name); }
  // The finish of the file fd: when it was written whole (wrote), it is given attributes (when
  // recorded; attributes_err: why one could not be set, clamped: the time the file system kept
  // instead of the recorded one); then it is closed. False when it could not be closed (errno
  // tells why).
  bool finish_file(int fd, bool wrote, const Attributes* attributes, int& attributes_err,
                   std::optional<std::int64_t>& clamped) const;

  // The FIFO or device name in dir, just made, given attributes. False when one could not be
  // set (errno tells why).
  bool finish_node(const DIRECTORY& dir, const std::string& name, const Attributes& attributes) const {
    return apply_attributes({dir.fd(), nullptr, &name}, attributes, policy_);
  }

  // The symbolic link name to target in output, made by make_links (path: for messages).
  void link_later(Output output, const std::string& name, const std::string& target, const Attributes* attributes,
                  std::string path);
  // Makes every link asked for, in the order asked, each given its recorded time; a frame for
  // each that cannot be made, a line for each whose time the file system clamped.
  void make_links();

  // The directory output, given attributes by finish_directory or finish_directories (path: for
  // messages); its number for finish_directory. Each directory is asked for before those below it.
  std::size_t directory_later(Output output, const Attributes& attributes, std::string path);
  // What gives a directory its attributes once everything in it is made, on any thread (a
  // worker's job), and lets go of it: a tree of many directories does not hold each one open to
  // its end. What there is to say of it waits for finish_directories, which says it in its place.
  class DirectoryFinish {
   public:
    void run() const;

   private:
    friend class DiskWriter;
    struct Outcome {
      int err = 0;                          // why its attributes could not be set
      std::optional<std::int64_t> clamped;  // the time the file system kept instead of the recorded one
    };
    const DiskWriter* writer_ = nullptr;
    Output output_;
    const Attributes* attributes_ = nullptr;
    Outcome* outcome_ = nullptr;  // its directory's in the list, which stays where it is
  };
  // The finish of the directory numbered which, taken from the list (once).
  DirectoryFinish take_directory(std::size_t which);
  // The directory numbered which given its attributes now, on the calling thread.
  void finish_directory(std::size_t which) { take_directory(which).run(); }
  // Deepest first: every directory was asked for before those below it, so backwards each one
  // comes after everything in it (a read-only directory still got its contents). A frame for
  // each that cannot be given its attributes, a line for each whose time was clamped; those
  // finished before are only said.
  void finish_directories();

  // A link moved into the tree below top: dirs lead from top to its directory, path names it
  // in the packfile (as the walk's frames do).
  void link_moved_in(std::vector<std::string> dirs, const std::string& name, const std::string& target,
                     std::string path);
  // Every link moved in, resolved on the disk below top: one that leads out of it (or loops) is
  // removed, with the frame of a refused link. Before any directory is finished, so that each
  // can still be gone into.
  void check_links_moved_in(const DIRECTORY& top) const;

 private:
  const AttributePolicy policy_;
  struct PendingLink {
    Output output;
    const std::string* name;
    const std::string* target;
    const Attributes* attributes;
    std::string path;
  };
  struct PendingDirectory {
    Output output;  // none once taken
    const Attributes* attributes;
    std::string path;
    bool taken = false;
    DirectoryFinish::Outcome outcome;  // written by its finish, read once every finish has run
  };
  struct MovedLink {
    std::vector<std::string> dirs;
    const std::string* name;
    const std::string* target;
    std::string path;
  };
  std::vector<PendingLink> links_;
  // A deque: what a finish running on a worker writes into is never moved by what is added.
  std::deque<PendingDirectory> directories_;
  std::vector<MovedLink> moved_links_;
};

}  // namespace vorc
