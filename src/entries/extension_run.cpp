#include "entries/extension_run.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/metadata.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {
namespace {

// The records of source's nodes, given to the matching nodes of copy (the same shape: a header
// written back changes names and flags, never the tree), but for a node destroyed meanwhile.
void carry_over(const HUFF_ENTRY& source, const HUFF_ENTRY& copy, const Extension& from, Extension& to) {
  if (copy.name != source.name || copy.algo_code() != source.algo_code()) return;
  if (const EntryExtension* e = from.of(source)) to.entries[&copy] = *e;
  const HUFF_DIR* dir = source.as_dir();
  const HUFF_DIR* copy_dir = copy.as_dir();
  if (dir == nullptr || copy_dir == nullptr || dir->children.size() != copy_dir->children.size()) return;
  for (std::size_t i = 0; i < dir->children.size(); ++i) {
    carry_over(*dir->children[i], *copy_dir->children[i], from, to);
  }
}

}  // namespace

std::uint32_t write_section(const HUFF_DIR& tree, STREAM_WRITE& out, RunState& run) {
  const auto at = static_cast<std::uint32_t>(run.write_offset);
  if (run.plain_layout || run.extension.empty()) return at;
  const std::vector<std::uint8_t> section = extension_bytes(tree, run.extension);
  if (section.empty()) return at;
  if (section.size() > kMaxSectionSize || run.write_offset + section.size() > 0xFFFFFFFFu) {
    error_frame("Too much to keep beside the files: " + shown_on_err(run.packfile_path) +
                " keeps no modes, times, links or long names");
    return at;
  }
  out.seek(run.write_offset);
  out.write(section);
  if (out.failed()) fatal_frame(with_reason("Write error", run.packfile_path, out.errno_value()));
  run.write_offset += section.size();
  return static_cast<std::uint32_t>(run.write_offset);
}

void read_section(const HUFF_DIR& root, RunState& run) {
  ExtensionRead read = read_extension(*run.packfile, root, run.header_offset);
  if (read.status == ExtensionStatus::damaged) {
    write_err("\nExtension damaged: " + shown_on_err(run.packfile_path) + ": " + read.problem +
              "; the files are read without it\n");
    mark_run_failed();
    return;
  }
  if (read.status != ExtensionStatus::ok) return;
  run.extension = std::move(read.extension);
  for (const RefusedLink& refused : refused_links(root, run.extension))
    run.refused_links[refused.link] = refused.problem;
  run.umask_bits = current_umask();
}

void rewrite_section(RunState& run) {
  if (run.source_root == nullptr || run.new_root == nullptr || run.extension.empty()) return;
  // Only an entry rewritten in place of one that keeps its records (locked, given a password)
  // needs the section again; a destroyed entry's records are left unbound, and the section as
  // it was.
  const auto before = entry_binds(*run.source_root);
  const auto after = entry_binds(*run.new_root);
  if (before.size() != after.size()) return;
  bool rebound = false;
  for (std::size_t i = 0; i < before.size() && !rebound; ++i) {
    const HUFF_ENTRY& source = *before[i].first;
    const HUFF_ENTRY& copy = *after[i].first;
    const bool destroyed = copy.name != source.name || copy.algo_code() != source.algo_code();
    rebound = !destroyed && before[i].second != after[i].second && run.extension.of(source) != nullptr;
  }
  if (!rebound) return;
  Extension kept;
  kept.dictionaries = run.extension.dictionaries;
  kept.others = run.extension.others;
  carry_over(*run.source_root, *run.new_root, run.extension, kept);
  const std::vector<std::uint8_t> section = extension_bytes(*run.new_root, kept);
  // Never larger than the section read: the same records or fewer, each of the same size.
  const std::uint64_t end = data_end(*run.new_root);
  if (section.empty() || end > run.header_offset || section.size() > run.header_offset - end) return;
  if (!run.packfile->write_at(run.header_offset - section.size(), section) || !run.packfile->sync()) {
    error_frame(with_reason("Write error", run.packfile_path, errno) +
                ": the extension is not bound to the new header");
  }
}

}  // namespace vorc
