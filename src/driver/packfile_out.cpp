#include "driver/packfile_out.h"

#include <cerrno>

#include "support/channels.h"
#include "support/report.h"

namespace vorc {

std::optional<PackfileOut> PackfileOut::open(const std::string& target, const std::string& shown) {
  const PackfileTarget where = packfile_target(target);
  PackfileOut out;
  if (where.kind == PackfileTarget::Kind::refused) {
    error_frame("Can't create file: " + shown + ": it is " + where.why + "; only a regular file is replaced");
    return std::nullopt;
  }
  if (where.kind == PackfileTarget::Kind::replaced) {
    std::optional<PendingFile> file = PendingFile::create_beside(where.path);
    if (file) out.file_.emplace(std::move(*file));
    if (!out.file_) {
      error_frame("Can't create file: " + shown + reason(errno));
      return std::nullopt;
    }
    return out;
  }
  StreamedPackfile::Step failed = StreamedPackfile::Step::stream;
  std::optional<StreamedPackfile> stream = StreamedPackfile::open(where, &failed);
  if (stream) out.stream_.emplace(std::move(*stream));
  if (!out.stream_) {
    if (failed == StreamedPackfile::Step::terminal) {
      error_frame("Can't create file: " + shown + ": it is a terminal; a packfile is not written there");
    } else if (failed == StreamedPackfile::Step::spool) {
      error_frame("Can't create file: " + shown + ": no room to spool it in $TMPDIR or /tmp" + reason(errno));
    } else {
      error_frame("Can't create file: " + shown + reason(errno));
    }
    return std::nullopt;
  }
  out.on_out_ = where.standard_output;
  return out;
}

// The packfile being written and the input tree's walk leave each other out: the walk never
// meets the temporary packfile, the name it will take, nor the stream it goes into. Another name
// of the file the target names (a hard link, or the file a link at the target points to) is
// packed as any file is.
BuildExclusions PackfileOut::exclusions() const {
  BuildExclusions exclude;
  if (file_) {
    if (const auto id = file_->identity()) exclude.files.insert(*id);
    if (const auto place = file_->place_identity()) exclude.names.insert({*place, file_->target_name()});
  } else if (const auto id = stream_->identity()) {
    exclude.files.insert(*id);
  }
  return exclude;
}

void PackfileOut::commit(std::uint64_t length, const std::string& shown) {
  const CommitResult commit = file_ ? file_->commit(length) : stream_->commit(length);
  if (commit.failed == CommitResult::Failed::finishing) fatal_frame("Write error: " + shown + reason(commit.err));
  if (commit.failed == CommitResult::Failed::renaming) {
    fatal_frame((file_ ? "Can't create file: " : "Write error: ") + shown + reason(commit.err));
  }
}

}  // namespace vorc
