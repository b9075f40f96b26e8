// The packfile's target. A stream is never replaced: what stands there may be a device node, a
// pipe another program reads, or the terminal, and renaming a file over it would take it away
// from everything else that uses it.
#include "fs/packfile_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fs/metadata.h"
#include "fs/path.h"
#include "support/channels.h"

namespace vorc {
namespace {

// The name a chain of links at path ends in, when the last of them names nothing (a file is
// then created there, as writing through the link would). Lexical, as the kernel takes a
// relative target from the link's directory.
std::string end_of_dangling_chain(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    const std::optional<std::string> target = read_link_at(AT_FDCWD, path, 4096);
    if (!target || target->empty()) return path;
    path = reduce_path((*target)[0] == '/' ? *target : parent_path(path) + "/" + *target);
  }
  return path;
}

bool is_standard_output(const struct stat& st) {
  struct stat out {};
  return ::fstat(1, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

}  // namespace

PackfileTarget packfile_target(const std::string& path) {
  PackfileTarget target;
  target.path = path;
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return target;  // nothing there: made
  struct stat st = own;
  if (S_ISLNK(own.st_mode) && ::stat(path.c_str(), &st) != 0) {
    target.path = end_of_dangling_chain(path);
    return target;
  }
  // A regular file by its own name is replaced, even when it is also standard output.
  if (S_ISREG(st.st_mode) && (!S_ISLNK(own.st_mode) || !is_standard_output(st))) {
    if (S_ISLNK(own.st_mode)) target.path = FILE_SYSTEM::real_path(path);
    return target;
  }
  target.kind = PackfileTarget::Kind::stream;
  target.standard_output = is_standard_output(st);
  if (target.standard_output || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return target;
  target.kind = PackfileTarget::Kind::refused;
  target.why = S_ISDIR(st.st_mode)    ? "a directory"
               : S_ISBLK(st.st_mode)  ? "a block device"
               : S_ISSOCK(st.st_mode) ? "a socket"
                                      : "not a regular file";
  return target;
}

std::optional<StreamedPackfile> StreamedPackfile::open(const PackfileTarget& target, Step* which_failed) {
  OwnedFd stream;
  if (target.standard_output) {
    stream = OwnedFd(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  } else {
    for (;;) {
      stream = OwnedFd(::open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
      if (stream.get() >= 0 || errno != EINTR) break;
      check_interrupt();  // a FIFO nobody opens: the wait ends with the interrupt
    }
  }
  if (stream.get() < 0) {
    *which_failed = Step::stream;
    return std::nullopt;
  }
  if (::isatty(stream.get()) != 0) {
    *which_failed = Step::terminal;
    return std::nullopt;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  OwnedFd spool(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (spool.get() < 0) {
    // A file system without unnamed files: a named one, its name removed at once.
    std::string name = dir + "/.vorcastrine-spool-XXXXXX";
    spool = OwnedFd(::mkostemp(name.data(), O_CLOEXEC));
    if (spool.get() >= 0) ::unlink(name.c_str());
  }
  if (spool.get() < 0) {
    *which_failed = Step::spool;
    return std::nullopt;
  }
  return StreamedPackfile(std::move(stream), std::move(spool));
}

std::optional<FileId> StreamedPackfile::identity() const {
  struct stat st {};
  if (::fstat(stream_.get(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

CommitResult StreamedPackfile::commit(std::uint64_t length) {
  char buffer[1 << 16];
  std::uint64_t at = 0;
  while (at < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, length - at));
    const ssize_t got = ::pread(spool_.get(), buffer, want, static_cast<off_t>(at));
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return {CommitResult::Failed::finishing, got < 0 ? errno : EIO};
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(stream_.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno != EINTR) return {CommitResult::Failed::renaming, errno};
        check_interrupt();
        continue;
      }
      done += put;
    }
    at += static_cast<std::uint64_t>(got);
  }
  spool_ = OwnedFd();
  if (::close(stream_.release()) != 0 && errno != EINTR) return {CommitResult::Failed::renaming, errno};
  return {};
}

}  // namespace vorc
