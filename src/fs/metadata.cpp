#include "fs/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vorc {
namespace {

timespec time_of(std::int64_t seconds, std::uint32_t nanoseconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(nanoseconds);
  return t;
}

}  // namespace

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

bool set_mode_and_time(int fd, mode_t mode, std::int64_t seconds, std::uint32_t nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, time_of(seconds, nanoseconds)};
  const bool moded = ::fchmod(fd, mode) == 0;
  const int err = errno;
  const bool timed = ::futimens(fd, times) == 0;
  if (!moded) errno = err;
  return moded && timed;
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

bool make_link_at(int dirfd, const std::string& name, const std::string& target, std::int64_t seconds,
                  std::uint32_t nanoseconds, bool with_time) {
  if (::symlinkat(target.c_str(), dirfd, name.c_str()) != 0) return false;
  if (with_time) {
    const timespec times[2] = {{0, UTIME_OMIT}, time_of(seconds, nanoseconds)};
    ::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return true;
}

}  // namespace vorc
