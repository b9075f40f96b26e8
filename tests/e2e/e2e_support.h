// What the end-to-end tests add to the shared support: runs with a longer time limit, test
// text, a comparison of whole trees, and the fixture with a scratch directory per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "packfile_writer.h"
#include "process.h"

namespace vorc::e2e {

using namespace vorc::test_support;

// prefix followed by the decimal i ("f12").
inline std::string numbered(std::string prefix, long i) {
  prefix.append(std::to_string(i));
  return prefix;
}

inline std::string text_bytes(std::size_t n, std::uint32_t seed) {
  static const char* kWords[] = {"tree", "file", "pack", "the", "of", "directory", "name", "block", "\n", "data"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % 10];
    s += ' ';
  }
  s.resize(n);
  return s;
}

// ---- running the binary -------------------------------------------------------------

// A run may take two minutes here: the trees are large, and the sanitizer build is slow.
struct RunOptions : test_support::RunOptions {
  RunOptions() { timeout = std::chrono::seconds(120); }
};

// Runs program with args in cwd; a run that does not end in time is a failure.
inline Result run_program_in(const fs::path& cwd, const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& opt = {}) {
  test_support::RunOptions options = opt;
  options.cwd = cwd;
  const Result r = run_program(program, args, options);
  EXPECT_FALSE(r.timed_out) << "the run did not end within "
                            << std::chrono::duration_cast<std::chrono::seconds>(opt.timeout).count() << " s";
  return r;
}

// Runs the binary under test.
inline Result run_in(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& opt = {}) {
  return run_program_in(cwd, VORC_BINARY, args, opt);
}

// "diff -r a b" is silent.
inline void expect_same_trees(const fs::path& a, const fs::path& b) {
  const Result d = run_program_in(a.parent_path(), "/usr/bin/diff", {"-r", a.string(), b.string()});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(snapshot(a), snapshot(b));
}

// ---- the fixture --------------------------------------------------------------------

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_ / "w";
    fs::create_directories(work_);
  }

  // Runs the binary in the working directory.
  Result run(const std::vector<std::string>& args, const RunOptions& opt = {}) { return run_in(work_, args, opt); }

  // Packs dir into pack and unpacks it into out; both runs must succeed.
  void round_trip(const std::string& dir, const std::string& pack, const std::string& out) {
    const Result p = run({"-i", dir, "-o", pack});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "\n");
    const Result u = run({"-i", pack, "-o", out});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.out, "\n");
  }

  TempDir tmp_{"vorc-e2e"};
  const fs::path root_ = tmp_.path();  // holds work_ and nothing the program is told about
  fs::path work_;                      // the working directory of every run
};

}  // namespace vorc::e2e
