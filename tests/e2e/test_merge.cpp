// Extraction into an existing directory (-k, -K) of packfiles the program writes: the recorded
// modes of directories given after the merge (a root or a directory that cannot be gone into
// or written to while the files are moved), and links that what is already in the output
// would lead out of it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "e2e_support.h"
#include "header_reader.h"
#include "section_bytes.h"

namespace vorc::e2e {
namespace {

void put_be(Bytes& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

// The packfile with the M record of mode `from` and time `seconds` (the root's, here) giving
// mode `to` instead, its section's checksum made again: a user for whom that mode would keep
// the directory from being read cannot pack it.
void set_recorded_mode(const fs::path& packfile, mode_t from, long seconds, mode_t to) {
  Bytes bytes = read_bytes(packfile);
  Bytes payload(14, 0);
  put_be(payload, 0, from, 2);
  put_be(payload, 2, static_cast<std::uint64_t>(seconds), 8);
  const auto at = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
  ASSERT_NE(at, bytes.end());
  put_be(bytes, static_cast<std::size_t>(at - bytes.begin()), to, 2);
  reseal_section(bytes);
  write_file(packfile, bytes);
}

class Merge : public EndToEnd {
 protected:
  // Runs as a user for whom modes count: this one, or nobody when the tests run as root (the
  // work directory is then handed to nobody before each run). False when there is none.
  bool as_unprivileged() {
    if (::geteuid() != 0) return true;
    if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) return false;
    ::chmod(root_.c_str(), 0755);  // the scratch directory, made 0700, to be gone through
    options_.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    return true;
  }
  Result run_as(const std::vector<std::string>& args) {
    if (!options_.prefix.empty()) {
      ::lchown(work_.c_str(), 65534, 65534);
      for (const auto& e : fs::recursive_directory_iterator(work_)) ::lchown(e.path().c_str(), 65534, 65534);
    }
    return run(args, options_);
  }
  void expect_no_temporary_tree() {
    for (const auto& n : names_in(work_)) EXPECT_EQ(n.find("vorcastrine-"), std::string::npos) << n;
  }

  RunOptions options_;
};

// The recorded mode of a directory that cannot be gone into (the root, 0600) or written to
// (0555), where the output already has that directory: -k moves every file in and keeps the
// directory's own mode; -K gives it the recorded one (and time) once everything is in. A
// directory the output did not have takes its recorded mode either way.
TEST_F(Merge, RecordedDirectoryModesAreGivenOnceEverythingIsIn) {
  if (!as_unprivileged()) GTEST_SKIP() << "no user for whom modes count";
  const std::string content = make_string(Kind::kText, 3000, 4);
  write_file(work_ / "in" / "a.txt", content);
  write_file(work_ / "in" / "d" / "a.txt", content);
  write_file(work_ / "in" / "new" / "b.txt", "new");
  set_time(work_ / "in" / "d", 1000000000);
  set_time(work_ / "in" / "new", 1100000000);
  ASSERT_EQ(::chmod((work_ / "in" / "d").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((work_ / "in" / "new").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((work_ / "in").c_str(), 0700), 0);
  set_time(work_ / "in", 1200000000);
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  ::chmod((work_ / "in" / "d").c_str(), 0755);
  ::chmod((work_ / "in" / "new").c_str(), 0755);
  fs::copy_file(work_ / "p", work_ / "root0600");
  set_recorded_mode(work_ / "root0600", 0700, 1200000000, 0600);

  struct Case {
    std::string packfile, option;
    mode_t out, out_d;  // the modes of out and out/d afterwards
  };
  for (const Case& c : std::vector<Case>{{"root0600", "-k", 0755, 0755},
                                         {"root0600", "-K", 0600, 0555},
                                         {"p", "-k", 0755, 0755},
                                         {"p", "-K", 0700, 0555}}) {
    SCOPED_TRACE(c.packfile + " " + c.option);
    std::error_code ec;
    for (const char* dir : {"", "d", "new"}) {
      fs::permissions(work_ / "out" / dir, fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(work_ / "out");
    fs::create_directories(work_ / "out" / "d");
    ::chmod((work_ / "out").c_str(), 0755);
    ::chmod((work_ / "out" / "d").c_str(), 0755);
    const Result r = run_as({"-i", c.packfile, "-o", "out", c.option});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_no_temporary_tree();
    EXPECT_EQ(status_of(work_ / "out").st_mode & 07777, c.out);
    ::chmod((work_ / "out").c_str(), 0755);  // to look inside as a user too
    EXPECT_EQ(status_of(work_ / "out" / "new").st_mode & 07777, 0555u);
    EXPECT_EQ(status_of(work_ / "out" / "new").st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(status_of(work_ / "out" / "d").st_mode & 07777, c.out_d);
    if (c.option == "-K") {
      EXPECT_EQ(status_of(work_ / "out" / "d").st_mtim.tv_sec, 1000000000);
    }
    EXPECT_EQ(read_file(work_ / "out" / "a.txt"), content);
    EXPECT_EQ(read_file(work_ / "out" / "d" / "a.txt"), content);
    EXPECT_EQ(read_file(work_ / "out" / "new" / "b.txt"), "new");
  }
}

// Two packfiles whose links each stay inside their own tree: the first's link leads to the
// output's top from eight levels down, and the second's links go through it, or through a link
// of the user's own, without holding any of those names. Each that would lead out of the
// output is refused under -L, named and removed, with either option; the others, dangling ones
// among them, are made; without -L every link is made as recorded, and nothing outside the
// output changes either way.
TEST_F(Merge, LinksThatWhatIsThereLeadsOutOfTheOutputAreRefused) {
  const std::string eight = "d1/d2/d3/d4/d5/d6/d7/d8";
  fs::create_directories(work_ / "a" / eight);
  fs::create_symlink("../../../../../../../..", work_ / "a" / eight / "x");
  ASSERT_EQ(run({"-i", "a", "-o", "a.pack"}).status, 0);
  std::string climb;
  for (int i = 0; i < 8; ++i) climb += "../";
  const std::vector<ExpectedLink> links = {
      {"l", eight + "/x/" + climb + "etc", true},
      {"up", eight + "/x/..", true},
      {"m", "mine/f", true},
      {"deep/out", "../" + eight + "/x/..", true},
      {"inside", "d1/d2/../d2/d3", false},
      {"through", eight + "/x/d1", false},
      {"dangling", "nowhere/x", false},
      {"deep/in", "../d1", false},
  };
  fs::create_directories(work_ / "b" / "deep");
  for (const ExpectedLink& l : links) fs::create_symlink(l.target, work_ / "b" / l.path);
  ASSERT_EQ(run({"-i", "b", "-o", "b.pack"}).status, 0);
  fs::create_directories(work_ / "elsewhere");

  for (const std::string option : {"-k", "-K"}) {
    for (const bool contained : {false, true}) {
      SCOPED_TRACE(option + (contained ? " -L" : ""));
      fs::remove_all(work_ / "out");
      ASSERT_EQ(run({"-i", "a.pack", "-o", "out"}).status, 0);
      fs::create_symlink(work_ / "elsewhere", work_ / "out" / "mine");
      const Snapshot outside = snapshot(root_, {{"w/out"}, false});
      std::vector<std::string> args = {"-i", "b.pack", "-o", "out", option};
      if (contained) args.push_back("-L");
      const Result r = run(args);
      EXPECT_EQ(r.status, contained ? 1 : 0) << r.err;
      std::vector<ExpectedLink> expected = links;
      for (ExpectedLink& l : expected) l.refused = l.refused && contained;
      expect_links(r, work_ / "out", expected);
      EXPECT_EQ(fs::canonical(work_ / "out" / "through"), work_ / "out" / "d1");
      EXPECT_EQ(snapshot(root_, {{"w/out"}, false}), outside);
    }
  }
}

}  // namespace
}  // namespace vorc::e2e
