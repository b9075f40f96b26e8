// A source tree read ahead of the walk that builds the packing model: helper threads list its
// directories and read the status of every entry, and the walk takes each directory's scan in
// its own order, so that what it reports (and the order it reports it in) is its own while the
// system calls run on several threads. The scan only reads; it decides nothing.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/file_system.h"
#include "fs/owned_fd.h"
#include "support/channels.h"
#include "support/pattern.h"
#include "support/threads.h"

namespace vorc {

// One name of a directory: its status (lstat) and, for a symbolic link, its target's (stat).
struct ScannedEntry {
  std::string name;
  int status_err = 0;  // the errno of lstat; 0 when status holds what it said
  struct stat status {};
  int target_err = 0;  // for a symbolic link, the errno of stat; 0 when target holds what it said
  struct stat target {};
  bool is_symlink() const { return status_err == 0 && S_ISLNK(status.st_mode); }
};

// A directory's names in the system's order, or why it could not be listed.
struct ScannedDirectory {
  int list_err = 0;      // the errno of the listing; 0 when entries hold it
  bool changed = false;  // a link, or another directory, stands where the scan saw this one
  std::vector<ScannedEntry> entries;
};

// Whether the walk goes down into an entry it has scanned, as far as the scan can tell: a real
// directory (not a link to one) with a name of at most max_name bytes, at a depth of at most
// max_depth. The walk may leave out more (its exclusions); it never goes into another.
bool scan_goes_into(const ScannedEntry& entry, std::size_t max_name, int depth, int max_depth);

class TreeScan {
 public:
  // Scans root and the directories below it that scan_goes_into names, on up to helpers
  // threads besides the calling one (0: each directory is scanned when it is taken); never one
  // that excluded matches (by its path below root), nor anything below it.
  TreeScan(const std::string& root, unsigned helpers, std::size_t max_name, int max_depth,
           const PatternSet* excluded = nullptr);
  TreeScan(const TreeScan&) = delete;
  TreeScan& operator=(const TreeScan&) = delete;
  // Stops the helpers (its last member); what they had not scanned is never scanned.
  ~TreeScan() = default;

  // The scan of the directory at path (root, or root's path and names below it joined by "/"),
  // at depth levels below root, waiting for a helper that is scanning it, scanning it here when
  // none has. A directory is taken once. Below root, each directory is opened relative to the
  // one above it, never through a link, and checked to be the one its parent's scan saw
  // (expected: its device and inode); otherwise its scan says it changed.
  ScannedDirectory take(const std::string& path, int depth, const std::optional<FileId>& expected = std::nullopt);

 private:
  struct Pending {
    std::string path;
    int depth;
    std::optional<FileId> expected;
  };
  // What became of a directory the scan found.
  struct Slot {
    enum State { queued, scanning, scanned, taken } state = queued;
    std::unique_ptr<ScannedDirectory> result;  // once scanned, until taken
  };
  ScannedDirectory scan(const std::string& path, const std::optional<FileId>& expected) const;
  void serve();
  void queue_below(const std::string& path, int depth, const ScannedDirectory& dir);
  void ask_stop();

  const std::size_t root_length_;
  const std::size_t max_name_;
  const int max_depth_;
  const std::string root_;
  const PatternSet* excluded_;
  // The input directory, opened once: each directory below it is opened relative to it.
  const OwnedFd root_fd_;
  std::mutex mutex_;
  std::condition_variable work_ready_, scanned_;
  std::vector<Pending> queue_;                    // to be scanned, the next one at the back
  std::unordered_map<std::string, Slot> states_;  // by path, every directory found
  std::exception_ptr failure_;                    // what a helper threw, thrown again by take
  bool stopping_ = false;
  WorkerThreads threads_;  // last: stopped before anything above is destroyed
};

}  // namespace vorc
