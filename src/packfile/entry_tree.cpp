#include "packfile/entry_tree.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "fs/file_system.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {

std::unique_ptr<HUFF_ENTRY> HUFF_DIR::clone() const {
  auto copy = std::make_unique<HUFF_DIR>(name);
  copy->flags = flags;
  copy->password_hash = password_hash;
  for (const auto& child : children) copy->add_entry(child->clone());
  return copy;
}

HUFF_ENTRY& HUFF_DIR::add_entry(std::unique_ptr<HUFF_ENTRY> node) {
  children.push_back(std::move(node));
  return *children.back();
}

namespace {

void leave_out(const std::string& why, const std::string& shown) { error_frame(why + ": " + shown_on_err(shown)); }

// Lists path; on failure reports it ("\nBuild: error" and a frame naming it) and gives none.
std::optional<std::vector<std::string>> listing_of(const std::string& path, const std::string& shown) {
  auto names = FILE_SYSTEM::list(path);
  if (!names) {
    const int err = errno;
    write_out("\nBuild: error");
    leave_out(std::string("Can't read directory (") + std::strerror(err) + ")", shown);
  }
  return names;
}

// self: the device and inode of the directory at path.
void fill(HUFF_DIR& dir, const std::string& path, const std::string& shown_path, const std::vector<std::string>& names,
          const BuildExclusions& exclude, std::pair<dev_t, ino_t> self, int depth) {
  for (const std::string& name : names) {
    if (!exclude.names.empty() && exclude.names.count({self, name}) != 0) continue;
    const std::string child_path = path + "/" + name;
    const std::string shown = shown_path + "/" + name;
    const auto entry = FILE_SYSTEM::get_entry(child_path);
    if (!entry) {
      leave_out(std::string("Can't examine (") + std::strerror(errno) + ")", shown);
      continue;
    }
    if (name.size() > kMaxNameLength) {
      leave_out("Name too long (64 bytes or more)", shown);
      continue;
    }
    struct stat st = entry->status;
    if (entry->is_symlink()) {
      if (::stat(child_path.c_str(), &st) != 0) {
        leave_out("Dangling symbolic link", shown);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        leave_out("Symbolic link to a directory, not followed", shown);
        continue;
      }
    }
    if (exclude.files.count({st.st_dev, st.st_ino}) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 > kMaxDepth) {
        leave_out("Directory nested too deep", shown);
        continue;
      }
      const auto listing = listing_of(child_path, shown);
      if (!listing) continue;
      auto node = std::make_unique<HUFF_DIR>(name);
      fill(*node, child_path, shown, *listing, exclude, {st.st_dev, st.st_ino}, depth + 1);
      dir.add_entry(std::move(node));
    } else if (S_ISREG(st.st_mode)) {
      if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFu) {
        leave_out("File too large (4 GiB or more)", shown);
        continue;
      }
      auto node = std::make_unique<HUFF_FILE>(name);
      node->size = static_cast<std::uint32_t>(st.st_size);
      node->file = child_path;
      dir.add_entry(std::move(node));
    } else {
      leave_out("Not a regular file (a FIFO, socket or device)", shown);
    }
  }
}

}  // namespace

void build_from(HUFF_DIR& dir, const std::string& path, const std::string& shown_path, const BuildExclusions& exclude,
                int depth) {
  const auto names = listing_of(path, shown_path);
  if (!names) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) st = {};
  fill(dir, path, shown_path, *names, exclude, {st.st_dev, st.st_ino}, depth);
}

}  // namespace vorc
