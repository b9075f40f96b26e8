// A record of everything below a directory: each path with its kind, mode, size, link target
// and a digest of its content. Two snapshots compare equal when nothing below changed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vorc_fuzz {

struct NodeState {
  int kind = 0;  // 'd', 'f', 'l' or '?'
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t digest = 0;
  std::string link;
  bool operator==(const NodeState&) const = default;
};

using Snapshot = std::map<std::string, NodeState>;

inline std::uint64_t file_digest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  char buffer[1 << 14];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      h = (h ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
  }
  return h;
}

// Every path below root, relative to it; the paths in skip (relative, with everything below
// them) are left out.
inline Snapshot snapshot(const std::filesystem::path& root, const std::vector<std::string>& skip = {}) {
  Snapshot result;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || rel == s || rel.starts_with(s + "/");
    if (skipped) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    NodeState node;
    if (::lstat(it->path().c_str(), &st) != 0) {
      node.kind = '?';
    } else if (S_ISLNK(st.st_mode)) {
      node.kind = 'l';
      node.link = std::filesystem::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      node.kind = 'd';
    } else if (S_ISREG(st.st_mode)) {
      node.kind = 'f';
      node.size = static_cast<std::uint64_t>(st.st_size);
      node.digest = file_digest(it->path());
    } else {
      node.kind = '?';
    }
    node.mode = st.st_mode & 07777;
    result[rel] = node;
  }
  return result;
}

// The first difference between two snapshots, or an empty text.
inline std::string first_difference(const Snapshot& before, const Snapshot& after) {
  for (const auto& [path, node] : before) {
    auto it = after.find(path);
    if (it == after.end()) return "removed: " + path;
    if (!(it->second == node)) return "changed: " + path;
  }
  for (const auto& [path, node] : after) {
    if (!before.count(path)) return "added: " + path;
  }
  return {};
}

}  // namespace vorc_fuzz
