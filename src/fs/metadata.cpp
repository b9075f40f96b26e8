#include "fs/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vorc {

std::optional<std::string> read_link_at(int dirfd, const std::string& name, std::size_t max) {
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

std::optional<std::int64_t> differs(const struct stat& st, std::int64_t seconds) {
  const std::int64_t kept = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  if (kept >= seconds - 2 && kept <= seconds + 2) return std::nullopt;
  return kept;
}

}  // namespace

std::optional<std::int64_t> time_not_kept(int fd, std::int64_t seconds) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return differs(st, seconds);
}

std::optional<std::int64_t> time_not_kept_at(int dirfd, const std::string& name, std::int64_t seconds) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return differs(st, seconds);
}

}  // namespace vorc
