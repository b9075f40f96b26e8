// Where a packing run writes its packfile: a temporary file beside the target, renamed over it
// at the end, or a stream (a FIFO, a character device, standard output) written into through a
// spool. Both look alike to the run: a descriptor to write the packfile through, what the walk
// of the input leaves out, and one commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fs/packfile_target.h"
#include "fs/transactions.h"
#include "packfile/disk_scan.h"

namespace vorc {

class PackfileOut {
 public:
  // Decides the route for the absolute target (shown: the output as the user typed it) and
  // opens it; none after the frame that says why (the run then ends).
  static std::optional<PackfileOut> open(const std::string& target, const std::string& shown);

  int fd() const { return file_ ? file_->fd() : stream_->fd(); }
  // The packfile and its place, left out of the input's walk.
  BuildExclusions exclusions() const;
  // Whether the packfile goes to standard output, which then carries nothing else.
  bool on_standard_output() const { return on_out_; }
  // Puts the first length bytes in place; failing, a fatal frame naming shown.
  void commit(std::uint64_t length, const std::string& shown);

 private:
  std::optional<PendingFile> file_;
  std::optional<StreamedPackfile> stream_;
  bool on_out_ = false;
};

}  // namespace vorc
