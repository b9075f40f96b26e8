/*
 * Deep-copies entry trees, tells a destroyed entry from one that read that way before, and settles
 * which name of a hard-linked file the others point at. That last step walks the files depth
 * first, in child order, leaves the first name of a group without a link and points the later ones
 * at it. Files outside a group are not edited.
 */
#include "packfile/entry_tree.h"

#include <map>
#include <unordered_set>

namespace vorc {

std::unique_ptr<HUFF_ENTRY> HUFF_DIR::clone() const {
  auto copy = std::make_unique<HUFF_DIR>(name);
  static_cast<HUFF_ENTRY&>(*copy) = *this;  // every field of the entry, its records among them
  for (const auto& child : children) copy->add_entry(child->clone());
  return copy;
}

HUFF_ENTRY& HUFF_DIR::add_entry(std::unique_ptr<HUFF_ENTRY> node) {
  children.push_back(std::move(node));
  return *children.back();
}

bool reads_destroyed(const HUFF_ENTRY& node) { return node.flags == 0 && node.name == kDestroyedName; }

bool destroyed_since(const HUFF_ENTRY& was, const HUFF_ENTRY& is) {
  return reads_destroyed(is) && !reads_destroyed(was);
}

void files_in_order(HUFF_DIR& dir, std::vector<HUFF_FILE*>& files) {
  for (auto& child : dir.children) {
    if (HUFF_DIR* d = child->as_dir()) {
      files_in_order(*d, files);
    } else {
      files.push_back(child->as_file());
    }
  }
}

void first_names_first(HUFF_DIR& root) {
  std::vector<HUFF_FILE*> files;
  files_in_order(root, files);
  // Only the files of a group: those another name names, and those names.
  std::unordered_set<const HUFF_FILE*> named;
  for (const HUFF_FILE* file : files) {
    if (file->records->hard_link_of != nullptr) named.insert(file->records->hard_link_of);
  }
  if (named.empty()) return;
  std::map<const HUFF_FILE*, HUFF_FILE*> first;  // a group's owner as packed: its first in order
  for (HUFF_FILE* file : files) {
    if (file->records->hard_link_of == nullptr && named.count(file) == 0) continue;
    const HUFF_FILE* group = file->records->hard_link_of != nullptr ? file->records->hard_link_of : file;
    const auto [it, fresh] = first.emplace(group, file);
    // Say b links to a and comes before it: b is the first of group a, so its link is cleared.
    // Then a, which is its own group, finds b there and is pointed at b.
    if (fresh) {
      if (file->records->hard_link_of != nullptr) file->records.edit().hard_link_of = nullptr;
    } else if (file->records->hard_link_of != it->second) {
      file->records.edit().hard_link_of = it->second;
    }
  }
}

}  // namespace vorc
