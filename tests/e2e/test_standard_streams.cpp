// The packfile's files on standard output (-o -): the chosen files' contents alone, in the
// walk's order, and nothing made on the disk.
#include <set>

#include "e2e_support.h"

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

}  // namespace
}  // namespace vorc::e2e
