// Where a packing run puts its packfile, decided from what stands at the output path before
// anything is written: nothing or a regular file is replaced in one step (PendingFile); a FIFO,
// a character device or standard output is written into as a stream, never replaced; anything
// else is refused. A symbolic link at the path is followed: the file it names is replaced, and
// the link stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fs/file_system.h"
#include "fs/owned_fd.h"
#include "fs/transactions.h"

namespace vorc {

struct PackfileTarget {
  enum class Kind {
    replaced,  // nothing, or a regular file, at path: written beside it and renamed over it
    stream,    // a FIFO, a character device or standard output: written into
    refused,   // a directory, a block device, a socket: why says which
  };
  Kind kind = Kind::replaced;
  // The path written: the output path, or the file a link there leads to.
  std::string path;
  bool standard_output = false;  // a stream that is the process's standard output
  std::string why;               // refused: "a directory", "a block device", "a socket"
};

// What the absolute path names, links followed.
PackfileTarget packfile_target(const std::string& path);

// A packfile written into a stream. The layout is written back at bytes 4 to 7 once the data
// are in, which a stream cannot do: the packfile is spooled into a temporary file with no name
// (in $TMPDIR, else /tmp), so nothing is left behind on any way out, and copied into the stream
// when complete.
class StreamedPackfile {
 public:
  // Opens the stream (a FIFO waits for its reader; an interrupt ends the wait) and makes the
  // spool; none on failure, with errno and which_failed set. A terminal is refused (terminal):
  // a packfile is no text to show.
  enum class Step { stream, terminal, spool };
  static std::optional<StreamedPackfile> open(const PackfileTarget& target, Step* which_failed);

  // The spool, written through as a PendingFile's descriptor is.
  int fd() const { return spool_.get(); }
  // The stream's identity, so that a walk of the input leaves it out.
  std::optional<FileId> identity() const;

  // Copies the first length bytes of the spool into the stream. An interrupt while the stream
  // does not take them ends the run as any interrupt does.
  CommitResult commit(std::uint64_t length);

 private:
  StreamedPackfile(OwnedFd stream, OwnedFd spool) : stream_(std::move(stream)), spool_(std::move(spool)) {}
  OwnedFd stream_, spool_;
};

}  // namespace vorc
