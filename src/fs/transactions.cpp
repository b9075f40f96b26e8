// The transactions' steps. A commit forces the packfile to disk before the rename, so that a
// crash never leaves a target that names a file whose data are not all there. The tree swap
// prefers renameat2's exchange, which has no moment without a tree at the target; the
// fallback through a name aside has one, and puts the old tree back when the new one fails.
#include "fs/transactions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vorc {

// ---- SourceFile ---------------------------------------------------------------------------

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

SourceFile::Opened SourceFile::open(const std::string& path, std::uint64_t expected_size) {
  // O_NONBLOCK: a FIFO put at the path since the tree was built must not hang the run; the
  // check on the descriptor then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {SourceFile(), SourceProblem::unreadable, errno};
  SourceFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {SourceFile(), SourceProblem::not_regular, 0};
  if (static_cast<std::uint64_t>(st.st_size) != expected_size) return {SourceFile(), SourceProblem::changed, 0};
  return {std::move(file), SourceProblem::none, 0};
}

bool SourceFile::has_byte_at(std::uint64_t offset) const {
  std::uint8_t extra;
  return ::pread(fd_, &extra, 1, static_cast<off_t>(offset)) > 0;
}

// ---- PendingFile --------------------------------------------------------------------------

PendingFile::PendingFile(int fd, std::string path, std::string target)
    : fd_(fd), path_(std::move(path)), target_(std::move(target)) {
  cleanup_ = add_cleanup([temp = path_] { ::unlink(temp.c_str()); });
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      cleanup_(std::exchange(other.cleanup_, 0)) {}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (cleanup_ != 0) ::unlink(path_.c_str());
  forget();
}

void PendingFile::forget() {
  if (cleanup_ != 0) remove_cleanup(cleanup_);
  cleanup_ = 0;
}

std::optional<PendingFile> PendingFile::create_beside(const std::string& target) {
  const auto made = FILE_SYSTEM::make_temp_file_beside(target);
  if (!made) return std::nullopt;
  return PendingFile(made->first, made->second, target);
}

std::optional<FileId> PendingFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

CommitResult PendingFile::commit(std::uint64_t length) {
  // Data of a file left out after it was written may lie past the header's end: cut them.
  const bool finished = ::ftruncate(fd_, static_cast<off_t>(length)) == 0 && ::fsync(fd_) == 0;
  const int finish_err = errno;
  const bool closed = ::close(std::exchange(fd_, -1)) == 0;
  if (!finished || !closed) return {CommitResult::Failed::finishing, finished ? errno : finish_err};
  if (::rename(path_.c_str(), target_.c_str()) != 0) return {CommitResult::Failed::renaming, errno};
  forget();
  return {};
}

// ---- PendingTree --------------------------------------------------------------------------

PendingTree::PendingTree(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {
  cleanup_ = add_cleanup([temp = path_] { FILE_SYSTEM::remove_tree(temp); });
}

PendingTree::PendingTree(PendingTree&& other) noexcept
    : path_(std::move(other.path_)), target_(std::move(other.target_)), cleanup_(std::exchange(other.cleanup_, 0)) {}

PendingTree::~PendingTree() {
  if (cleanup_ != 0) FILE_SYSTEM::remove_tree(path_);
  forget();
}

void PendingTree::forget() {
  if (cleanup_ != 0) remove_cleanup(cleanup_);
  cleanup_ = 0;
}

std::optional<PendingTree> PendingTree::create_beside(const std::string& target) {
  auto made = FILE_SYSTEM::make_temp_directory_beside(target);
  if (!made) return std::nullopt;
  return PendingTree(std::move(*made), target);
}

std::optional<DIRECTORY> PendingTree::open() const { return DIRECTORY::open(path_); }

TreeSwap PendingTree::commit() {
  TreeSwap swap;
  if (!FILE_SYSTEM::get_entry(target_)) {
    if (::rename(path_.c_str(), target_.c_str()) != 0) return {TreeSwap::Outcome::not_placed, errno, ""};
  } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    // The old tree is now at the temporary name.
    if (!FILE_SYSTEM::remove_tree(path_)) swap = {TreeSwap::Outcome::old_left, 0, path_};
  } else {
    // A file system without the exchange: move the old tree aside first.
    const std::string aside = FILE_SYSTEM::unused_name_beside(target_, "old");
    if (::rename(target_.c_str(), aside.c_str()) != 0) return {TreeSwap::Outcome::old_not_moved, errno, ""};
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      ::rename(aside.c_str(), target_.c_str());
      return {TreeSwap::Outcome::not_placed, err, ""};
    }
    if (!FILE_SYSTEM::remove_tree(aside)) swap = {TreeSwap::Outcome::old_left, 0, aside};
  }
  forget();
  return swap;
}

}  // namespace vorc
