// The transactions' steps. A commit forces the packfile to disk before the rename, so that a
// crash never leaves a target that names a file whose data are not all there. The tree swap
// prefers renameat2's exchange, which has no moment without a tree at the target; the
// fallback through a name aside has one, and puts the old tree back when the new one fails.
#include "fs/transactions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fs/path.h"

namespace vorc {

// ---- SourceFile ---------------------------------------------------------------------------

SourceFile::Opened SourceFile::open(const std::string& path, const SourcePlace& place, std::uint64_t expected_size) {
  SourceFileOpened opened = open_source_file(path, place);
  if (opened.changed) return {SourceFile(), SourceProblem::changed, 0};
  if (opened.not_regular) return {SourceFile(), SourceProblem::not_regular, 0};
  if (opened.fd.get() < 0) return {SourceFile(), SourceProblem::unreadable, opened.err};
  if (static_cast<std::uint64_t>(opened.status.st_size) != expected_size)
    return {SourceFile(), SourceProblem::changed, 0};
  return {SourceFile(opened.fd.release()), SourceProblem::none, 0};
}

bool SourceFile::has_byte_at(std::uint64_t offset) const {
  std::uint8_t extra;
  return ::pread(fd_.get(), &extra, 1, static_cast<off_t>(offset)) > 0;
}

// ---- the place of a target ----------------------------------------------------------------

namespace {

// The directory target lies in, opened through the path as the user named it.
std::optional<DIRECTORY> open_place(const std::string& target) {
  return DIRECTORY::open_following(parent_path(target));
}

}  // namespace

// ---- PendingFile --------------------------------------------------------------------------

PendingFile::PendingFile(DIRECTORY place, int fd, std::string name, std::string target)
    : place_(std::move(place)), fd_(fd), name_(std::move(name)), target_(std::move(target)) {
  cleanup_ = add_cleanup([dir = place_.fd(), temp = name_] { ::unlinkat(dir, temp.c_str(), 0); });
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : place_(std::move(other.place_)),
      fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      cleanup_(std::exchange(other.cleanup_, 0)) {}

PendingFile::~PendingFile() {
  fd_ = OwnedFd();  // closed before the file is removed
  if (cleanup_ != 0) place_.remove_file(name_);
  forget();
}

void PendingFile::forget() {
  if (cleanup_ != 0) remove_cleanup(cleanup_);
  cleanup_ = 0;
}

std::optional<PendingFile> PendingFile::create_beside(const std::string& target) {
  std::optional<DIRECTORY> place = open_place(target);
  if (!place) return std::nullopt;
  const std::string target_name = base_name(target);
  int fd = -1;
  std::optional<std::string> name = place->make_temp_file(target_name, &fd);
  if (!name) return std::nullopt;
  return PendingFile(std::move(*place), fd, std::move(*name), target_name);
}

std::optional<FileId> PendingFile::identity() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> PendingFile::place_identity() const {
  struct stat st {};
  if (::fstat(place_.fd(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

CommitResult PendingFile::commit(std::uint64_t length) {
  // Data of a file left out after it was written may lie past the header's end: cut them.
  const bool finished = ::ftruncate(fd_.get(), static_cast<off_t>(length)) == 0 && ::fsync(fd_.get()) == 0;
  const int finish_err = errno;
  const bool closed = ::close(fd_.release()) == 0;
  if (!finished || !closed) return {CommitResult::Failed::finishing, finished ? errno : finish_err};
  if (!place_.rename(name_, target_)) return {CommitResult::Failed::renaming, errno};
  forget();
  // The new name reaches the disk with its directory. The packfile stands under it whatever
  // this says, so a directory that cannot be synced (some file systems refuse) is no failure.
  ::fsync(place_.fd());
  return {};
}

// ---- PendingTree --------------------------------------------------------------------------

PendingTree::PendingTree(DIRECTORY place, std::string name, std::string target, std::string shown_place)
    : place_(std::move(place)),
      name_(std::move(name)),
      target_(std::move(target)),
      shown_place_(std::move(shown_place)) {
  cleanup_ = add_cleanup([dir = place_.fd(), temp = name_] { DIRECTORY::remove_tree_at(dir, temp); });
}

PendingTree::PendingTree(PendingTree&& other) noexcept
    : place_(std::move(other.place_)),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      shown_place_(std::move(other.shown_place_)),
      cleanup_(std::exchange(other.cleanup_, 0)) {}

PendingTree::~PendingTree() {
  if (cleanup_ != 0) place_.remove_tree(name_);
  forget();
}

void PendingTree::forget() {
  if (cleanup_ != 0) remove_cleanup(cleanup_);
  cleanup_ = 0;
}

std::optional<PendingTree> PendingTree::create_beside(const std::string& target, const std::string& shown) {
  std::optional<DIRECTORY> place = open_place(target);
  if (!place) return std::nullopt;
  const std::string target_name = base_name(target);
  std::optional<std::string> name = place->make_temp_directory(target_name);
  if (!name) return std::nullopt;
  // The place as the user named it: what shown holds before its last name.
  std::string shown_place = shown;
  while (shown_place.size() > 1 && shown_place.back() == '/') shown_place.pop_back();
  const std::size_t slash = shown_place.rfind('/');
  shown_place = slash == std::string::npos ? std::string() : shown_place.substr(0, slash + 1);
  return PendingTree(std::move(*place), std::move(*name), target_name, std::move(shown_place));
}

std::optional<PendingTree> PendingTree::create_within(const std::string& dir) {
  std::optional<DIRECTORY> place = DIRECTORY::open_following(dir);
  if (!place) return std::nullopt;
  const std::string stem = base_name(dir);
  std::optional<std::string> name = place->make_temp_directory(stem.empty() ? "extract" : stem);
  if (!name) return std::nullopt;
  return PendingTree(std::move(*place), std::move(*name), "", "");
}

std::string PendingTree::shown(const std::string& name) const { return shown_place_ + name; }

std::optional<DIRECTORY> PendingTree::open() const { return place_.open_directory(name_); }

bool PendingTree::target_exists() const { return place_.has(target_); }

bool PendingTree::empty() const {
  const std::optional<DIRECTORY> tree = open();
  if (!tree) return false;
  const int fd = ::openat(tree->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  bool none = true;
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      none = false;
      break;
    }
  }
  ::closedir(dir);
  return none;
}

TreeSwap PendingTree::commit() {
  TreeSwap swap;
  if (!place_.has(target_)) {
    if (!place_.rename(name_, target_)) return {TreeSwap::Outcome::not_placed, errno, ""};
  } else if (place_.rename(name_, target_, DIRECTORY::Rename::exchange)) {
    // The old tree is now at the temporary name.
    if (!place_.remove_tree(name_)) swap = {TreeSwap::Outcome::old_left, 0, shown(name_)};
  } else {
    // A file system without the exchange: move the old tree aside first.
    const std::string aside = place_.unused_hidden_name(target_, "old");
    if (!place_.rename(target_, aside)) return {TreeSwap::Outcome::old_not_moved, errno, ""};
    if (!place_.rename(name_, target_)) {
      const int err = errno;
      place_.rename(aside, target_);
      return {TreeSwap::Outcome::not_placed, err, ""};
    }
    if (!place_.remove_tree(aside)) swap = {TreeSwap::Outcome::old_left, 0, shown(aside)};
  }
  forget();
  return swap;
}

TreeAside PendingTree::set_aside() {
  TreeAside aside;
  if (!empty()) {
    const std::string stem = target_.substr(0, place_.name_max() - std::min<std::size_t>(place_.name_max(), 12));
    for (int n = 1; n < 1000 && !aside.kept; ++n) {
      std::string name = stem;
      name.append(".partial");
      if (n > 1) name.append(1, '-').append(std::to_string(n));
      if (place_.rename(name_, name, DIRECTORY::Rename::no_replace)) {
        aside = {true, shown(name), 0};
      } else if (errno != EEXIST && errno != ENOTEMPTY) {
        aside.err = errno;
        break;
      }
    }
  }
  if (aside.kept) {
    forget();
  } else {
    place_.remove_tree(name_);
    forget();
  }
  return aside;
}

}  // namespace vorc
