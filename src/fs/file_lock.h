// An exclusive lock on an open file (flock), held while the object lives: runs that write a
// packfile's header back in place take it, so that one's write-back never overwrites what
// another wrote since it read the header.
#pragma once

#include <sys/file.h>

#include <cerrno>

namespace vorc {

class ExclusiveFileLock {
 public:
  // Waits for the lock on fd (an interrupted wait is taken up again). held() is false when the
  // file system cannot lock; the caller goes on without, as before locks were taken. Without
  // wait, held() is false at once when another holds it.
  explicit ExclusiveFileLock(int fd, bool wait = true) : fd_(fd) {
    int r;
    do {
      r = ::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    held_ = r == 0;
  }
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace vorc
