/*
 * Walks a packfile's tree once and records which entries a run takes, with totals of their files
 * and bytes. The constructor hands each child of the root to mark, which asks the chooser about
 * the entry's full path and recurses into directories; results pass back up, so a directory joins
 * the set when something below it does. totals_of sums a whole tree without a chooser.
 */
#include "entries/selection.h"

#include "entries/walk.h"
#include "support/channels.h"

namespace vorc {

Selection::Selection(const HUFF_DIR& root, EntryChooser& chooser) : all_(false) {
  std::string path;
  for (const auto& child : root.children) mark(*child, path, false, chooser);
}

void Selection::count(const HUFF_ENTRY& entry) {
  if (const HUFF_FILE* file = entry.as_file()) {
    ++files_;
    bytes_ += file->size;
    packed_bytes_ += data_length(*file);
  }
}

// path is the path of entry's directory on entry, and again on return.
bool Selection::mark(const HUFF_ENTRY& entry, std::string& path, bool inside_taken, EntryChooser& chooser) {
  // Patterns that are tried one by one make this pass long on a large tree.
  check_interrupt();
  // The one string is shared by the whole recursion: at "a" the mark is 1, "/b" is appended for
  // the child, and the resize before returning restores "a".
  const std::size_t mark_at = path.size();
  if (mark_at != 0) path.push_back('/');
  path.append(full_name(entry));
  const HUFF_DIR* dir = entry.as_dir();
  const Choice choice = chooser.choose(path, dir != nullptr, inside_taken);
  bool taken = false;
  // Nothing below a left-out directory is visited, so it adds one to left_out_ however much it
  // holds.
  if (choice == Choice::left_out) {
    ++left_out_;
  } else if (choice == Choice::taken || choice == Choice::on_the_way) {
    taken = choice == Choice::taken;
    if (dir != nullptr) {
      for (const auto& child : dir->children) {
        // The call must run for each child, even once taken is true, since it also fills the set
        // and the totals.
        if (mark(*child, path, choice == Choice::taken, chooser)) taken = true;
      }
    }
    if (taken) {
      taken_.insert(&entry);
      count(entry);
    }
  }
  path.resize(mark_at);
  return taken;
}

namespace {
void add_totals(const HUFF_DIR& dir, TreeTotals& totals) {
  for (const auto& child : dir.children) {
    if (const HUFF_DIR* below = child->as_dir()) {
      add_totals(*below, totals);
    } else if (const HUFF_FILE* file = child->as_file()) {
      ++totals.files;
      totals.bytes += file->size;
      totals.packed_bytes += data_length(*file);
    }
  }
}
}  // namespace

TreeTotals totals_of(const HUFF_DIR& root) {
  TreeTotals totals;
  add_totals(root, totals);
  return totals;
}

}  // namespace vorc
