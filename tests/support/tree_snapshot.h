// A record of everything below a directory, for tests and fuzzers alike: each path (relative)
// with its kind and its content or link target, and with its mode when asked. Two snapshots
// compare equal when nothing below changed.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace vorc::test_support {

// Path -> "dir", "file:<content>", "link:<target>" or "other"; with modes, each value is
// prefixed with the permission bits in octal and a blank ("0644 file:hello").
using Snapshot = std::map<std::string, std::string>;

struct SnapshotOptions {
  std::vector<std::string> skip;  // relative paths left out, with everything below them
  bool modes = false;             // record each entry's permission bits too
};

// Everything below root; empty when root does not exist. Nothing is followed through a link.
inline Snapshot snapshot(const std::filesystem::path& root, const SnapshotOptions& options = {}) {
  namespace fs = std::filesystem;
  Snapshot snap;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Lexically: fs::relative would follow a link to the entry it names.
    const std::string rel = it->path().lexically_relative(root).string();
    bool skipped = false;
    for (const auto& s : options.skip) skipped = skipped || rel == s || rel.starts_with(s + "/");
    struct stat st {};
    const bool have_stat = ::lstat(it->path().c_str(), &st) == 0;
    if (skipped) {
      if (have_stat && S_ISDIR(st.st_mode)) it.disable_recursion_pending();
      continue;
    }
    std::string value;
    if (!have_stat) {
      value = "other";
    } else if (S_ISLNK(st.st_mode)) {
      value = "link:" + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      value = "dir";
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      value = "file:" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      value = "other";
    }
    if (options.modes) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o ", static_cast<unsigned>(st.st_mode & 07777));
      value.insert(0, mode);
    }
    snap[rel] = std::move(value);
  }
  return snap;
}

// The first difference between two snapshots ("removed: a/b", "changed: a", "added: c"), or
// an empty text when they are equal. Short, where printing whole snapshots would not be.
inline std::string first_difference(const Snapshot& before, const Snapshot& after) {
  for (const auto& [path, value] : before) {
    const auto it = after.find(path);
    if (it == after.end()) return "removed: " + path;
    if (it->second != value) return "changed: " + path;
  }
  for (const auto& [path, value] : after) {
    if (!before.contains(path)) return "added: " + path;
  }
  return {};
}

}  // namespace vorc::test_support
