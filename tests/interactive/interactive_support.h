// What the interactive tests add to the shared support: the order in which a run walks a
// directory tree, timings taken out of standard error, and the fixture with a scratch directory
// per test whose runs are answered through standard input.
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
#include "header_reader.h"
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

// ---- what the runs print ----------------------------------------------------------------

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

// The header of the packfile at path, as the shared reader sees it.
inline Packfile parse_packfile(const fs::path& path) { return read_header(read_bytes(path)); }

// ---- the fixture ------------------------------------------------------------------------

class Interactive : public ::testing::Test {
 protected:
  // Runs the binary in the scratch directory with input as its answers.
  Result run(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions options;
    options.input = input;
    options.timeout = std::chrono::seconds(60);
    return run_in(work_, args, options);
  }

  TempDir tmp_{"vorc-inter"};
  const fs::path work_ = tmp_.path();
};

// The password hashes of the texts the tests type ("abc" is 3014).
inline constexpr std::uint16_t kAbcHash = 3014;

}  // namespace vorc::interactive
