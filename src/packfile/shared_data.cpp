/*
 * Finds which file records of a directory tree name the same data. Both tree queries run over one
 * walk, which hands them the files in header order: one pairs each later file with the first that
 * names its extent, the other gathers the extents still read by live files. The pairwise rule for
 * sharing stands apart and looks only at sizes and codes.
 */
#include "packfile/shared_data.h"

#include <map>
#include <tuple>
#include <vector>

namespace vorc {
namespace {

// Walks depth first without recursion: open holds the directories being read, at the next child
// index of each, and the two grow and shrink together.
template <class Visit>
void each_file(const HUFF_DIR& dir, Visit&& visit) {
  std::vector<const HUFF_DIR*> open{&dir};
  std::vector<std::size_t> at{0};
  while (!open.empty()) {
    const HUFF_DIR& d = *open.back();
    if (at.back() == d.children.size()) {
      open.pop_back();
      at.pop_back();
      continue;
    }
    // The index moves on before a subdirectory is pushed, so the parent resumes at the following
    // child.
    const HUFF_ENTRY& child = *d.children[at.back()++];
    if (const HUFF_DIR* sub = child.as_dir()) {
      open.push_back(sub);
      at.push_back(0);
    } else {
      visit(*child.as_file());
    }
  }
}

}  // namespace

bool may_share(std::uint32_t size_a, std::uint8_t code_a, std::uint32_t size_b, std::uint8_t code_b) {
  if (code_a == 0 || code_b == 0) return true;
  return size_a == size_b && code_a == code_b;
}

std::unordered_map<const HUFF_FILE*, const HUFF_FILE*> copies_of(const HUFF_DIR& root) {
  std::unordered_map<const HUFF_FILE*, const HUFF_FILE*> copies;
  // By extent, size and code: a file a destruction left with code 0 shares with none.
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t>, const HUFF_FILE*> first;
  each_file(root, [&](const HUFF_FILE& file) {
    if (file.packed_size <= 1 || (file.flags & kCodeMask) == 0) return;
    // try_emplace keeps the first file: with A, B and C on one extent, both B and C map to A,
    // never C to B.
    const auto [it, added] = first.try_emplace(
        {file.offset, file.packed_size, file.size, static_cast<std::uint8_t>(file.flags & kCodeMask)}, &file);
    if (!added) copies.emplace(&file, it->second);
  });
  return copies;
}

std::set<DataExtent> live_extents(const HUFF_DIR& root) {
  std::set<DataExtent> live;
  each_file(root, [&](const HUFF_FILE& file) {
    if (!reads_destroyed(file)) live.insert(extent_of(file));
  });
  return live;
}

}  // namespace vorc
