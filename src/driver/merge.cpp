#include "driver/merge.h"

#include <cerrno>

#include "entries/walk.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {
namespace {

void kept(const std::string& path) { write_err("\nKept: " + shown_on_err(path)); }

void merge_directory(const HUFF_DIR& dir, const Extension& extension, const DIRECTORY& from, const DIRECTORY& into,
                     const std::string& shown, bool replace) {
  for (const auto& child : dir.children) {
    const std::string& name = full_name(*child, extension);
    if (!from.has(name)) continue;  // not extracted (its frame said why), or met twice
    const std::string path = shown + "/" + name;
    if (!into.has(name)) {
      if (!from.move_to(name, into, name, DIRECTORY::Rename::no_replace)) {
        if (errno != EEXIST) {
          error_frame(with_reason("Can't move into place", path, errno));
          continue;
        }
      } else {
        continue;
      }
    }
    // Something is there already.
    if (const HUFF_DIR* below = child->as_dir()) {
      std::optional<DIRECTORY> source = from.open_directory(name);
      std::optional<DIRECTORY> target = into.open_directory(name);  // never through a link
      if (source && target) {
        merge_directory(*below, extension, *source, *target, path, replace);
      } else {
        kept(path);
      }
      continue;
    }
    if (!replace || into.open_directory(name)) {
      kept(path);
      continue;
    }
    // The name itself is replaced: a link there is replaced, never written through.
    if (!from.move_to(name, into, name, DIRECTORY::Rename::replace))
      error_frame(with_reason("Can't move into place", path, errno));
  }
}

}  // namespace

void merge_tree(const HUFF_DIR& root, const Extension& extension, const DIRECTORY& from, const DIRECTORY& into,
                const std::string& shown, bool replace) {
  merge_directory(root, extension, from, into, shown, replace);
}

}  // namespace vorc
