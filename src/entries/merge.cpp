#include "entries/merge.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "entries/disk_writer.h"
#include "entries/walk.h"
#include "fs/metadata.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {
namespace {

void kept(const std::string& path) { write_err("\nKept: " + shown_on_err(path)); }

void not_moved(const std::string& path, int err) { error_frame(with_reason("Can't move into place", path, err)); }

class Merge {
 public:
  Merge(const RunState& run, bool replace)
      : run_(run),
        replace_(replace),
        packfile_(FILE_SYSTEM::identity(run.reading.packfile_location)),
        writer_(run.reading.attribute_policy) {}

  // The root: when replacing, the output takes its recorded attributes too. Then, under -L,
  // every link moved in is checked, before any directory is given its attributes.
  void merge(const HUFF_DIR& root, const DIRECTORY& from, const DIRECTORY& into, const std::string& shown) {
    if (const Metadata* m = replace_ ? metadata_of(root) : nullptr) {
      writer_.directory_later(std::make_shared<OutputDir>(&into), *m, shown);
    }
    directory(root, from, into, shown);
    if (run_.reading.contained) writer_.check_links_moved_in(into);
    writer_.finish_directories();
  }

 private:
  void directory(const HUFF_DIR& dir, const DIRECTORY& from, const DIRECTORY& into, const std::string& shown) {
    NameClaims claims;  // what did not own its name was not extracted
    for (const auto& child : dir.children) {
      const std::string& name = full_name(*child);
      if (claims.claim(*child, name) != NameClaims::Claim::owns) continue;
      const std::string path = shown + "/" + name;
      if (!from.has(name)) {
        if (errno != ENOENT) not_moved(path, errno);
        continue;  // not extracted: its frame said why
      }
      if (!into.has(name)) {
        if (errno != ENOENT) {
          not_moved(path, errno);
          continue;
        }
        if (from.move_to(name, into, name, DIRECTORY::Rename::no_replace)) {
          placed(*child, into, name, path);
          continue;
        }
        if (errno != EEXIST) {
          not_moved(path, errno);
          continue;
        }
      }
      // Something is there already.
      if (const HUFF_DIR* below = child->as_dir()) {
        std::optional<DIRECTORY> target = into.open_directory(name);  // never through a link
        if (!target) {
          if (errno == ENOTDIR || errno == ELOOP) {
            kept(path);
          } else {
            not_moved(path, errno);
          }
          continue;
        }
        std::optional<DIRECTORY> source = from.open_directory(name);
        if (!source) {
          not_moved(path, errno);
          continue;
        }
        auto held = std::make_shared<OutputDir>(std::move(*target));
        std::optional<std::size_t> restored;
        if (const Metadata* m = replace_ ? metadata_of(*below) : nullptr) {
          restored = writer_.directory_later(held, *m, path);
        }
        dirs_.push_back(name);
        directory(*below, *source, *held->wait(), path);
        dirs_.pop_back();
        held.reset();
        finish_early(restored);
        continue;
      }
      if (!replace_ || into.open_directory(name)) {
        kept(path);
        continue;
      }
      // -K into the directory that holds the packfile never replaces the packfile itself.
      if (packfile_ && identity_at(into.fd(), name) == packfile_) {
        write_err("\nKept: " + shown_on_err(path) + " (the packfile being read)");
        continue;
      }
      // The name itself is replaced: a link there is replaced, never written through.
      if (from.move_to(name, into, name, DIRECTORY::Rename::replace)) {
        placed(*child, into, name, path);
      } else {
        not_moved(path, errno);
      }
    }
  }

  // node, just moved into into (the directory dirs_ leads to) as name.
  void placed(const HUFF_ENTRY& node, const DIRECTORY& into, const std::string& name, const std::string& path) {
    if (const HUFF_DIR* dir = node.as_dir()) {
      brought(*dir, &into, name, path);
    } else {
      link_placed(node, name);
    }
  }

  // A directory the tree brought whole, name in parent: it and the directories below it, as
  // the walk made them, take their modes; its links are checked. With no parent (it could not
  // be opened) only the links are.
  void brought(const HUFF_DIR& dir, const DIRECTORY* parent, const std::string& name, const std::string& path) {
    const Metadata* m = metadata_of(dir);
    std::shared_ptr<OutputDir> made;
    if (parent != nullptr) {
      if (std::optional<DIRECTORY> opened = parent->open_directory(name)) {
        made = std::make_shared<OutputDir>(std::move(*opened));
      } else if (errno != ENOENT && m != nullptr) {
        error_frame(with_reason("Can't set mode or time", path, errno));
      }
    }
    std::optional<std::size_t> restored;
    if (made && m != nullptr) restored = writer_.directory_later(made, *m, path);
    dirs_.push_back(name);
    NameClaims claims;
    for (const auto& child : dir.children) {
      const std::string& child_name = full_name(*child);
      if (claims.claim(*child, child_name) != NameClaims::Claim::owns) continue;
      if (const HUFF_DIR* sub = child->as_dir()) {
        brought(*sub, made ? made->wait() : nullptr, child_name, path + "/" + child_name);
      } else {
        link_placed(*child, child_name);
      }
    }
    dirs_.pop_back();
    made.reset();
    finish_early(restored);
  }

  // A directory whose contents are all in place, given its attributes at once and let go: a
  // tree of many directories does not hold each one open to the end. Under -L the links moved
  // in are checked first, going through every directory, so all of them wait for the end.
  void finish_early(std::optional<std::size_t> restored) {
    if (restored && !run_.reading.contained) writer_.finish_directory(*restored);
  }

  // A link (none when node is not one) moved in as name below dirs_.
  void link_placed(const HUFF_ENTRY& node, const std::string& name) {
    const EntryExtension* e = records_of(node);
    if (node.as_file() == nullptr || e == nullptr || !e->link_target) return;
    std::string path;
    for (const std::string& dir : dirs_) path = join(path, dir);
    writer_.link_moved_in(dirs_, name, *e->link_target, join(path, name));
  }

  const RunState& run_;
  const bool replace_;
  const std::optional<FileId> packfile_;  // the packfile read, never replaced
  std::vector<std::string> dirs_;         // from the output down to the directory being merged
  DiskWriter writer_;
};

}  // namespace

void merge_tree(const HUFF_DIR& root, const RunState& run, const DIRECTORY& from, const DIRECTORY& into,
                const std::string& shown, bool replace) {
  Merge(run, replace).merge(root, from, into, shown);
}

}  // namespace vorc
