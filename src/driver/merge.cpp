#include "driver/merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "entries/walk.h"
#include "fs/beneath.h"
#include "fs/metadata.h"
#include "packfile/link_check.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {
namespace {

void kept(const std::string& path) { write_err("\nKept: " + shown_on_err(path)); }

void not_moved(const std::string& path, int err) { error_frame(with_reason("Can't move into place", path, err)); }

// The directory dirs leads to below top, each opened without following a link.
std::optional<DIRECTORY> opened(const DIRECTORY& top, const std::vector<std::string>& dirs) {
  std::optional<DIRECTORY> at = top.open_directory(".");
  for (const std::string& name : dirs) {
    if (at) at = at->open_directory(name);
  }
  return at;
}

class Merge {
 public:
  Merge(const RunState& run, bool replace)
      : run_(run), replace_(replace), packfile_(FILE_SYSTEM::identity(run.packfile_location)) {}

  // The root: when replacing, the output takes its recorded mode and time too.
  void root(const HUFF_DIR& root, const DIRECTORY& from, const DIRECTORY& into, const std::string& shown) {
    if (const Metadata* m = replace_ ? metadata_of(root, run_.extension) : nullptr) {
      restored_.push_back({std::nullopt, into.fd(), m, shown});
    }
    directory(root, from, into, shown);
  }

  // Every link moved in, resolved on the disk below top: one that leads out of it is removed.
  // Before any directory's mode is given, so that each can still be gone into and changed.
  void check_links(const DIRECTORY& top) const {
    for (const Placed& link : links_) {
      const Beneath where = resolve_beneath(top, link.dirs, *link.target);
      if (where == Beneath::inside) continue;
      std::optional<DIRECTORY> dir = opened(top, link.dirs);
      struct stat st {};
      if (dir && ::fstatat(dir->fd(), link.name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        ::unlinkat(dir->fd(), link.name->c_str(), 0);
      }
      error_frame("Symbolic link not made: " + shown_on_err(link.path) + " -> " + shown_on_err(*link.target) + ": " +
                  link_problem_text(where == Beneath::escapes ? LinkProblem::escapes : LinkProblem::too_many_links));
    }
  }

  // Deepest first: each directory was met before those below it.
  void restore_directories() const {
    for (auto it = restored_.rbegin(); it != restored_.rend(); ++it) {
      const Metadata& m = *it->metadata;
      if (!set_mode_and_time(it->fd, restored_mode(m, run_), m.mtime_seconds, m.mtime_nanoseconds)) {
        error_frame(with_reason("Can't set mode or time", it->path, errno));
      } else if (const auto kept = time_not_kept(it->fd, m.mtime_seconds)) {
        time_clamped(it->path, m.mtime_seconds, *kept);
      }
    }
  }

 private:
  void directory(const HUFF_DIR& dir, const DIRECTORY& from, const DIRECTORY& into, const std::string& shown) {
    std::set<std::string> seen;  // a name met twice was extracted once, as the first
    for (const auto& child : dir.children) {
      const std::string& name = full_name(*child, run_.extension);
      if (!valid_name(name) || !seen.insert(name).second) continue;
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
        const Metadata* m = replace_ ? metadata_of(*below, run_.extension) : nullptr;
        const std::size_t at = restored_.size();
        if (m != nullptr) restored_.push_back({std::nullopt, target->fd(), m, path});
        dirs_.push_back(name);
        directory(*below, *source, *target, path);
        dirs_.pop_back();
        if (m != nullptr) restored_[at].owned = std::move(target);
        continue;
      }
      if (!replace_ || into.open_directory(name)) {
        kept(path);
        continue;
      }
      // -K into the directory that holds the packfile never replaces the packfile itself.
      struct stat there {};
      if (packfile_ && ::fstatat(into.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          FileId{there.st_dev, there.st_ino} == *packfile_) {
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
    const Metadata* m = metadata_of(dir, run_.extension);
    std::optional<DIRECTORY> made;
    if (parent != nullptr) {
      made = parent->open_directory(name);
      if (!made && errno != ENOENT && m != nullptr) error_frame(with_reason("Can't set mode or time", path, errno));
    }
    const std::size_t at = restored_.size();
    if (made && m != nullptr) restored_.push_back({std::nullopt, made->fd(), m, path});
    dirs_.push_back(name);
    std::set<std::string> seen;
    for (const auto& child : dir.children) {
      const std::string& child_name = full_name(*child, run_.extension);
      if (!valid_name(child_name) || !seen.insert(child_name).second) continue;
      if (const HUFF_DIR* sub = child->as_dir()) {
        brought(*sub, made ? &*made : nullptr, child_name, path + "/" + child_name);
      } else {
        link_placed(*child, child_name);
      }
    }
    dirs_.pop_back();
    if (made && m != nullptr) restored_[at].owned = std::move(made);
  }

  // A link (none when node is not one) moved in as name below dirs_.
  void link_placed(const HUFF_ENTRY& node, const std::string& name) {
    const EntryExtension* e = run_.extension.of(node);
    if (node.as_file() == nullptr || e == nullptr || !e->link_target) return;
    std::string path;
    for (const std::string& dir : dirs_) path = join(path, dir);
    links_.push_back({dirs_, &name, &*e->link_target, join(path, name)});
  }

  const RunState& run_;
  const bool replace_;
  const std::optional<FileId> packfile_;  // the packfile read, never replaced
  std::vector<std::string> dirs_;         // from the output down to the directory being merged
  // A directory whose recorded mode and time it is given once everything is in it; owned
  // unless it is the output itself.
  struct Restored {
    std::optional<DIRECTORY> owned;
    int fd;
    const Metadata* metadata;
    std::string path;
  };
  std::vector<Restored> restored_;
  // A link moved in: its directories below the output, its name, its target, its path in the
  // packfile (as the walk's frames name it).
  struct Placed {
    std::vector<std::string> dirs;
    const std::string* name;
    const std::string* target;
    std::string path;
  };
  std::vector<Placed> links_;
};

}  // namespace

void merge_tree(const HUFF_DIR& root, const RunState& run, const DIRECTORY& from, const DIRECTORY& into,
                const std::string& shown, bool replace) {
  Merge merge(run, replace);
  merge.root(root, from, into, shown);
  merge.check_links(into);
  merge.restore_directories();
}

}  // namespace vorc
