/*
 * Does the program's work on the disk: looking up and listing entries, opening, creating and
 * renaming files and directories, and removing whole trees. The FILE_SYSTEM functions start from a
 * path, the DIRECTORY ones from an open descriptor, so they keep working in the same directory
 * even if its path is renamed meanwhile. Both ways of removing a tree end in TreeRemoval.
 * Temporary names are built from the target's name and a random tag, and exclusive creation, not
 * the tag, decides whether a name was free.
 */
#include "fs/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

// Removal keeps at most kRemovalDescriptors directories open, however deep the tree: the
// levels nearest the one being emptied. A level whose descriptor was closed is opened again
// from the nearest open one above it, by name, never through ".." nor a symbolic link, and
// must still be the directory that was left (same device and inode); otherwise the removal
// stops there.
constexpr std::size_t kRemovalDescriptors = 16;

// One directory on the way down to the one being emptied. The device and inode identify it when it
// has to be opened again by name.
struct RemovalLevel {
  std::string name;  // in the level above
  int fd = -1;       // -1 while closed
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;  // still to be removed
};

// Removes a tree depth first, with levels_ as an explicit stack in place of recursion, so depth
// costs heap and not call stack. While the loop in remove runs, the last level is open: budget
// closes from the other end, and going up reopens the parent. Use an object for one removal, since
// a failed one leaves its levels for the destructor to close.
class TreeRemoval {
 public:
  explicit TreeRemoval(int base) : base_(base) {}
  TreeRemoval(const TreeRemoval&) = delete;
  TreeRemoval& operator=(const TreeRemoval&) = delete;
  ~TreeRemoval() {
    for (auto& level : levels_) close_level(level);
  }

  bool remove(const char* name) {
    struct stat st {};
    // A name that is already gone counts as removed, here and at each later step, so something
    // else deleting the same tree does not make the removal fail.
    if (::fstatat(base_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(base_, name, 0) == 0 || errno == ENOENT;
    if (!enter(name, st)) return false;
    while (!levels_.empty()) {
      RemovalLevel& top = levels_.back();
      if (top.names.empty()) {
        // The name is taken out before the level is popped, because top refers into levels_ and is
        // gone afterwards, while the parent still needs the name to remove the directory.
        std::string done = std::move(top.name);
        close_level(top);
        levels_.pop_back();
        const int parent = parent_fd();
        if (parent < 0) return false;
        if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
        continue;
      }
      // A string of its own, not a reference into the level: enter appends to levels_, which may
      // move the levels.
      const std::string child = std::move(top.names.back());
      top.names.pop_back();
      if (::fstatat(top.fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return false;
      }
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(top.fd, child.c_str(), 0) != 0 && errno != ENOENT) return false;
        continue;
      }
      if (!enter(child, st)) return false;
    }
    return true;
  }

 private:
  static void close_level(RemovalLevel& level) {
    if (level.fd >= 0) ::close(level.fd);
    level.fd = -1;
  }

  // The descriptor of the directory the top level lies in, opened again when it was closed.
  int parent_fd() {
    if (levels_.empty()) return base_;
    if (levels_.back().fd < 0 && !reopen(levels_.size() - 1)) return -1;
    return levels_.back().fd;
  }

  // Opens level i again from the nearest open level above it.
  bool reopen(std::size_t i) {
    std::size_t from = i;
    while (from > 0 && levels_[from - 1].fd < 0) --from;
    // With levels 0 to 19, budget has closed 0 to 3. Once level 4 is popped, level 3 is needed:
    // from goes back to 0, which is opened from base_, then 1, 2 and 3 each from the one before.
    for (std::size_t k = from; k <= i; ++k) {
      const int above = k == 0 ? base_ : levels_[k - 1].fd;
      const int fd = ::openat(above, levels_[k].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return false;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_dev != levels_[k].dev || st.st_ino != levels_[k].ino) {
        ::close(fd);
        return false;
      }
      levels_[k].fd = fd;
      // Called after each opening, so a long way back down also stays within the limit. Level k is
      // the deepest open one at this point and is closed last, which keeps it usable for opening
      // level k + 1.
      budget();
    }
    return true;
  }

  // Closes the uppermost open levels while more than the budget are open.
  void budget() {
    std::size_t open = 0;
    for (const auto& level : levels_) open += level.fd >= 0 ? 1 : 0;
    for (auto& level : levels_) {
      if (open <= kRemovalDescriptors) break;
      if (level.fd >= 0) {
        close_level(level);
        --open;
      }
    }
  }

  // Opens the directory name of the top level (or the base) and reads its names.
  bool enter(const std::string& name, const struct stat& st) {
    const int above = levels_.empty() ? base_ : levels_.back().fd;
    const int fd = ::openat(above, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    RemovalLevel level{name, fd, st.st_dev, st.st_ino, {}};
    levels_.push_back(std::move(level));
    budget();
    // The names are read once, on entry. One that appears later is not in the list, so removing
    // the directory then fails and remove returns false.
    return read_names(levels_.back());
  }

  // Lists the level through a descriptor of its own, closed before the children are touched.
  static bool read_names(RemovalLevel& level) {
    const int fd = ::openat(level.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return false;
    }
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) level.names.emplace_back(d->d_name);
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared again because storing the name may have changed it.
      errno = 0;
    }
    const bool ok = errno == 0;
    ::closedir(dir);
    return ok;
  }

  // Borrowed: a directory's descriptor or AT_FDCWD, never closed here.
  int base_;
  std::vector<RemovalLevel> levels_;
};

std::string random_tag() {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string tag;
  // The subtraction leaves out the string's closing null, so the index runs from 0 to 35. Six
  // characters give about 2.2 billion tags; a repeat is possible, and the callers handle it by
  // drawing again.
  for (int i = 0; i < 6; ++i) tag.push_back(digits[rng() % (sizeof(digits) - 1)]);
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
  // lstat describes a symbolic link itself, not what it leads to.
  if (::lstat(path.c_str(), &entry.status) != 0) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::string>> FILE_SYSTEM::list(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::string>> names = list_open_directory(fd);
  // close may change errno, so the listing's own error is kept across it for the caller.
  const int err = errno;
  ::close(fd);
  errno = err;
  return names;
}

// Read with getdents64 on fd itself, in the system's order (the order readdir gives): no
// second descriptor and no stream to set up for each directory of a scan.
std::optional<std::vector<std::string>> list_open_directory(int fd) {
  // Mirrors the record layout getdents64 writes, because the buffer is read in place through this
  // type; the fields must keep their order and sizes.
  struct LinuxDirent {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
  };
  alignas(LinuxDirent) char buffer[32768];
  std::vector<std::string> names;
  for (;;) {
    // Reading starts at the descriptor's current position and moves it on, so fd should be freshly
    // opened or rewound: a second call straight after a complete one finds nothing.
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return names;
    for (long at = 0; at < got;) {
      const auto* d = reinterpret_cast<const LinuxDirent*>(buffer + at);
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
      // Records vary in length with their names and are padded, so only d_reclen leads to the next
      // one.
      at += d->d_reclen;
    }
  }
}

bool FILE_SYSTEM::remove_tree(const std::string& path) { return TreeRemoval(AT_FDCWD).remove(path.c_str()); }

std::string hidden_name_beside(const std::string& name, const std::string& tag, std::size_t name_max) {
  // The 2 is for the two dots. With a limit of 255 and an 18-byte tag, 235 bytes of the name are
  // kept: 1 + 235 + 1 + 18 = 255. A limit too small for the tag drops the name entirely instead of
  // letting the unsigned subtraction wrap.
  const std::size_t room = name_max > tag.size() + 2 ? name_max - tag.size() - 2 : 0;
  std::string hidden(1, '.');
  hidden.append(name, 0, std::min(room, name.size())).append(1, '.').append(tag);
  return hidden;
}

std::string FILE_SYSTEM::real_path(const std::string& path) {
  char buffer[PATH_MAX];
  // A path that cannot be resolved, such as one not there yet, is returned as it was given.
  if (::realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

std::optional<FileId> FILE_SYSTEM::identity(const std::string& path) {
  struct stat st {};
  // Follows links, unlike get_entry, so two paths that lead to one file give the same identity.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<std::uint64_t> FILE_SYSTEM::free_space(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail counts what an unprivileged user may still take, in units of f_frsize: 1000 blocks of
  // 4096 bytes are 4096000. Widening first keeps the product from overflowing where the block
  // count is a narrower type.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

int FILE_SYSTEM::open_for_reading(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; it is taken off again
  // below so that reads block as usual. O_NOCTTY keeps a terminal from becoming the controlling
  // one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A directory opens for reading without error, so it is refused here with EISDIR. If fstat
    // failed, st is still zero and the real errno is used.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int FILE_SYSTEM::open_for_update(const std::string& path, int fd) {
  const int rw = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (rw < 0) return -1;
  struct stat now {
  }, was{};
  // The path may name another file by now. As fd keeps its file's inode in use, an equal device
  // and inode prove that both descriptors are the same file; otherwise the caller gets ESTALE.
  if (::fstat(rw, &now) != 0 || ::fstat(fd, &was) != 0 || now.st_dev != was.st_dev || now.st_ino != was.st_ino) {
    ::close(rw);
    errno = ESTALE;
    return -1;
  }
  return rw;
}

std::optional<DIRECTORY> DIRECTORY::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return DIRECTORY(fd);
}

std::optional<DIRECTORY> DIRECTORY::open_following(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return DIRECTORY(fd);
}

std::size_t DIRECTORY::name_max() const {
  const long max = ::fpathconf(fd_.get(), _PC_NAME_MAX);
  // fpathconf gives -1 for an error or for no limit; NAME_MAX is then assumed.
  return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
}

std::optional<DIRECTORY> DIRECTORY::open_directory(const std::string& name) const {
  const int fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return DIRECTORY(fd);
}

std::optional<DIRECTORY> DIRECTORY::make_directory(const std::string& name) const {
  // Fails when the name exists, whatever it is, so an existing directory is not taken over.
  if (::mkdirat(fd_.get(), name.c_str(), 0700) != 0) return std::nullopt;
  int fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EMFILE) {
    // Deep trees hold one descriptor per level: raise the soft limit once and try again.
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
      fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd < 0) return std::nullopt;
  return DIRECTORY(fd);
}

int DIRECTORY::create_file(const std::string& name) const {
  // O_EXCL refuses any existing name, a dangling link included, so nothing already there is
  // truncated or written through.
  return ::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

void DIRECTORY::remove_file(const std::string& name) const { ::unlinkat(fd_.get(), name.c_str(), 0); }

bool DIRECTORY::remove_tree_at(int dirfd, const std::string& name) { return TreeRemoval(dirfd).remove(name.c_str()); }

std::optional<std::string> DIRECTORY::make_temp_directory(const std::string& target) const {
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = hidden_name_beside(target, "vorcastrine-" + random_tag(), name_max());
    if (::mkdirat(fd_.get(), name.c_str(), 0700) == 0) return name;
    // Only a name already taken is worth another tag; any other error would come back with each
    // one.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> DIRECTORY::make_temp_file(const std::string& target, int* fd) const {
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = hidden_name_beside(target, "vorcastrine-" + random_tag(), name_max());
    // 0666: the permissions a newly created file gets, as the umask leaves them.
    *fd = ::openat(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // The caller owns the open descriptor from here on. When no name is returned, *fd is negative.
    if (*fd >= 0) return name;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Nothing is created under the name, so it is only known to have been free at the moment of the
// look.
std::string DIRECTORY::unused_hidden_name(const std::string& target, const std::string& tag) const {
  for (;;) {
    std::string name = hidden_name_beside(target, "vorcastrine-" + tag + "-" + random_tag(), name_max());
    if (!has(name) && errno == ENOENT) return name;
  }
}

bool DIRECTORY::rename(const std::string& from, const std::string& to, Rename how) const {
  return move_to(from, *this, to, how);
}

bool DIRECTORY::move_to(const std::string& from, const DIRECTORY& into, const std::string& to, Rename how) const {
  const int there = into.fd();
  switch (how) {
    case Rename::replace:
      return ::renameat(fd_.get(), from.c_str(), there, to.c_str()) == 0;
    case Rename::exchange:
      // Swaps the two names in one step, and both must exist; neither is missing at any moment.
      return ::renameat2(fd_.get(), from.c_str(), there, to.c_str(), RENAME_EXCHANGE) == 0;
    case Rename::no_replace:
      if (::renameat2(fd_.get(), from.c_str(), there, to.c_str(), RENAME_NOREPLACE) == 0) return true;
      // EINVAL comes from a file system that does not know the flag, ENOSYS from a kernel without
      // the call. Any other error, EEXIST above all, is the real answer.
      if (errno != EINVAL && errno != ENOSYS) return false;
      // A file system without the flag: look first (a race can still replace an empty
      // directory that appears in between).
      if (into.has(to)) {
        // The same error the flag would have given, so callers need not know which way was taken.
        errno = EEXIST;
        return false;
      }
      return ::renameat(fd_.get(), from.c_str(), there, to.c_str()) == 0;
  }
  return false;
}

bool DIRECTORY::has(const std::string& name) const {
  struct stat st {};
  // A dangling link counts as present. After false, errno tells a missing name (ENOENT) from one
  // that could not be looked at, and unused_hidden_name reads it.
  return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace vorc
