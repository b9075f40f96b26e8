// Locks and self-destruction. A destroyed entry keeps its place in the header under the name
// "[destroyed]" with flags 0; its packed data are zeroed in place. The header is written back
// and flushed before the data are zeroed, so the packfile never holds a record that names a
// codec over zeroed data, whenever the run stops; and it is written back in an order that
// never tears the header in place, so without room for it nothing is destroyed.
#include "entries/locks.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "entries/console.h"
#include "entries/extension_run.h"
#include "entries/passwords.h"
#include "fs/file_system.h"
#include "packfile/header.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {
namespace {

// Zeroes the packed data of a file: exactly packed_size - 1 bytes from its offset.
bool zero_data(const HUFF_FILE& file, RunState& run) {
  STREAM_WRITE out = run.packfile->writer(file.offset);
  const std::vector<std::uint8_t> zeros(std::min<std::uint32_t>(file.packed_size - 1, 1u << 16), 0);
  for (std::uint64_t left = file.packed_size - 1; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    out.write(zeros.data(), n);
    left -= n;
  }
  if (!out.flush()) {
    errno = out.errno_value();
    return false;
  }
  return run.packfile->sync();
}

// Renames and unflags node and everything below it, collecting the files whose data go.
void mark_destroyed(HUFF_ENTRY& node, std::vector<const HUFF_FILE*>& files) {
  if (HUFF_DIR* dir = node.as_dir()) {
    for (auto& child : dir->children) mark_destroyed(*child, files);
  } else {
    files.push_back(node.as_file());
  }
  node.name = "[destroyed]";
  node.flags = 0;
}

// Puts node back as saved (a copy taken before it was marked destroyed).
void restore(HUFF_ENTRY& node, HUFF_ENTRY& saved) {
  node.name = std::move(saved.name);
  node.stat() = saved.stat();
  if (HUFF_DIR* dir = node.as_dir()) dir->children = std::move(saved.as_dir()->children);
}

// True when the entry is destroyed: the header naming it "[destroyed]" is in place and its
// data are zeroed. Without room for that header nothing is destroyed: the old header and the
// data stay as they were, and the entry as the run knows it too.
bool destroy(HUFF_ENTRY& node, RunState& run) {
  // An interrupt between the header and the zeroing would leave "[destroyed]" over the data.
  const InterruptsDeferred whole_destruction;
  const std::unique_ptr<HUFF_ENTRY> saved = node.clone();
  std::vector<const HUFF_FILE*> files;
  mark_destroyed(node, files);
  if (!write_header_back(run, ": the entry is not destroyed")) {
    restore(node, *saved);
    return false;
  }
  run.update_header = true;
  bool zeroed = true;
  for (const HUFF_FILE* file : files) zeroed = zero_data(*file, run) && zeroed;
  if (!zeroed) {
    error_frame("Write error: " + run.packfile_path + reason(errno) + ": the entry's data are not all zeroed");
  }
  return zeroed;
}

}  // namespace

Access lock_check(const HUFF_ENTRY& source, HUFF_ENTRY& new_node, RunState& run) {
  write_err("\nEntry locked: " + shown_on_err(source.name));
  const bool self_destructs = source.self_destructs();
  if (self_destructs) {
    write_err(
        " [Warning: Self-destruction mode activated]"
        "\n You have one try before self-destruction (of this entry)"
        "\n Press Enter to skip");
  }
  const PasswordAnswer answer = get_password(*run.console, PasswordForm::checking, self_destructs);
  if (answer.empty) return Access::denied;
  if (answer.hash == source.password_hash) return Access::granted;
  if (!self_destructs) return Access::denied;
  // A header that failed its checksum is never written back: the damage would pass for a
  // header the program wrote, and its records may point at another entry's data.
  if (run.integrity == Integrity::header_damaged) {
    write_err("\nEntry not destroyed: the header of " + shown_on_err(run.packfile_path) + " is damaged\n");
  } else if (destroy(new_node, run)) {
    write_err("\nEntry destroyed, sorry\n");
  }
  return Access::denied;
}

void lock_entry(HUFF_ENTRY& node, RunState& run) {
  const PasswordAnswer answer = get_password(*run.console, PasswordForm::setting);
  // An empty line (Enter, or the end of input) would lock the entry with the hash of nothing,
  // which no answer can open: the run stops instead, before its result is put in place.
  if (answer.empty) fatal_frame("No password typed: can't lock " + shown_on_err(node.name));
  node.password_hash = answer.hash;
  node.flags = static_cast<std::uint8_t>(node.flags | kLocked);
}

bool write_header_back(RunState& run, const std::string& what_failed) {
  if (run.packfile == nullptr || run.new_root == nullptr) return false;
  if (!run.packfile->writable()) {
    // The packfile was opened for reading only; writing it back needs more.
    const int fd = FILE_SYSTEM::open_for_update(run.packfile_location, run.packfile->fd());
    if (fd < 0) {
      error_frame("can't open file for r/w: " + run.packfile_path + reason(errno) + what_failed);
      return false;
    }
    run.packfile->allow_writing(fd);
  }
  const HeaderRewrite rewrite = rewrite_header(*run.packfile, *run.new_root, run.header_offset);
  if (!rewrite.ok) {
    error_frame("Write error: " + run.packfile_path + reason(rewrite.err) + what_failed);
    return false;
  }
  // The spare copy left as the header lies past the section, which then binds nothing.
  if (rewrite.offset == run.header_offset) rewrite_section(run);
  run.header_offset = rewrite.offset;
  return true;
}

}  // namespace vorc
