#include "fs/output_place.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fs/file_system.h"
#include "fs/path.h"

namespace vorc {

OutputPlace output_place(const std::string& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return {OutputPlace::Kind::nothing, path};
  if (S_ISDIR(own.st_mode)) return {OutputPlace::Kind::directory, path};
  struct stat st {};
  if (S_ISLNK(own.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {OutputPlace::Kind::link_to_directory, FILE_SYSTEM::real_path(path)};
  }
  return {OutputPlace::Kind::not_directory, path};
}

bool is_mount_point(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // An older kernel: a mount's root lies on another device than its parent.
  struct stat self {
  }, parent{};
  if (::lstat(path.c_str(), &self) != 0 || ::stat(parent_path(path).c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || (self.st_ino == parent.st_ino && self.st_dev == parent.st_dev);
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return reduce_path(home);
  const passwd* user = ::getpwuid(::getuid());
  if (user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/') return reduce_path(user->pw_dir);
  return "";
}

}  // namespace vorc
