#include "packfile/entry_tree.h"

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

}  // namespace vorc
