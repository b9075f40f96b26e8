// Files for the tests that run the real binary: a scratch directory removed with everything
// below it, and whole files written and read. Trees are compared with tree_snapshot.h, test
// data come from test_data.h.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "test_data.h"
#include "tree_snapshot.h"

namespace vorc::test_support {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// $TMPDIR, or /tmp when it is unset or empty.
inline fs::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

// A new directory parent/tag-XXXXXX (canonical), removed with everything below it at the end of
// its scope; directories a test closed are opened again first so that nothing stays behind.
class TempDir {
 public:
  explicit TempDir(const std::string& tag, const fs::path& parent = temp_root()) {
    std::string pattern = (parent / tag).string();
    pattern.append("-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes content to path whole, making the directories above it.
inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(f.good()) << path;
}
inline void write_file(const fs::path& path, const Bytes& content) {
  write_file(path, std::string(content.begin(), content.end()));
}

// The whole content of path; empty when it cannot be read.
inline std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline Bytes read_bytes(const fs::path& path) {
  const std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

// The names directly in dir, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vorc::test_support
