// Several inputs in one packing run: -A puts each named file or directory in the root under its
// own name, -T reads the names from a file or standard input, both beside -i's directory or
// without it; a single file is packed as the root's one entry. A name met twice in the root is
// refused, naming both paths, and nothing is written.
#include "e2e_support.h"

namespace vorc::e2e {
namespace {

class Inputs : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    write_file(work_ / "a" / "x" / "f", make_string(Kind::kText, 5000, 1));
    write_file(work_ / "a" / "top", "top");
    write_file(work_ / "b" / "g", "g");
    write_file(work_ / "c" / "x", "a file named x");
    write_file(work_ / "single.txt", make_string(Kind::kText, 700, 2));
  }
  // Packs with the words, extracts into out; the tree that came out.
  Snapshot packed(const std::vector<std::string>& words, const std::string& input = "") {
    fs::remove_all(work_ / "p.pack");
    fs::remove_all(work_ / "out");
    std::vector<std::string> all = words;
    all.insert(all.end(), {"-o", "p.pack"});
    RunOptions options;
    options.input = input;
    const Result p = run(all, options);
    EXPECT_EQ(p.status, 0) << p.err;
    const Result u = run({"-i", "p.pack", "-o", "out"});
    EXPECT_EQ(u.status, 0) << u.err;
    return snapshot(work_ / "out");
  }
  // The snapshot of the trees given, each under its own name.
  Snapshot under_names(const std::vector<std::string>& names) {
    Snapshot all;
    for (const std::string& name : names) {
      const fs::path from = work_ / name;
      if (fs::is_directory(from)) {
        all.emplace(fs::path(name).filename().string(), "dir");
        for (const auto& [path, what] : snapshot(from))
          all.emplace(fs::path(name).filename().string() + "/" + path, what);
      } else {
        all.emplace(fs::path(name).filename().string(), "file:" + read_file(from));
      }
    }
    return all;
  }
};

TEST_F(Inputs, EachNamedInputIsAnEntryOfTheRoot) {
  const Snapshot three = under_names({"a", "b", "single.txt"});
  EXPECT_EQ(packed({"-A", "a", "-A", "b", "-A", "single.txt"}), three);
  // From a list, one path a line (empty lines passed over), and from standard input.
  write_file(work_ / "list", "a\n\nb\nsingle.txt\n");
  EXPECT_EQ(packed({"-T", "list"}), three);
  EXPECT_EQ(packed({"-T", "-"}, "a\nb\nsingle.txt"), three);
  // Beside -i: the directory's entries, then the named ones.
  Snapshot beside = snapshot(work_ / "b");
  beside.emplace("single.txt", "file:" + read_file(work_ / "single.txt"));
  EXPECT_EQ(packed({"-i", "b", "-A", "single.txt"}), beside);
  // A single file as the input of a packing run, and a link to one, named by the link.
  fs::create_symlink("single.txt", work_ / "link.txt");
  EXPECT_EQ(packed({"-i", "single.txt", "-a", "lzss"}), under_names({"single.txt"}));
  EXPECT_EQ(packed({"-A", "link.txt"}), (Snapshot{{"link.txt", "file:" + read_file(work_ / "single.txt")}}));
  // The patterns see each named input at the top of the tree.
  EXPECT_EQ(packed({"-A", "a", "-A", "b", "-n", "x"}),
            (Snapshot{{"a", "dir"}, {"a/top", "file:top"}, {"b", "dir"}, {"b/g", "file:g"}}));
  EXPECT_EQ(packed({"-A", "a", "-A", "b", "-n", "/a"}), under_names({"b"}));
}

TEST_F(Inputs, ANameMetTwiceInTheRootIsRefusedNamingBoth) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-A", "a/x", "-A", "c/x"}, "Name met twice in the root: a/x and c/x (both are x)"},
      {{"-i", "a", "-A", "c/x"}, "Name met twice in the root: a/x and c/x (both are x)"},
      {{"-A", "b", "-A", "./b"}, "Name met twice in the root: b and ./b (both are b)"},
  };
  for (const auto& [words, frame] : cases) {
    SCOPED_TRACE(frame);
    std::vector<std::string> all = words;
    all.insert(all.end(), {"-o", "p.pack"});
    const Result r = run(all);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(error_frame(frame)), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work_ / "p.pack"));
  }
  // A named input that is not there is named, and the others are packed.
  const Result r = run({"-A", "nothere", "-A", "b", "-o", "p.pack"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Can't examine (No such file or directory): nothere"), std::string::npos) << r.err;
  ASSERT_EQ(run({"-i", "p.pack", "-o", "out"}).status, 0);
  EXPECT_EQ(snapshot(work_ / "out"), under_names({"b"}));
}

}  // namespace
}  // namespace vorc::e2e
