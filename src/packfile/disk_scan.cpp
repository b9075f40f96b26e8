// The build of an entry tree from the disk: the input directory listed (ahead, on helper
// threads, by fs/tree_scan.h), what cannot be packed faithfully reported and left out, and
// what the header cannot say of each node put into its records.
#include "packfile/disk_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "fs/file_system.h"
#include "fs/metadata.h"
#include "fs/path.h"
#include "fs/tree_scan.h"
#include "packfile/alias.h"
#include "packfile/extension.h"
#include "support/channels.h"
#include "support/report.h"
#include "support/threads.h"

namespace vorc {

namespace {

// Helper threads that read the tree ahead: listing and reading statuses is system calls on
// the cached directories, and beyond this many they wait on each other in the kernel.
constexpr unsigned kScanHelpers = 8;

void report_left_out(const std::string& why, const std::string& shown) {
  error_frame(why + ": " + shown_on_err(shown));
}

// The names of a scanned directory; when it could not be listed, reports that ("\nBuild: error"
// and a frame naming it) and gives none.
const std::vector<ScannedEntry>* listing_of(const ScannedDirectory& scanned, const std::string& shown) {
  if (scanned.list_err == 0) return &scanned.entries;
  write_out("\nBuild: error");
  report_left_out("Can't read directory" + reason(scanned.list_err), shown);
  return nullptr;
}

// Whether the user's patterns leave the entry out; rel is the path of its directory below the
// top ("" at the top).
bool left_out_by_patterns(const BuildExclusions& exclude, const std::string& rel, const ScannedEntry& entry,
                          std::uint64_t& left_out) {
  if (exclude.patterns == nullptr || exclude.patterns->empty()) return false;
  const std::string path = rel.empty() ? entry.name : rel + "/" + entry.name;
  const bool is_dir = entry.status_err == 0 && S_ISDIR(entry.status.st_mode);
  if (!exclude.patterns->matches(path, is_dir)) return false;
  ++left_out;
  return true;
}

// The target of the link name of the directory at path; none, after the frame that says why.
std::optional<std::string> link_target_of(const std::string& path, const std::string& name, const std::string& shown) {
  std::optional<std::string> target = read_link_at(AT_FDCWD, path + "/" + name, kMaxLinkTarget);
  if (!target) report_left_out("Can't read symbolic link" + reason(errno), shown);
  return target;
}

// The name each entry of a listing has in the header: itself, or (with records) the alias of a
// long name. Names the format cannot hold are left as they are, and left out by fill.
std::vector<std::string> header_names_of(const std::vector<ScannedEntry>& names, bool records) {
  std::vector<std::string> in_header;
  in_header.reserve(names.size());
  for (const ScannedEntry& entry : names) in_header.push_back(entry.name);
  // Short names are their own header names: a directory without a long name has no alias to make.
  if (!records || std::none_of(names.begin(), names.end(), [](const ScannedEntry& e) { return needs_alias(e.name); })) {
    return in_header;
  }
  std::vector<std::string> kept;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].name.size() > kMaxLongName) continue;
    kept.push_back(names[i].name);
    where.push_back(i);
  }
  std::vector<std::string> aliases = header_names(kept);
  for (std::size_t k = 0; k < kept.size(); ++k) in_header[where[k]] = std::move(aliases[k]);
  return in_header;
}

// self: the device and inode of the directory at path, at depth levels below the top. With
// records, what the format's header cannot say of each node goes there: its mode and time, the
// full name of a long name, the target of a symbolic link (packed as a link, never followed).
// rel: its path below the top.
void fill(HUFF_DIR& dir, const std::string& path, const std::string& shown_path, const std::vector<ScannedEntry>& names,
          TreeScan& scan, const BuildExclusions& exclude, std::pair<dev_t, ino_t> self, int depth, bool records,
          const std::string& rel, std::uint64_t& left_out, std::size_t root_length, OwnerNames& owners) {
  const std::vector<std::string> in_header = header_names_of(names, records);
  const std::size_t max_name = records ? kMaxLongName : kMaxNameLength;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ScannedEntry& entry = names[i];
    const std::string& name = entry.name;
    if (!exclude.names.empty() && exclude.names.count({self, name}) != 0) continue;
    if (left_out_by_patterns(exclude, rel, entry, left_out)) continue;
    const std::string child_path = path + "/" + name;
    const std::string shown = shown_path + "/" + name;
    if (entry.status_err != 0) {
      report_left_out("Can't examine" + reason(entry.status_err), shown);
      continue;
    }
    if (name.size() > max_name) {
      report_left_out(records ? "Name too long (256 bytes or more)" : "Name too long (64 bytes or more)", shown);
      continue;
    }
    // Set on each node made: its name in the header, and what the records keep of it.
    auto keep = [&](HUFF_ENTRY& node, const struct stat& status) {
      node.name = in_header[i];
      if (!records) return;
      EntryExtension& e = node.records.edit();
      e.metadata = attributes_of(status);
      e.metadata->owner = owners.of(status);
      if (node.name != name) e.full_name = name;
    };
    if (records && entry.is_symlink()) {
      std::optional<std::string> target = link_target_of(path, name, shown);
      if (!target) continue;
      auto node = std::make_unique<HUFF_FILE>(name);
      node->size = static_cast<std::uint32_t>(target->size());
      keep(*node, entry.status);
      node->records.edit().link_target = std::move(*target);
      dir.add_entry(std::move(node));
      continue;
    }
    struct stat st = entry.status;
    if (entry.is_symlink()) {
      if (entry.target_err != 0) {
        report_left_out("Dangling symbolic link", shown);
        continue;
      }
      st = entry.target;
      if (S_ISDIR(st.st_mode)) {
        report_left_out("Symbolic link to a directory, not followed", shown);
        continue;
      }
    }
    if (exclude.files.count({st.st_dev, st.st_ino}) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 > kMaxDepth) {
        report_left_out("Directory nested too deep", shown);
        continue;
      }
      const ScannedDirectory below = scan.take(child_path, depth + 1, FileId{st.st_dev, st.st_ino});
      const auto* listing = listing_of(below, shown);
      if (listing == nullptr) continue;
      auto node = std::make_unique<HUFF_DIR>(name);
      keep(*node, st);
      fill(*node, child_path, shown, *listing, scan, exclude, {st.st_dev, st.st_ino}, depth + 1, records,
           rel.empty() ? name : rel + "/" + name, left_out, root_length, owners);
      dir.add_entry(std::move(node));
    } else if (S_ISREG(st.st_mode)) {
      // Only the section holds a size past the header's field: the plain layout leaves such a file out.
      if (!records && static_cast<std::uint64_t>(st.st_size) > kWideSize) {
        report_left_out("File too large (4 GiB or more) for the plain layout of -p", shown);
        continue;
      }
      auto node = std::make_unique<HUFF_FILE>(name);
      node->size = static_cast<std::uint64_t>(st.st_size);
      node->file = child_path;
      node->place = {root_length, {st.st_dev, st.st_ino}, entry.is_symlink(), true};
      keep(*node, st);
      // Fewer blocks than the size: a file with holes, whose holes a reading run leaves again.
      if (records && static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size)) {
        if (const std::uint64_t holes = hole_bytes(child_path); holes != 0) node->records.edit().holes = holes;
      }
      dir.add_entry(std::move(node));
    } else if (records && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
      // Kept as an empty file with its kind in its records; never opened.
      auto node = std::make_unique<HUFF_FILE>(name);
      keep(*node, st);
      const char kind = S_ISFIFO(st.st_mode) ? 'p' : S_ISCHR(st.st_mode) ? 'c' : 'b';
      node->records.edit().special =
          kind == 'p' ? Special{kind, 0, 0} : Special{kind, major(st.st_rdev), minor(st.st_rdev)};
      dir.add_entry(std::move(node));
    } else if (records && S_ISSOCK(st.st_mode)) {
      report_left_out("A socket, left out", shown);
    } else {
      report_left_out("Not a regular file (a FIFO, socket or device)", shown);
    }
  }
}

}  // namespace

namespace {

// The read-ahead of the tree at path, whose top lies at rel below the top the patterns see.
std::unique_ptr<TreeScan> start_scan(const std::string& path, const BuildExclusions& exclude, unsigned workers,
                                     bool records, const std::string& rel) {
  // The scan matches the patterns below its own top: below another, the walk alone does.
  return std::make_unique<TreeScan>(path, std::min(workers, kScanHelpers), records ? kMaxLongName : kMaxNameLength,
                                    kMaxDepth, rel.empty() ? exclude.patterns : nullptr);
}

// build_from, for a tree whose top lies at rel below the top the patterns see ("" for the top).
std::uint64_t build_below(HUFF_DIR& dir, const std::string& path, const std::string& shown_path,
                          const BuildExclusions& exclude, unsigned workers, bool records, const std::string& rel,
                          TreeScan* ahead = nullptr) {
  std::unique_ptr<TreeScan> own = ahead == nullptr ? start_scan(path, exclude, workers, records, rel) : nullptr;
  TreeScan& scan = ahead != nullptr ? *ahead : *own;
  const ScannedDirectory top = scan.take(path, 0);
  const auto* names = listing_of(top, shown_path);
  if (names == nullptr) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) st = {};
  OwnerNames owners;
  if (records && st.st_ino != 0) {
    EntryExtension& e = dir.records.edit();
    e.metadata = attributes_of(st);
    e.metadata->owner = owners.of(st);
  }
  std::uint64_t left_out = 0;
  fill(dir, path, shown_path, *names, scan, exclude, {st.st_dev, st.st_ino}, 0, records, rel, left_out, path.size(),
       owners);
  return left_out;
}

}  // namespace

std::uint64_t build_from(HUFF_DIR& dir, const std::string& path, const std::string& shown_path,
                         const BuildExclusions& exclude, unsigned workers, bool records, TreeScan* ahead) {
  return build_below(dir, path, shown_path, exclude, workers, records, "", ahead);
}

std::unique_ptr<TreeScan> scan_ahead(const std::string& path, const BuildExclusions& exclude, unsigned workers,
                                     bool with_records) {
  return start_scan(path, exclude, workers, with_records, "");
}

std::uint64_t add_named_input(HUFF_DIR& root, const std::string& path, const std::string& shown,
                              const BuildExclusions& exclude, unsigned workers, bool records) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name = name.substr(name.rfind('/') + 1);
  struct stat st {};
  if (name.empty() || ::stat(path.c_str(), &st) != 0) {
    report_left_out(name.empty() ? "Not a name to pack under" : "Can't examine" + reason(errno), shown);
    return 0;
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (exclude.patterns != nullptr && exclude.patterns->matches(name, is_dir)) return 1;
  if (exclude.files.count({st.st_dev, st.st_ino}) != 0) return 0;
  struct stat parent {};
  if (!exclude.names.empty() && ::stat(parent_path(path).c_str(), &parent) == 0 &&
      exclude.names.count({{parent.st_dev, parent.st_ino}, name}) != 0) {
    return 0;
  }
  if (name.size() > (records ? kMaxLongName : kMaxNameLength)) {
    report_left_out(records ? "Name too long (256 bytes or more)" : "Name too long (64 bytes or more)", shown);
    return 0;
  }
  // Its name in the header (the alias of a long name) and what the records keep of it.
  const std::string in_header = records ? header_names({name}).front() : name;
  auto keep = [&](HUFF_ENTRY& node) {
    node.name = in_header;
    if (!records) return;
    EntryExtension& e = node.records.edit();
    e.metadata = attributes_of(st);
    e.metadata->owner = OwnerNames().of(st);
    if (in_header != name) e.full_name = name;
  };
  std::uint64_t left_out = 0;
  if (is_dir) {
    auto node = std::make_unique<HUFF_DIR>(name);
    left_out = build_below(*node, path, shown, exclude, workers, records, name);
    keep(*node);
    root.add_entry(std::move(node));
  } else if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFu) {
      report_left_out("File too large (4 GiB or more)", shown);
      return 0;
    }
    struct stat own {};
    const bool through_link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    auto node = std::make_unique<HUFF_FILE>(name);
    node->size = static_cast<std::uint32_t>(st.st_size);
    node->file = path;
    node->place = {parent_path(path).size(), {st.st_dev, st.st_ino}, through_link, true};
    keep(*node);
    root.add_entry(std::move(node));
  } else {
    report_left_out("Not a regular file (a FIFO, socket or device)", shown);
  }
  return left_out;
}

}  // namespace vorc
