// The packfile's files on standard output (-o -): the chosen files' contents alone, in the
// walk's order, and nothing made on the disk. The packfile on standard input (-i -): spooled
// into the temporary directory and gone after the run, whatever its end; and on standard
// output when packing.
#include <set>

#include "e2e_support.h"
#include "header_reader.h"

namespace vorc::e2e {
namespace {

class StandardStreams : public EndToEnd {
 protected:
  // A packfile of a small tree: a, d/b, d/c, d/e/f (text of several sizes, one empty).
  void pack_tree() {
    write_file(work_ / "t/a", "alpha\n");
    write_file(work_ / "t/d/b", make_string(Kind::kText, 70000, 1));
    write_file(work_ / "t/d/c", "");
    write_file(work_ / "t/d/e/f", make_string(Kind::kRandom, 5000, 2));
    const Result p = run({"-i", "t", "-o", "p.huf"});
    ASSERT_EQ(p.status, 0) << p.err;
  }
  // Every name in the working directory, to show that a run made nothing there.
  std::set<std::string> names() {
    const auto v = names_in(work_);
    return {v.begin(), v.end()};
  }
};

TEST_F(StandardStreams, ChosenFilesGoToStandardOutputInWalkOrderAndNothingElse) {
  pack_tree();
  const std::set<std::string> before = names();
  struct Case {
    std::vector<std::string> choose;
    std::string out;
  };
  const std::string b = read_file(work_ / "t/d/b"), f = read_file(work_ / "t/d/e/f");
  const std::vector<Case> cases = {
      {{"-s", "a"}, "alpha\n"},
      {{"-s", "d"}, b + f},                         // a directory: every file below it
      {{"-s", "d/e/f", "-s", "a"}, "alpha\n" + f},  // the walk's order, not the command line's
      {{"-s", "d", "-n", "b"}, f},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-i", "p.huf", "-o", "-"};
    args.insert(args.end(), c.choose.begin(), c.choose.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << c.choose[1] << r.err;
    EXPECT_TRUE(r.out == c.out) << c.choose[1] << ": " << r.out.size() << " bytes, not " << c.out.size();
  }
  EXPECT_EQ(names(), before);
}

TEST_F(StandardStreams, NoChoiceAndADamagedFileAreErrors) {
  pack_tree();
  const Result none = run({"-i", "p.huf", "-o", "-"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("-o - writes the files chosen with -s to standard output: no file is chosen"),
            std::string::npos)
      << none.err;
  EXPECT_FALSE(fs::exists(work_ / "-"));

  // The first file's packed data begin at offset 8: one changed byte there damages a alone.
  Bytes pack = read_bytes(work_ / "p.huf");
  pack[9] ^= 0x55;
  write_file(work_ / "p.huf", pack);
  const Result damaged = run({"-i", "p.huf", "-o", "-", "-s", "a"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find(": a"), std::string::npos) << damaged.err;
  const Result rest = run({"-i", "p.huf", "-o", "-", "-s", "d/e"});
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_TRUE(rest.out == read_file(work_ / "t/d/e/f"));
}

TEST_F(StandardStreams, AReaderThatStopsEarlyEndsTheRunWithAnError) {
  write_file(work_ / "t/big", make_string(Kind::kText, 4 << 20, 1));
  ASSERT_EQ(run({"-i", "t", "-o", "p.huf"}).status, 0);
  RunOptions options;
  options.cwd = work_;
  const Result r = run_program(
      "/bin/bash", {"-c", "set -o pipefail; '" VORC_BINARY "' -i p.huf -o - -s big 2>err | head -c 10 >/dev/null"},
      options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(read_file(work_ / "err").find("Write error: standard output (Broken pipe)"), std::string::npos)
      << read_file(work_ / "err");
}

TEST_F(StandardStreams, APackfileOnStandardInputReadsAsFromItsFileAndLeavesNothing) {
  pack_tree();
  const std::string pack = read_file(work_ / "p.huf");
  const fs::path spool = root_ / "tmp";
  fs::create_directories(spool);
  RunOptions options;
  options.in_child = [spool] { ::setenv("TMPDIR", spool.c_str(), 1); };
  options.input = pack;
  const Result whole = run({"-i", "-", "-o", "out"}, options);
  EXPECT_EQ(whole.status, 0) << whole.err;
  expect_same_trees(work_ / "t", work_ / "out");
  const Result one = run({"-i", "-", "-o", "-", "-s", "d/e"}, options);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(one.out == read_file(work_ / "t/d/e/f"));
  const Result tested = run({"-i", "-", "-t"}, options);
  EXPECT_EQ(tested.status, 0) << tested.err;
  // -o - when packing: the bytes of the packfile packed into a file, and nothing else.
  const Result packed = run({"-i", "t", "-o", "-"}, options);
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_TRUE(packed.out == pack) << packed.out.size() << " bytes, not " << pack.size();

  // Closed early, in the prologue, the data or the header: refused before anything is made. (A
  // cut inside the trailer reads as a packfile without one, as it does from a file.)
  const std::size_t header = read_header(read_bytes(work_ / "p.huf")).header_offset;
  for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, header / 2, header + 3}) {
    options.input = pack.substr(0, cut);
    const Result r = run({"-i", "-", "-o", "cut"}, options);
    EXPECT_EQ(r.status, 1) << cut;
    EXPECT_NE(r.err.find("==== Error ===="), std::string::npos) << cut << r.err;
    EXPECT_FALSE(fs::exists(work_ / "cut")) << cut;
  }
  EXPECT_TRUE(names_in(spool).empty());
}

}  // namespace
}  // namespace vorc::e2e
