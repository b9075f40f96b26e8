// Temporary files that are never seen by name: made unlinked in the temporary directory
// (TMPDIR, else /tmp), so that they are gone on every way out of the process, a crash included.
// A packfile read from standard input is spooled into one, since its header lies at its end.
#pragma once

#include "fs/owned_fd.h"

namespace vorc {

// An unlinked temporary file open for reading and writing; none (errno set) when none can be
// made.
OwnedFd unlinked_temporary_file();

// What spooling a descriptor gave: the file, or the errno value that stopped it.
struct Spooled {
  OwnedFd file;
  int err = 0;
};
// Copies everything from fd up to its end into an unlinked temporary file. An interrupt while
// waiting for input is acted on (check_interrupt).
Spooled spool_descriptor(int fd);

}  // namespace vorc
