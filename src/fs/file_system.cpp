#include "fs/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "fs/path.h"
#include "support/channels.h"

namespace vorc {
namespace {

// Removes the entry name of the directory dirfd, and what is below it, without following links.
bool remove_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  }
  bool ok = true;
  for (const auto& child : names) {
    if (!remove_at(::dirfd(dir), child.c_str())) {
      ok = false;
      break;
    }
  }
  ::closedir(dir);
  return ok && ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

std::string random_tag() {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string tag;
  for (int i = 0; i < 8; ++i) tag.push_back(digits[rng() % (sizeof(digits) - 1)]);
  return tag;
}

}  // namespace

std::string FILE_SYSTEM::working_directory() {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      write_out("Error Root 1\n");
      end_process(1);
    }
    buffer.resize(buffer.size() * 2);
  }
  return reduce_path(buffer.data());
}

std::string FILE_SYSTEM::resolve(std::string_view path) { return resolve_path(path, working_directory()); }

std::optional<ENTRY> FILE_SYSTEM::get_entry(const std::string& path) {
  ENTRY entry{path, {}};
  if (::lstat(path.c_str(), &entry.status) != 0) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::string>> FILE_SYSTEM::list(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    errno = err;
    return std::nullopt;
  }
  return names;
}

bool FILE_SYSTEM::remove_tree(const std::string& path) { return remove_at(AT_FDCWD, path.c_str()); }

std::optional<std::string> FILE_SYSTEM::make_temp_directory_beside(const std::string& target) {
  std::string pattern = parent_path(target) + "/." + base_name(target) + ".vorcastrine-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern;
}

std::optional<std::pair<int, std::string>> FILE_SYSTEM::make_temp_file_beside(const std::string& target) {
  std::string pattern = parent_path(target) + "/." + base_name(target) + ".vorcastrine-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::nullopt;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return std::make_pair(fd, pattern);
}

std::string FILE_SYSTEM::unused_name_beside(const std::string& target, std::string_view tag) {
  for (;;) {
    std::string name =
        parent_path(target) + "/." + base_name(target) + ".vorcastrine-" + std::string(tag) + "-" + random_tag();
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
  }
}

std::string FILE_SYSTEM::real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

std::optional<FileId> FILE_SYSTEM::identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

int FILE_SYSTEM::open_for_update(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

DIRECTORY& DIRECTORY::operator=(DIRECTORY&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DIRECTORY::~DIRECTORY() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<DIRECTORY> DIRECTORY::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return DIRECTORY(fd);
}

std::optional<DIRECTORY> DIRECTORY::make_directory(const std::string& name) const {
  if (::mkdirat(fd_, name.c_str(), 0700) != 0) return std::nullopt;
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EMFILE) {
    // Deep trees hold one descriptor per level: raise the soft limit once and try again.
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
      fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd < 0) return std::nullopt;
  return DIRECTORY(fd);
}

int DIRECTORY::create_file(const std::string& name) const {
  return ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

void DIRECTORY::remove_file(const std::string& name) const { ::unlinkat(fd_, name.c_str(), 0); }

}  // namespace vorc
