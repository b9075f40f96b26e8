// Locks and self-destruction. A destroyed entry keeps its place in the header under the name
// "[destroyed]" with flags 0; its packed data are zeroed in place. The header is written back
// and flushed before the data are zeroed, so the packfile never holds a record that names a
// codec over zeroed data, whenever the run stops.
#include "entries/locks.h"

#include <algorithm>
#include <vector>

#include "entries/console.h"
#include "entries/passwords.h"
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
  return out.flush() && run.packfile->sync();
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

void destroy(HUFF_ENTRY& node, RunState& run) {
  std::vector<const HUFF_FILE*> files;
  mark_destroyed(node, files);
  run.update_header = true;
  if (!rewrite_header(run)) {
    error_frame("Write error: " + run.packfile_path);
    return;
  }
  for (const HUFF_FILE* file : files) {
    if (!zero_data(*file, run)) error_frame("Write error: " + run.packfile_path);
  }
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
  if (self_destructs) {
    destroy(new_node, run);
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

bool rewrite_header(RunState& run) {
  if (run.packfile == nullptr || run.new_root == nullptr) return false;
  STREAM_WRITE out = run.packfile->writer(run.header_offset);
  write_header(*run.new_root, out);
  out.seek(4);
  out.put_integer(run.header_offset);
  return out.flush() && run.packfile->sync();
}

}  // namespace vorc
