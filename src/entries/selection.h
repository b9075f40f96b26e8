// Which entries of a packfile's tree a reading run takes, settled in one pass before the run
// writes or asks anything: the walks then pass over every entry that is not taken, so an entry
// left out or not selected is never prompted for, never destroyed, never listed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "packfile/entry_tree.h"
#include "packfile/extension.h"
#include "support/pattern.h"

namespace vorc {

class Selection {
 public:
  // Takes every entry.
  Selection() = default;
  // Marks root's tree with chooser's exclusions and selections, by the entries' full names
  // (extension's): an entry is taken when it is chosen, or is a directory on the way to one that
  // is.
  Selection(const HUFF_DIR& root, EntryChooser& chooser);

  // Whether the walk visits entry.
  bool takes(const HUFF_ENTRY& entry) const { return all_ || taken_.count(&entry) != 0; }

  std::uint64_t left_out() const { return left_out_; }
  std::uint64_t files() const { return files_; }                // files taken
  std::uint64_t packed_bytes() const { return packed_bytes_; }  // their packed data
  std::uint64_t bytes() const { return bytes_; }                // their content

 private:
  bool mark(const HUFF_ENTRY& entry, std::string& path, bool inside_taken, EntryChooser& chooser);
  void count(const HUFF_ENTRY& entry);

  bool all_ = true;
  std::unordered_set<const HUFF_ENTRY*> taken_;
  std::uint64_t left_out_ = 0, files_ = 0, packed_bytes_ = 0, bytes_ = 0;
};

// The files of a tree and their content's bytes, for the totals of a run that takes them all.
struct TreeTotals {
  std::uint64_t files = 0, bytes = 0, packed_bytes = 0;
};
TreeTotals totals_of(const HUFF_DIR& root);

}  // namespace vorc
