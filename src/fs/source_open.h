// Opening what packing reads below its input directory without ever following a symbolic link
// on the way: the input directory is opened as the user named it (links followed), and every
// name below it relative to its parent's descriptor, directories with O_NOFOLLOW | O_DIRECTORY.
// What is opened is then checked on its descriptor against what the scan saw (device, inode,
// type): a directory or file swapped for a link, or for another entry, while the run goes on
// is never read through.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_system.h"
#include "fs/owned_fd.h"

namespace vorc {

// Where a source entry lies and what the scan saw of it: its path, whose first root_length
// bytes name the input directory, and the device and inode the scan found there (for a link
// to a file, its target's).
struct SourcePlace {
  std::size_t root_length = 0;
  FileId id{};
  bool through_link = false;  // a symbolic link to a file: its last name is followed
  bool known = false;         // false: the path is opened as it is, unchecked
};

// How opening a source entry went.
struct SourceOpened {
  OwnedFd fd;
  int err = 0;           // the errno of a failure that is not a change
  bool changed = false;  // a link, or another entry, stands where the scan saw this one
};

// The input directory at path, opened as named (links followed) to open what lies below it:
// a run that opens many entries below it opens it once. Not open (-1) when it can't be.
OwnedFd open_input_directory(const std::string& path);

// Opens the directory at path below the input directory (its first root_length bytes),
// never through a symbolic link, and checks it is the directory expected (when given). root:
// the input directory from open_input_directory, or -1 to open it by its path here.
SourceOpened open_source_directory(const std::string& path, std::size_t root_length,
                                   const std::optional<FileId>& expected, int root = -1);

// Opens the file at place for reading (never blocking on a FIFO, never taking a terminal),
// never through a symbolic link but its last name when the scan saw a link there; checks it is
// a regular file and the one the scan saw. not_regular: something else stands there.
struct SourceFileOpened {
  OwnedFd fd;
  int err = 0;
  bool changed = false;
  bool not_regular = false;
  struct stat status {};
};
SourceFileOpened open_source_file(const std::string& path, const SourcePlace& place);

}  // namespace vorc
