// The input directory is opened by its path; each name below it with openat on the descriptor
// of the directory before it. A name on the way that is a link now fails with ELOOP or ENOTDIR:
// the entry is reported as changed, never read through the link.
#include "fs/source_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vorc {
namespace {

bool is_change(int err) { return err == ELOOP || err == ENOTDIR || err == EXDEV; }

// Opens the last name of path with last_flags, relative to the directories before it, none of
// them through a link: one name after another with openat.
int open_name_by_name(int root, const std::string& path, std::size_t root_length, int last_flags) {
  OwnedFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return -1;
  std::size_t at = root_length;
  for (;;) {
    while (at < path.size() && path[at] == '/') ++at;
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, end - at);
    std::size_t next = end;
    while (next < path.size() && path[next] == '/') ++next;
    if (next >= path.size()) return ::openat(dir.get(), name.c_str(), last_flags);
    OwnedFd below(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.get() < 0) return -1;
    dir = std::move(below);
    at = next;
  }
}

// The same in one call where the system has openat2: the whole path below root resolved with
// no link at all (RESOLVE_NO_SYMLINKS), or the directories before the last name so and the last
// name followed when last_flags follow it. ENOSYS (or EPERM, from a filter) when it cannot.
int open_resolving_no_link(int root, const std::string& below, int last_flags) {
  const auto open2 = [](int dir, const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
  };
  if ((last_flags & O_NOFOLLOW) != 0) return open2(root, below, last_flags);
  const std::size_t slash = below.rfind('/');
  if (slash == std::string::npos) return ::openat(root, below.c_str(), last_flags);
  OwnedFd dir(open2(root, below.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  return ::openat(dir.get(), below.c_str() + slash + 1, last_flags);
}

// Opens the last name of path with last_flags, relative to the input directory (the first
// root_length bytes) open at root, never through a link before it. -1 with errno set.
int open_below_at(int root, const std::string& path, std::size_t root_length, int last_flags) {
  const std::size_t from = path.find_first_not_of('/', root_length);
  if (from == std::string::npos) {
    errno = ENOENT;
    return -1;
  }
  const int fd = open_resolving_no_link(root, path.substr(from), last_flags);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  return open_name_by_name(root, path, root_length, last_flags);
}

// The same with the input directory opened as named.
int open_below(const std::string& path, std::size_t root_length, int last_flags) {
  const OwnedFd root = open_input_directory(path.substr(0, root_length));
  if (root.get() < 0) return -1;
  return open_below_at(root.get(), path, root_length, last_flags);
}

}  // namespace

OwnedFd open_input_directory(const std::string& path) {
  return OwnedFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

SourceOpened open_source_directory(const std::string& path, std::size_t root_length,
                                   const std::optional<FileId>& expected, int root) {
  SourceOpened opened;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const bool is_root = path.find_first_not_of('/', root_length) == std::string::npos;
  opened.fd = OwnedFd(is_root     ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : root >= 0 ? open_below_at(root, path, root_length, kFlags)
                                  : open_below(path, root_length, kFlags));
  if (opened.fd.get() < 0) {
    opened.err = errno;
    opened.changed = !is_root && is_change(opened.err);
    return opened;
  }
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0) {
    opened.err = errno;
  } else if (!S_ISDIR(st.st_mode) || (expected && FileId{st.st_dev, st.st_ino} != *expected)) {
    opened.changed = true;
  }
  if (opened.err != 0 || opened.changed) opened.fd = OwnedFd();
  return opened;
}

SourceFileOpened open_source_file(const std::string& path, const SourcePlace& place) {
  SourceFileOpened opened;
  // O_NONBLOCK: a FIFO put at the path since the tree was built must not hang the run; the
  // check on the descriptor then refuses it.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (place.known && !place.through_link ? O_NOFOLLOW : 0);
  opened.fd = OwnedFd(place.known ? open_below(path, place.root_length, flags) : ::open(path.c_str(), flags));
  if (opened.fd.get() < 0) {
    opened.err = errno;
    opened.changed = place.known && is_change(opened.err);
    return opened;
  }
  if (::fstat(opened.fd.get(), &opened.status) != 0 || !S_ISREG(opened.status.st_mode)) {
    opened.not_regular = true;
  } else if (place.known && FileId{opened.status.st_dev, opened.status.st_ino} != place.id) {
    opened.changed = true;
  }
  if (opened.not_regular || opened.changed) opened.fd = OwnedFd();
  return opened;
}

}  // namespace vorc
