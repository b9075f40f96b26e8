// What the interactive tests add to the shared support: the binary run with a given standard
// input, the order in which a run walks a directory tree, a reader of packfile headers, and
// the fixture with a scratch directory per test.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "packfile_writer.h"
#include "process.h"

namespace vorc::interactive {

using namespace vorc::test_support;

// ---- the order of a walk ----------------------------------------------------------------

struct WalkStep {
  std::string name;  // "root" for the top directory
  std::string path;  // relative to the top, "" for it
  bool is_dir = false;
};

// Depth first, in listing order, each directory before what it holds: the order in which a
// packing run asks its questions.
inline void walk_into(const fs::path& top, const std::string& rel, std::vector<WalkStep>& steps) {
  DIR* dir = ::opendir((rel.empty() ? top : top / rel).c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (fs::is_directory(top / path)) {
      steps.push_back({name, path, true});
      walk_into(top, path, steps);
    } else {
      steps.push_back({name, path, false});
    }
  }
}
inline std::vector<WalkStep> walk_order(const fs::path& top) {
  std::vector<WalkStep> steps{{"root", "", true}};
  walk_into(top, "", steps);
  return steps;
}

// ---- running the binary -----------------------------------------------------------------

// Runs the binary in cwd with input as its answers; a run that does not end within a minute
// (waiting for more input?) is a failure.
inline Result run_program_in(const fs::path& cwd, const std::vector<std::string>& args, const std::string& input) {
  RunOptions options;
  options.cwd = cwd;
  options.input = input;
  options.timeout = std::chrono::seconds(60);
  const Result r = run_binary(args, options);
  EXPECT_FALSE(r.timed_out) << "the run did not end (waiting for input?)";
  return r;
}

// Standard error with every timing suffix (" => ", digits, " second(s).\n", possibly with
// minutes) replaced by " => T\n", so that a slow machine does not change the text.
inline std::string without_timings(const std::string& err) {
  static const std::string kArrow = " => ";
  static const std::string kEnd = " second(s).\n";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t arrow = err.find(kArrow, pos);
    if (arrow == std::string::npos) break;
    const std::size_t end = err.find(kEnd, arrow);
    if (end == std::string::npos) break;
    out.append(err, pos, arrow - pos);
    out += " => T\n";
    pos = end + kEnd.size();
  }
  out.append(err, pos, std::string::npos);
  return out;
}

inline std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++n;
  return n;
}

// ---- reading a packfile's header --------------------------------------------------------

struct Record {
  char tag = 0;  // 'D' or 'F'; 'R' for the root
  std::string name;
  std::uint32_t size = 0, offset = 0, packed = 0;
  std::uint8_t flags = 0;
  std::optional<std::uint16_t> hash;  // present when the record is locked
  std::vector<Record> children;
};

struct Packfile {
  std::uint32_t header_offset = 0;
  Record root;
  bool ok = false;
  // Files in header order (depth first).
  std::vector<const Record*> files() const {
    std::vector<const Record*> out;
    collect(root, out);
    return out;
  }
  const Record* file(const std::string& name) const {
    for (const Record* r : files()) {
      if (r->name == name) return r;
    }
    return nullptr;
  }

 private:
  static void collect(const Record& dir, std::vector<const Record*>& out) {
    for (const auto& c : dir.children) {
      if (c.tag == 'F')
        out.push_back(&c);
      else
        collect(c, out);
    }
  }
};

class HeaderReader {
 public:
  explicit HeaderReader(const Bytes& b) : b_(b) {}
  Packfile read() {
    Packfile p;
    if (b_.size() < 8 || b_[0] != 'H' || b_[1] != 'U' || b_[2] != 'F' || b_[3] != 2) return p;
    pos_ = 4;
    p.header_offset = u32();
    pos_ = p.header_offset;
    p.root.tag = 'R';
    p.root.name = "root";
    if (!list(p.root, 0)) return p;
    stat(p.root);
    p.ok = !bad_;
    return p;
  }

 private:
  std::uint8_t u8() {
    if (pos_ >= b_.size()) {
      bad_ = true;
      return 0;
    }
    return b_[pos_++];
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  std::string name() {
    std::string s;
    for (std::uint8_t c = u8(); c != 0 && !bad_; c = u8()) s.push_back(static_cast<char>(c));
    return s;
  }
  void stat(Record& r) {
    r.flags = u8();
    if (r.flags & kLocked) {
      const std::uint16_t hi = u8();
      r.hash = static_cast<std::uint16_t>((hi << 8) | u8());
    }
  }
  bool list(Record& dir, int depth) {
    while (!bad_ && depth < 64) {
      const std::uint8_t tag = u8();
      if (tag == '*') return true;
      Record r;
      r.tag = static_cast<char>(tag);
      r.name = name();
      if (tag == 'F') {
        r.size = u32();
        r.offset = u32();
        r.packed = u32();
        stat(r);
      } else if (tag == 'D') {
        stat(r);
        if (!list(r, depth + 1)) return false;
      } else {
        bad_ = true;
        return false;
      }
      dir.children.push_back(std::move(r));
    }
    return false;
  }
  const Bytes& b_;
  std::size_t pos_ = 0;
  bool bad_ = false;
};

inline Packfile parse_packfile(const fs::path& path) { return HeaderReader(read_bytes(path)).read(); }

// ---- the fixture ------------------------------------------------------------------------

class Interactive : public ::testing::Test {
 protected:
  Result run(const std::vector<std::string>& args, const std::string& input = "") {
    return run_program_in(work_, args, input);
  }

  TempDir tmp_{"vorc-inter"};
  const fs::path work_ = tmp_.path();
};

// The password hashes of the texts the tests type ("abc" is 3014).
inline constexpr std::uint16_t kAbcHash = 3014;

}  // namespace vorc::interactive
