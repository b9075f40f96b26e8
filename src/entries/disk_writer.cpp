/*
 * Carries out the disk side of an extraction in two phases: files are finished at once through
 * their descriptors, while symbolic links and directory attributes are queued and applied later.
 * Directories are published through an atomic flag, so a thread that needs one blocks in wait()
 * until make() has succeeded or failed. The queues hold pointers to names, targets and attributes,
 * so what these point to must outlive the calls that drain them. Links moved in are checked before
 * directories are finished, since the check may have to open directories and remove entries in
 * them.
 */
#include "entries/disk_writer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "entries/walk.h"
#include "fs/beneath.h"
#include "fs/metadata.h"
#include "packfile/link_check.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {

void OutputDir::make(const OutputDir& parent, const std::string& name) noexcept {
  if (const DIRECTORY* above = parent.wait()) {
    owned_ = above->make_directory(name);
    if (owned_) {
      made_ = &*owned_;
    } else {
      // Kept here because errno belongs to the thread that ran make(), while error() may be asked
      // from another.
      err_ = errno;
    }
  }
  // Stored last and on failure too: the release makes made_ and err_ visible to whoever wait()
  // lets through, and without it a waiter below a failed directory would block forever.
  ready_.store(true, std::memory_order_release);
  ready_.notify_all();
}

NameClaims::Claim NameClaims::claim(const HUFF_ENTRY& node, const std::string& name) {
  if (!valid_name(name)) return Claim::invalid;
  // Tested before the insert, so a later live file of the same name still gets Claim::owns.
  if (node.as_file() != nullptr && reads_destroyed(node)) return Claim::unwritten;
  return seen_.insert(name).second ? Claim::owns : Claim::taken;
}

bool DiskWriter::finish_file(int fd, bool wrote, const Attributes* attributes, int& attributes_err,
                             std::optional<std::int64_t>& clamped) const {
  if (wrote && attributes != nullptr) {
    // A file is created with 0666 under the process's umask, the policy's whenever attributes
    // were read.
    const int created = static_cast<int>(0666 & ~policy_.umask_bits);
    if (!apply_attributes({.fd = fd, .mode_now = created}, *attributes, policy_)) {
      attributes_err = errno;
    } else {
      clamped = time_not_kept(fd, attributes->mtime_seconds);
    }
  }
  // Closes even after a failed write; an attribute failure shows only in attributes_err, not in
  // the result.
  return ::close(fd) == 0;
}

void DiskWriter::link_later(Output output, const std::string& name, const std::string& target,
                            const Attributes* attributes, std::string path) {
  links_.push_back({std::move(output), &name, &target, attributes, std::move(path)});
}

void DiskWriter::make_links() {
  for (const PendingLink& link : links_) {
    const DIRECTORY* dir = link.output->wait();
    if (dir == nullptr) continue;
    if (!make_link_at(dir->fd(), *link.name, *link.target)) {
      error_frame(with_reason("Can't make symbolic link", link.path, errno));
      continue;
    }
    // A time that cannot be set is let be; one the file system clamped is named.
    if (link.attributes == nullptr) continue;
    apply_attributes({dir->fd(), link.name}, *link.attributes, policy_);
    const std::int64_t recorded = link.attributes->mtime_seconds;
    if (const auto kept = time_not_kept_at(dir->fd(), *link.name, recorded)) time_clamped(link.path, recorded, *kept);
  }
}

std::size_t DiskWriter::directory_later(Output output, const Attributes& attributes, std::string path) {
  directories_.push_back({std::move(output), &attributes, std::move(path), false, {}});
  return directories_.size() - 1;
}

DiskWriter::DirectoryFinish DiskWriter::take_directory(std::size_t which) {
  PendingDirectory& pending = directories_.at(which);
  DirectoryFinish finish;
  finish.writer_ = this;
  // Moving the handle out leaves the list without a reference, so the directory can be released
  // once the finish and other holders let go.
  finish.output_ = std::move(pending.output);
  finish.attributes_ = pending.attributes;
  finish.outcome_ = &pending.outcome;
  pending.taken = true;
  return finish;
}

void DiskWriter::DirectoryFinish::run() const {
  const DIRECTORY* dir = output_ != nullptr ? output_->wait() : nullptr;
  if (dir == nullptr) return;
  if (!apply_attributes({dir->fd()}, *attributes_, writer_->policy_)) {
    outcome_->err = errno;
  } else {
    outcome_->clamped = time_not_kept(dir->fd(), attributes_->mtime_seconds);
  }
}

void DiskWriter::finish_directories() {
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
    // Turns the reverse position into an index: with three directories, the first pass gives 3 - 0
    // - 1 = 2, the last one added.
    if (!it->taken) take_directory(static_cast<std::size_t>(directories_.rend() - it - 1)).run();
    if (it->outcome.err != 0) {
      error_frame(with_reason("Can't set mode or time", it->path, it->outcome.err));
    } else if (it->outcome.clamped) {
      time_clamped(it->path, it->attributes->mtime_seconds, *it->outcome.clamped);
    }
  }
}

void DiskWriter::link_moved_in(std::vector<std::string> dirs, const std::string& name, const std::string& target,
                               std::string path) {
  moved_links_.push_back({std::move(dirs), &name, &target, std::move(path)});
}

void DiskWriter::check_links_moved_in(const DIRECTORY& top) const {
  for (const MovedLink& link : moved_links_) {
    const Beneath where = resolve_beneath(top, link.dirs, *link.target);
    if (where == Beneath::inside) continue;
    // Reopening top as "." gives an owned handle that the loop can replace at each step down;
    // after a failed open it stays empty and nothing is removed.
    std::optional<DIRECTORY> dir = top.open_directory(".");
    for (const std::string& name : link.dirs) {
      if (dir) dir = dir->open_directory(name);
    }
    if (dir) remove_link_at(dir->fd(), *link.name);
    error_frame("Symbolic link not made: " + shown_on_err(link.path) + " -> " + shown_on_err(*link.target) + ": " +
                link_problem_text(where == Beneath::escapes ? LinkProblem::escapes : LinkProblem::too_many_links));
  }
}

}  // namespace vorc
