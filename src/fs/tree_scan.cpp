// The read-ahead of the source tree. Directories wait in a stack, so the helpers go down into
// the first subdirectory first, about the order the walk asks for them in; each scanned
// directory's subdirectories are put on it, its first at the top. A directory the walk asks for
// before a helper took it is scanned by the walk itself, and taken off the stack.
#include "fs/tree_scan.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "fs/file_system.h"
#include "fs/source_open.h"
#include "support/threads.h"

namespace vorc {

bool scan_goes_into(const ScannedEntry& entry, std::size_t max_name, int depth, int max_depth) {
  return entry.status_err == 0 && S_ISDIR(entry.status.st_mode) && entry.name.size() <= max_name && depth <= max_depth;
}

TreeScan::TreeScan(const std::string& root, unsigned helpers, std::size_t max_name, int max_depth,
                   const PatternSet* excluded)
    : root_length_(root.size()),
      max_name_(max_name),
      max_depth_(max_depth),
      root_(root),
      excluded_(excluded != nullptr && !excluded->empty() ? excluded : nullptr),
      root_fd_(open_input_directory(root)),
      threads_([this] { ask_stop(); }) {
  if (helpers == 0) return;
  states_.emplace(root, Slot{});
  queue_.push_back({root, 0, std::nullopt});
  threads_.start(helpers, [this](unsigned) { serve(); });
}

void TreeScan::ask_stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
}

ScannedDirectory TreeScan::scan(const std::string& path, const std::optional<FileId>& expected) const {
  ScannedDirectory dir;
  const SourceOpened opened = open_source_directory(path, root_length_, expected, root_fd_.get());
  if (opened.changed) {
    dir.changed = true;
    return dir;
  }
  auto names = opened.err == 0 ? list_open_directory(opened.fd.get()) : std::nullopt;
  if (!names) {
    dir.list_err = opened.err != 0 ? opened.err : errno;
    return dir;
  }
  const int fd = opened.fd.get();
  dir.entries.reserve(names->size());
  for (std::string& name : *names) {
    ScannedEntry& entry = dir.entries.emplace_back();
    entry.name = std::move(name);
    if (::fstatat(fd, entry.name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.status_err = errno;
    } else if (S_ISLNK(entry.status.st_mode) && ::fstatat(fd, entry.name.c_str(), &entry.target, 0) != 0) {
      entry.target_err = errno;
    }
  }
  return dir;
}

void TreeScan::queue_below(const std::string& path, int depth, const ScannedDirectory& dir) {
  for (auto it = dir.entries.rbegin(); it != dir.entries.rend(); ++it) {
    if (!scan_goes_into(*it, max_name_, depth + 1, max_depth_)) continue;
    std::string child = path + "/" + it->name;
    if (excluded_ != nullptr && excluded_->matches(std::string_view(child).substr(root_.size() + 1), true)) continue;
    if (!states_.emplace(child, Slot{}).second) continue;  // met already: scanned once
    queue_.push_back({std::move(child), depth + 1, FileId{it->status.st_dev, it->status.st_ino}});
  }
}

void TreeScan::serve() {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      const Pending next = std::move(queue_.back());
      queue_.pop_back();
      Slot& slot = states_.at(next.path);
      if (slot.state != Slot::queued) continue;  // the walk took it meanwhile
      slot.state = Slot::scanning;
      lock.unlock();
      auto scanned = std::make_unique<ScannedDirectory>(scan(next.path, next.expected));
      lock.lock();
      const std::size_t before = queue_.size();
      queue_below(next.path, next.depth, *scanned);
      Slot& done = states_.at(next.path);  // the map may have grown: found again
      done.state = Slot::scanned;
      done.result = std::move(scanned);
      scanned_.notify_all();
      if (queue_.size() > before + 1) work_ready_.notify_all();
      if (queue_.size() == before + 1) work_ready_.notify_one();
    }
  } catch (...) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
    stopping_ = true;
    scanned_.notify_all();
  }
}

ScannedDirectory TreeScan::take(const std::string& path, int depth, const std::optional<FileId>& expected) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (failure_) std::rethrow_exception(failure_);
    const auto it = states_.find(path);
    if (it == states_.end() || it->second.state == Slot::queued || it->second.state == Slot::taken || stopping_) {
      // Not found by a helper, or not taken by one yet: scanned here.
      if (it != states_.end()) it->second.state = Slot::taken;
      lock.unlock();
      ScannedDirectory scanned = scan(path, expected);
      lock.lock();
      if (!stopping_) {
        const std::size_t before = queue_.size();
        queue_below(path, depth, scanned);
        if (queue_.size() > before) work_ready_.notify_all();
      }
      return scanned;
    }
    if (it->second.state == Slot::scanned) {
      ScannedDirectory scanned = std::move(*it->second.result);
      it->second.state = Slot::taken;
      it->second.result.reset();
      return scanned;
    }
    // A helper is scanning it.
    if (!scanned_.wait_for(lock, std::chrono::milliseconds(50),
                           [&] { return failure_ || states_.at(path).state != Slot::scanning; })) {
      lock.unlock();
      check_interrupt();
      lock.lock();
    }
  }
}

}  // namespace vorc
