#include "entries/extension_run.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/metadata.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {
namespace {

// Each node of source, and each of copy, to its node of copy (the same shape: a header written
// back changes names and flags, never the tree), but for a node destroyed since and everything
// below it.
void copies_of(const HUFF_ENTRY& source, const HUFF_ENTRY& copy,
               std::unordered_map<const HUFF_ENTRY*, const HUFF_ENTRY*>& copies) {
  if (destroyed_since(source, copy)) return;
  copies.emplace(&source, &copy);
  copies.emplace(&copy, &copy);
  const HUFF_DIR* dir = source.as_dir();
  const HUFF_DIR* copy_dir = copy.as_dir();
  if (dir == nullptr || copy_dir == nullptr || dir->children.size() != copy_dir->children.size()) return;
  for (std::size_t i = 0; i < dir->children.size(); ++i) copies_of(*dir->children[i], *copy_dir->children[i], copies);
}

// The hard links of node and below, which name nodes of the tree copied (or of node's own, from
// an earlier write-back), made to name their nodes of node's tree; none for one destroyed.
void relink_hard_links(HUFF_ENTRY& node, const std::unordered_map<const HUFF_ENTRY*, const HUFF_ENTRY*>& copies) {
  if (const HUFF_FILE* first = node.records->hard_link_of) {
    const auto it = copies.find(first);
    node.records.edit().hard_link_of = it != copies.end() ? it->second->as_file() : nullptr;
  }
  if (HUFF_DIR* dir = node.as_dir()) {
    for (const auto& child : dir->children) relink_hard_links(*child, copies);
  }
}

// Where the section that ends at end begins, when one does (its tail's magic and length).
std::optional<std::uint64_t> section_start(std::uint64_t end, const RunState& run) {
  if (end < kSectionHeadSize + kSectionTailSize) return std::nullopt;
  std::array<std::uint8_t, kSectionTailSize> tail{};
  STREAM_READ in = run.reading.packfile->reader(end - kSectionTailSize, kSectionTailSize);
  if (in.read(tail.data(), tail.size()) != tail.size()) return std::nullopt;
  const std::optional<std::uint32_t> length = section_length(tail);
  if (!length || *length > end) return std::nullopt;
  return end - *length;
}

// The owner of every entry of dir with metadata, dir's own included.
void add_owners(const HUFF_ENTRY& node, LocalOwners& owners) {
  if (const EntryExtension* e = records_of(node); e != nullptr && e->metadata && e->metadata->owner) {
    owners.add(*e->metadata->owner);
  }
  if (const HUFF_DIR* dir = node.as_dir()) {
    for (const auto& child : dir->children) add_owners(*child, owners);
  }
}

}  // namespace

std::uint32_t write_section(const HUFF_DIR& tree, STREAM_WRITE& out, RunState& run) {
  const auto at = static_cast<std::uint32_t>(run.packing.write_offset);
  if (run.plain_layout) return at;
  const std::vector<std::uint8_t> section = extension_bytes(tree, run.extension);
  if (section.empty()) return at;
  if (section.size() > kMaxSectionSize || run.packing.write_offset + section.size() > 0xFFFFFFFFu) {
    error_frame("Too much to keep beside the files: " + shown_on_err(run.packfile_path) +
                " keeps no modes, times, links or long names");
    return at;
  }
  out.seek(run.packing.write_offset);
  out.write(section);
  if (out.failed()) fatal_frame(with_reason("Write error", run.packfile_path, out.errno_value()));
  run.packing.write_offset += section.size();
  return static_cast<std::uint32_t>(run.packing.write_offset);
}

void read_section(HUFF_DIR& root, RunState& run) {
  take_section(read_extension(*run.reading.packfile, root, run.header_offset), root, run);
}

void take_section(ExtensionRead read, HUFF_DIR& root, RunState& run) {
  if (read.status == ExtensionStatus::damaged) {
    write_err("\nExtension damaged: " + shown_on_err(run.packfile_path) + ": " + read.problem +
              "; the files are read without it\n");
    mark_run_failed();
    return;
  }
  if (read.status != ExtensionStatus::ok) return;
  run.extension = std::move(read.extension);
  if (run.reading.contained) {
    for (const RefusedLink& refused : refused_links(root)) run.reading.refused_links[refused.link] = refused.problem;
  }
  run.reading.attribute_policy.umask_bits = current_umask();
  if (run.reading.restore_owners) {
    add_owners(root, run.reading.local_owners);
    run.reading.attribute_policy.owners = &run.reading.local_owners;
  }
}

void rewrite_section(RunState& run) {
  if (run.reading.source_root == nullptr || run.reading.new_root == nullptr) return;
  // Only an entry with records whose record in the header changed needs the section again: one
  // rewritten in place (locked, given a password) is bound to its new record, and one destroyed
  // loses its records, which would otherwise stay in the packfile's bytes, its full name and
  // its mode and time among them.
  const auto before = entry_binds(*run.reading.source_root);
  const auto after = entry_binds(*run.reading.new_root);
  if (before.size() != after.size()) return;
  bool changed = false;
  for (std::size_t i = 0; i < before.size() && !changed; ++i) {
    changed = before[i].second != after[i].second && records_of(*before[i].first) != nullptr;
  }
  if (!changed) return;
  // The new tree is a copy of the source's, records and all; a destruction dropped its entries'.
  // A hard link names its first name in the new tree; none when that one was destroyed.
  std::unordered_map<const HUFF_ENTRY*, const HUFF_ENTRY*> copies;
  copies_of(*run.reading.source_root, *run.reading.new_root, copies);
  relink_hard_links(*run.reading.new_root, copies);
  write_section_back(*run.reading.new_root, run.extension, run, ": the extension is not bound to the new header");
}

void write_section_back(const HUFF_DIR& tree, const Extension& extension, RunState& run,
                        const std::string& what_failed) {
  const std::vector<std::uint8_t> section = extension_bytes(tree, extension);
  // Never larger than the section read: the same records or fewer, each of the same size.
  const std::uint64_t end = data_end(tree);
  if (end > run.header_offset || section.size() > run.header_offset - end) return;
  // What the old section held before the new one is zeroed in the same write; with nothing left
  // to keep, all of it is, and the gap then holds no section.
  const std::uint64_t at = run.header_offset - section.size();
  const std::uint64_t from = std::min(at, section_start(run.header_offset, run).value_or(at));
  if (from == run.header_offset) return;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(at - from), 0);
  bytes.insert(bytes.end(), section.begin(), section.end());
  if (!run.reading.packfile->write_at(from, bytes) || !run.reading.packfile->sync()) {
    error_frame(with_reason("Write error", run.packfile_path, errno) + what_failed);
  }
}

std::size_t unbound_records(const HUFF_DIR& root, std::uint32_t header_offset, const RunState& run) {
  // Read onto a copy: the records of root stay as they are.
  const std::unique_ptr<HUFF_ENTRY> copy = root.clone();
  const ExtensionRead read = read_extension(*run.reading.packfile, *copy->as_dir(), header_offset);
  return read.status == ExtensionStatus::ok ? read.unbound : 0;
}

void zero_lost_records(const HUFF_DIR& was, RunState& run) {
  if (run.reading.new_root == nullptr) return;
  const auto before = entry_binds(was);
  const auto after = entry_binds(*run.reading.new_root);
  if (before.size() != after.size()) return;
  std::vector<std::uint64_t> binds;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (destroyed_since(*before[i].first, *after[i].first)) binds.push_back(before[i].second);
  }
  std::sort(binds.begin(), binds.end());
  const std::optional<std::uint64_t> start = section_start(run.header_offset, run);
  if (binds.empty() || !start) return;
  std::vector<std::uint8_t> section(static_cast<std::size_t>(run.header_offset - *start));
  STREAM_READ in = run.reading.packfile->reader(*start, section.size());
  if (in.read(section.data(), section.size()) != section.size()) return;
  if (!zero_records_bound(section, binds)) return;
  if (!run.reading.packfile->write_at(*start, section) || !run.reading.packfile->sync()) {
    error_frame(with_reason("Write error", run.packfile_path, errno) +
                ": the records of the destroyed entry are not zeroed");
  }
}

}  // namespace vorc
