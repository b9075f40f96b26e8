// What the end-to-end tests add to the shared support: numbered names, a comparison of whole
// trees, and the fixture with a scratch directory per test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "packfile_writer.h"
#include "process.h"

namespace vorc::e2e {

using namespace vorc::test_support;
using testdata::Kind;
using testdata::make_string;

// The status of p itself, a link not followed.
inline struct stat status_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Both times of p itself, a link not followed.
inline void set_time(const fs::path& p, long seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A symbolic link a run is expected to make, or to refuse with its frame.
struct ExpectedLink {
  std::string path, target;
  bool refused;
};

// Each link below out made with its target and no frame, or absent and named in the run's
// "Symbolic link not made" frame.
inline void expect_links(const Result& r, const fs::path& out, const std::vector<ExpectedLink>& links) {
  for (const ExpectedLink& l : links) {
    const fs::path made = out / l.path;
    const std::string frame = "Symbolic link not made: " + l.path + " -> " + l.target + ": ";
    if (l.refused) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << l.path;
      EXPECT_NE(r.err.find(frame), std::string::npos) << l.path << "\n" << r.err;
    } else {
      EXPECT_EQ(fs::read_symlink(made), l.target) << l.path;
      EXPECT_EQ(r.err.find(frame), std::string::npos) << l.path;
    }
  }
}

// prefix followed by the decimal i ("f12").
inline std::string numbered(std::string prefix, long i) {
  prefix.append(std::to_string(i));
  return prefix;
}

// "diff -r a b" is silent, and the two snapshots are equal.
inline void expect_same_trees(const fs::path& a, const fs::path& b) {
  RunOptions options;
  options.cwd = a.parent_path();
  const Result d = run_program("/usr/bin/diff", {"-r", a.string(), b.string()}, options);
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(snapshot(a), snapshot(b));
}

// ---- the fixture --------------------------------------------------------------------

class EndToEnd : public ::testing::Test {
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
