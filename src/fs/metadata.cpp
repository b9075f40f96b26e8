#include "fs/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vorc {

std::optional<std::string> read_link_at(int dirfd, const std::string& name, std::size_t max) {
  // readlinkat cuts a long target silently, so the spare byte tells a target of exactly max bytes
  // from a longer one.
  std::vector<char> buffer(max + 1);
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::nullopt;
  if (static_cast<std::size_t>(n) > max) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool is_directory_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool make_link_at(int dirfd, const std::string& name, const std::string& target) {
  return ::symlinkat(target.c_str(), dirfd, name.c_str()) == 0;
}

bool make_node_at(int dirfd, const std::string& name, char kind, std::uint32_t major, std::uint32_t minor) {
  const mode_t type = kind == 'c' ? S_IFCHR : kind == 'b' ? S_IFBLK : S_IFIFO;
  return ::mknodat(dirfd, name.c_str(), type | 0600, type == S_IFIFO ? 0 : ::makedev(major, minor)) == 0;
}

std::uint64_t hole_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  std::uint64_t data = 0;
  bool seen = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  for (off_t at = 0; seen && at < st.st_size;) {
    const off_t begin = ::lseek(fd, at, SEEK_DATA);
    if (begin < 0) {
      seen = errno == ENXIO;  // no data past at: the rest is a hole
      break;
    }
    const off_t end = ::lseek(fd, begin, SEEK_HOLE);
    if (end < 0) {
      seen = false;
      break;
    }
    data += static_cast<std::uint64_t>(end - begin);
    at = end;
  }
  ::close(fd);
  return seen ? static_cast<std::uint64_t>(st.st_size) - std::min<std::uint64_t>(data, st.st_size) : 0;
}

void remove_link_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    ::unlinkat(dirfd, name.c_str(), 0);
  }
}

std::optional<FileId> identity_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

namespace {

// From 1980-01-02 to 2037-12-31 every file system keeps a time to within two seconds: ext4 with
// small inodes holds 1901 to 2038, FAT (its local time shifted by a day at most) 1980 to 2107.
// A time in that span is not read back.
bool kept_everywhere(std::int64_t seconds) { return seconds >= 315619200 && seconds < 2145916800; }

std::optional<std::int64_t> differs(const struct stat& st, std::int64_t seconds) {
  const std::int64_t kept = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  if (kept >= seconds - 2 && kept <= seconds + 2) return std::nullopt;
  return kept;
}

}  // namespace

std::optional<std::int64_t> time_not_kept(int fd, std::int64_t seconds) {
  if (kept_everywhere(seconds)) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return differs(st, seconds);
}

std::optional<std::int64_t> time_not_kept_at(int dirfd, const std::string& name, std::int64_t seconds) {
  if (kept_everywhere(seconds)) return std::nullopt;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return differs(st, seconds);
}

}  // namespace vorc
