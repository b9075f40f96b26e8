#include "packfile/entry_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "fs/file_system.h"
#include "fs/tree_scan.h"
#include "support/channels.h"
#include "support/report.h"
#include "support/threads.h"

namespace vorc {

std::unique_ptr<HUFF_ENTRY> HUFF_DIR::clone() const {
  auto copy = std::make_unique<HUFF_DIR>(name);
  copy->stat() = stat();
  for (const auto& child : children) copy->add_entry(child->clone());
  return copy;
}

HUFF_ENTRY& HUFF_DIR::add_entry(std::unique_ptr<HUFF_ENTRY> node) {
  children.push_back(std::move(node));
  return *children.back();
}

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
  if (scanned.changed) {
    // A directory swapped for a link or another directory since its parent was listed: left
    // out, with the frame a changed file gets.
    report_left_out("File changed while being packed", shown);
    return nullptr;
  }
  if (scanned.list_err == 0) return &scanned.entries;
  write_out("\nBuild: error");
  report_left_out("Can't read directory" + reason(scanned.list_err), shown);
  return nullptr;
}

// self: the device and inode of the directory at path, at depth levels below the top.
void fill(HUFF_DIR& dir, const std::string& path, const std::string& shown_path, const std::vector<ScannedEntry>& names,
          TreeScan& scan, const BuildExclusions& exclude, std::pair<dev_t, ino_t> self, int depth,
          std::size_t root_length) {
  for (const ScannedEntry& entry : names) {
    const std::string& name = entry.name;
    if (!exclude.names.empty() && exclude.names.count({self, name}) != 0) continue;
    const std::string child_path = path + "/" + name;
    const std::string shown = shown_path + "/" + name;
    if (entry.status_err != 0) {
      report_left_out("Can't examine" + reason(entry.status_err), shown);
      continue;
    }
    if (name.size() > kMaxNameLength) {
      report_left_out("Name too long (64 bytes or more)", shown);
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
      fill(*node, child_path, shown, *listing, scan, exclude, {st.st_dev, st.st_ino}, depth + 1, root_length);
      dir.add_entry(std::move(node));
    } else if (S_ISREG(st.st_mode)) {
      if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFu) {
        report_left_out("File too large (4 GiB or more)", shown);
        continue;
      }
      auto node = std::make_unique<HUFF_FILE>(name);
      node->size = static_cast<std::uint32_t>(st.st_size);
      node->file = child_path;
      node->place = {root_length, {st.st_dev, st.st_ino}, entry.is_symlink(), true};
      dir.add_entry(std::move(node));
    } else {
      report_left_out("Not a regular file (a FIFO, socket or device)", shown);
    }
  }
}

}  // namespace

void build_from(HUFF_DIR& dir, const std::string& path, const std::string& shown_path, const BuildExclusions& exclude,
                unsigned workers) {
  TreeScan scan(path, std::min(workers, kScanHelpers), kMaxNameLength, kMaxDepth);
  const ScannedDirectory top = scan.take(path, 0);
  const auto* names = listing_of(top, shown_path);
  if (names == nullptr) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) st = {};
  fill(dir, path, shown_path, *names, scan, exclude, {st.st_dev, st.st_ino}, 0, path.size());
}

}  // namespace vorc
