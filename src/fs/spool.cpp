/*
 * Copies a descriptor of unknown length into a nameless file, writing each piece of up to 1 MiB in
 * full before reading the next.
 */
#include "fs/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/channels.h"

namespace vorc {

OwnedFd unlinked_temporary_file() {
  const char* dir = std::getenv("TMPDIR");
  const std::string where = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  const int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors can mean that O_TMPFILE is unsupported here; others go straight back with errno
  // intact.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return OwnedFd(fd);
  // A file system without unnamed files: a name, taken away at once.
  std::string name = where + "/vorcastrine-XXXXXX";
  // mkostemp overwrites the X's in name, so unlink gets the name really made.
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return OwnedFd(named);
}

Spooled spool_descriptor(int fd) {
  Spooled spooled;
  spooled.file = unlinked_temporary_file();
  if (spooled.file.get() < 0) {
    spooled.err = errno;
    return spooled;
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // The file's offset is left at the end of the copy, so reading it back needs a seek or pread.
    if (got == 0) return spooled;
    if (got < 0) {
      if (errno == EINTR) {
        check_interrupt();
        continue;
      }
      spooled.err = errno;
      break;
    }
    ssize_t done = 0;
    // A write may take less than asked: of 1000 bytes, after 600 the next starts at 600 for 400.
    while (done < got) {
      const ssize_t w = ::write(spooled.file.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        spooled.err = errno;
        break;
      }
      done += w;
    }
    if (spooled.err != 0) break;
  }
  // Drops the partial copy; err already holds the cause.
  spooled.file = OwnedFd();
  return spooled;
}

}  // namespace vorc
