// Self-destruction. A destroyed entry keeps its place in the header under the name
// "[destroyed]" with flags 0; its packed data are zeroed in place. The header is written back
// and flushed before the data are zeroed, so the packfile never holds a record that names a
// codec over zeroed data, whenever the run stops; and it is written back in an order that
// never tears the header in place, so without room for it nothing is destroyed.
#include "entries/destruction.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "entries/extension_run.h"
#include "fs/file_lock.h"
#include "fs/file_system.h"
#include "packfile/header.h"
#include "packfile/shared_data.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {
namespace {

// Zeroes the packed data of a file: exactly its data's bytes from where they begin.
bool zero_data(const HUFF_FILE& file, RunState& run) {
  STREAM_WRITE out = run.reading.packfile->writer(data_offset(file));
  const std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(data_length(file), 1u << 16), 0);
  for (std::uint64_t left = data_length(file); left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    out.write(zeros.data(), n);
    left -= n;
  }
  if (!out.flush()) {
    errno = out.errno_value();
    return false;
  }
  return run.reading.packfile->sync();
}

// Renames and unflags node and everything below it, collecting the files whose data go.
void mark_destroyed(HUFF_ENTRY& node, std::vector<const HUFF_FILE*>& files) {
  if (HUFF_DIR* dir = node.as_dir()) {
    for (auto& child : dir->children) mark_destroyed(*child, files);
  } else {
    files.push_back(node.as_file());
  }
  node.name = kDestroyedName;
  node.flags = 0;
  node.records = {};
}

// Whether two trees have the same directories and files in the same places (names and stats
// aside): the header of one packfile before and after destructions.
bool same_shape(const HUFF_ENTRY& a, const HUFF_ENTRY& b) {
  const HUFF_DIR* da = a.as_dir();
  const HUFF_DIR* db = b.as_dir();
  if ((da == nullptr) != (db == nullptr)) return false;
  if (da == nullptr) return true;
  if (da->children.size() != db->children.size()) return false;
  for (std::size_t i = 0; i < da->children.size(); ++i) {
    if (!same_shape(*da->children[i], *db->children[i])) return false;
  }
  return true;
}

// Marks destroyed in node what the packfile's header (now) names destroyed: what another run
// destroyed since this one read it.
void take_destructions(const HUFF_ENTRY& now, HUFF_ENTRY& node) {
  if (destroyed_since(node, now)) {
    std::vector<const HUFF_FILE*> files;
    mark_destroyed(node, files);
    return;
  }
  if (const HUFF_DIR* dir = now.as_dir()) {
    for (std::size_t i = 0; i < dir->children.size(); ++i) {
      take_destructions(*dir->children[i], *node.as_dir()->children[i]);
    }
  }
}

// Puts node back as saved (a copy taken before it was marked destroyed).
void restore(HUFF_ENTRY& node, HUFF_ENTRY& saved) {
  node.name = std::move(saved.name);
  node.stat() = saved.stat();
  node.records = std::move(saved.records);
  if (HUFF_DIR* dir = node.as_dir()) dir->children = std::move(saved.as_dir()->children);
}

// The files below node that read as destroyed. Each file below a destroyed directory was
// renamed with it, so a directory's own name says nothing: a user's directory may be named so.
void collect_destroyed(const HUFF_ENTRY& node, std::vector<const HUFF_FILE*>& files) {
  if (const HUFF_DIR* dir = node.as_dir()) {
    for (const auto& child : dir->children) collect_destroyed(*child, files);
  } else if (reads_destroyed(node)) {
    files.push_back(node.as_file());
  }
}

// Whether node or anything below it reads as destroyed.
bool holds_destroyed(const HUFF_ENTRY& node) {
  if (reads_destroyed(node)) return true;
  if (const HUFF_DIR* dir = node.as_dir()) {
    for (const auto& child : dir->children) {
      if (holds_destroyed(*child)) return true;
    }
  }
  return false;
}

// Whether the packed data of file are all zeros (or can't be read: then nothing is done to them).
bool zeroed_already(const HUFF_FILE& file, const RunState& run) {
  STREAM_READ in = run.reading.packfile->reader(data_offset(file), data_length(file));
  std::vector<std::uint8_t> block(std::size_t{1} << 16);
  for (std::uint64_t left = data_length(file); left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (in.read(block.data(), want) != want) return true;
    if (std::any_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(want),
                    [](std::uint8_t b) { return b != 0; }))
      return false;
    left -= want;
  }
  return true;
}

// The files of root named destroyed whose data are still there, but for data a live file still
// names (shared data, packfile/shared_data.h), which stay.
std::vector<const HUFF_FILE*> undone_files(const HUFF_DIR& root, const RunState& run) {
  std::vector<const HUFF_FILE*> files;
  collect_destroyed(root, files);
  const std::set<DataExtent> live = live_extents(root);
  std::erase_if(files,
                [&](const HUFF_FILE* file) { return live.count(extent_of(*file)) != 0 || zeroed_already(*file, run); });
  return files;
}

}  // namespace

void finish_destructions(const HUFF_DIR& root, RunState& run) {
  // A header that failed its checksum is never acted on: damage may pass for a destruction.
  if (run.reading.packfile == nullptr || run.reading.integrity == Integrity::header_damaged || !holds_destroyed(root)) {
    return;
  }
  if (undone_files(root, run).empty() && unbound_records(root, run.header_offset, run) == 0) return;
  if (!run.reading.packfile->writable()) {
    const int fd = FILE_SYSTEM::open_for_update(run.reading.packfile_location, run.reading.packfile->fd());
    if (fd < 0) return;
    run.reading.packfile->allow_writing(fd);
  }
  const InterruptsDeferred whole;
  const ExclusiveFileLock lock(run.reading.packfile->fd(), /*wait=*/false);
  if (!lock.held()) return;
  // Read again under the lock: what another run wrote since is what is finished.
  HUFF_DIR now("root");
  const PackfileCheck check = read_packfile(*run.reading.packfile, now);
  if (check.status != PackfileStatus::ok || check.integrity == Integrity::header_damaged) return;
  bool all = true;
  for (const HUFF_FILE* file : undone_files(now, run)) all = zero_data(*file, run) && all;
  if (!all)
    error_frame(with_reason("Write error", run.packfile_path, errno) + ": a destroyed entry's data are not zeroed");
  if (unbound_records(now, check.header_offset, run) == 0) return;
  const ExtensionRead read = read_extension(*run.reading.packfile, now, check.header_offset);
  const std::uint32_t offset = run.header_offset;
  run.header_offset = check.header_offset;
  write_section_back(now, read.extension, run, ": a destroyed entry's records are not zeroed");
  run.header_offset = offset;
}

// Makes the packfile, opened for reading only, writable; false, with the frame that says why and
// what_failed, when it can't be.
bool allow_writing(RunState& run, const std::string& what_failed) {
  if (run.reading.packfile->writable()) return true;
  const int fd = FILE_SYSTEM::open_for_update(run.reading.packfile_location, run.reading.packfile->fd());
  if (fd < 0) {
    error_frame("can't open file for r/w: " + run.packfile_path + reason(errno) + what_failed);
    return false;
  }
  run.reading.packfile->allow_writing(fd);
  return true;
}

// Zeroes the data in the wide area of the files of node and below. Only their E records name
// them, which a destruction drops with the rest of the entry's records: they are zeroed before
// the header is written back, so that no stop leaves them readable and named by nothing (an
// entry whose write-back then fails reads zeros, which its checksum tells).
bool zero_wide_data(const HUFF_ENTRY& node, RunState& run) {
  if (const HUFF_DIR* dir = node.as_dir()) {
    bool all = true;
    for (const auto& child : dir->children) all = zero_wide_data(*child, run) && all;
    return all;
  }
  return !node.records->wide_extent || zero_data(*node.as_file(), run);
}

bool destroy_entry(HUFF_ENTRY& node, RunState& run) {
  // An interrupt between the header and the zeroing would leave "[destroyed]" over the data.
  const InterruptsDeferred whole_destruction;
  const std::unique_ptr<HUFF_ENTRY> saved = node.clone();
  if (run.reading.packfile == nullptr || !allow_writing(run, ": the entry is not destroyed")) return false;
  if (!zero_wide_data(node, run)) {
    error_frame(with_reason("Write error", run.packfile_path, errno) + ": the entry's data are not all zeroed");
  }
  std::vector<const HUFF_FILE*> files;
  mark_destroyed(node, files);
  bool zeroed = true;
  if (!write_header_back(run, ": the entry is not destroyed", &zeroed)) {
    restore(node, *saved);
    return false;
  }
  run.reading.update_header = true;
  return zeroed;
}

bool destroy_entries(const std::vector<HUFF_ENTRY*>& nodes, RunState& run, bool* zeroed) {
  const InterruptsDeferred whole_destruction;
  std::vector<std::unique_ptr<HUFF_ENTRY>> saved;
  std::vector<const HUFF_FILE*> files;
  for (HUFF_ENTRY* node : nodes) {
    saved.push_back(node->clone());
    mark_destroyed(*node, files);
  }
  if (!write_header_back(run, ": nothing is deleted", zeroed)) {
    for (std::size_t i = 0; i < nodes.size(); ++i) restore(*nodes[i], *saved[i]);
    return false;
  }
  return true;
}

bool write_header_back(RunState& run, const std::string& what_failed, bool* zeroed) {
  if (run.reading.packfile == nullptr || run.reading.new_root == nullptr) return false;
  if (!allow_writing(run, what_failed)) return false;
  // Another run may write the header back at the same time (destroying another entry): the
  // header is read again under the lock, and what it destroyed meanwhile is kept.
  const ExclusiveFileLock lock(run.reading.packfile->fd());
  HUFF_DIR now("root");
  const PackfileCheck check = read_packfile(*run.reading.packfile, now);
  if (check.status != PackfileStatus::ok || !same_shape(now, *run.reading.new_root)) {
    error_frame("Write error: " + run.packfile_path + ": its header was changed by another run" + what_failed);
    return false;
  }
  take_destructions(now, *run.reading.new_root);
  run.header_offset = check.header_offset;
  const HeaderRewrite rewrite = rewrite_header(*run.reading.packfile, *run.reading.new_root, run.header_offset);
  if (!rewrite.ok) {
    error_frame("Write error: " + run.packfile_path + reason(rewrite.err) + what_failed);
    return false;
  }
  // The spare copy left as the header lies past the section, which then binds nothing: what it
  // held of the entries destroyed now is zeroed in it.
  if (rewrite.offset == run.header_offset) {
    rewrite_section(run);
  } else {
    zero_lost_records(now, run);
  }
  run.header_offset = rewrite.offset;
  // The data of every file the header names destroyed go: those just destroyed (here or by
  // another run), and those of a run that was stopped (killed) between its header and its
  // zeroing. A file of the user's named "[destroyed]" keeps its code, so its flags, and its data.
  // Data that a live file still names (shared data, packfile/shared_data.h) stay.
  std::vector<const HUFF_FILE*> files;
  collect_destroyed(*run.reading.new_root, files);
  const std::set<DataExtent> live = live_extents(*run.reading.new_root);
  bool all = true;
  for (const HUFF_FILE* file : files) {
    if (live.count(extent_of(*file)) == 0) all = zero_data(*file, run) && all;
  }
  if (!all) {
    error_frame("Write error: " + run.packfile_path + reason(errno) + ": the entry's data are not all zeroed");
  }
  if (zeroed != nullptr) *zeroed = all;
  return true;
}

}  // namespace vorc
