// A backup that restores whole: owners, the set-user-ID, set-group-ID and sticky bits, and the
// kinds of file beyond files, directories and links, each given back only where the run may.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "section_bytes.h"

namespace vorc::e2e {
namespace {

RunOptions with_umask(mode_t mask) {
  RunOptions opt;
  opt.in_child = [mask] { ::umask(mask); };
  return opt;
}

// The words that run a command as the user nobody (65534), every group dropped.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

bool can_run_as_nobody() {
  return ::geteuid() == 0 && std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") == 0;
}

class Whole : public EndToEnd {
 protected:
  // Lets nobody reach the working directory and make its output there.
  void open_to_nobody() {
    ::chmod(root_.c_str(), 0755);
    ::chmod(work_.c_str(), 0777);
  }
};

void chown_to(const fs::path& p, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p; }

// As root the owners come back: by the recorded name where this system has it (whatever id the
// packing system gave it), else by the recorded id; with -O, and for a user, never.
TEST_F(Whole, OwnersComeBackToRootByNameElseById) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no owner can be given back";
  fs::create_directories(work_ / "in" / "d");
  write_file(work_ / "in" / "named", "n");
  write_file(work_ / "in" / "numbered", "i");
  write_file(work_ / "in" / "d" / "mine", "m");
  fs::create_symlink("named", work_ / "in" / "link");
  chown_to(work_ / "in" / "named", 65534, 65534);
  chown_to(work_ / "in" / "d", 65534, 65534);
  chown_to(work_ / "in" / "link", 65534, 65534);
  chown_to(work_ / "in" / "numbered", 12345, 12346);
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  const Result listing = run({"-f", "-i", "p"});
  EXPECT_NE(listing.out.find(" 12345/12346 1 "), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find(" root/root "), std::string::npos) << listing.out;

  // The packing system's id of nobody made 4242: the name still finds 65534 here.
  Bytes pack = read_bytes(work_ / "p");
  const Bytes nobody = {0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0xFF, 0xFE, 0x06, 'n', 'o', 'b', 'o', 'd', 'y'};
  const auto at = std::search(pack.begin(), pack.end(), nobody.begin(), nobody.end());
  ASSERT_NE(at, pack.end()) << "the owner table names nobody";
  at[2] = 0x10;
  at[3] = 0x92;
  reseal_section(pack);
  write_file(work_ / "p", pack);
  const Result moved = run({"-f", "-i", "p"});
  EXPECT_NE(moved.out.find(" nobody/"), std::string::npos) << moved.out;

  struct Case {
    const char* what;
    std::vector<std::string> extra;
    bool owners;
  };
  for (const Case& c : {Case{"as root", {}, true}, Case{"as root with -O", {"-O"}, false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_ / "out");
    std::vector<std::string> args = {"-i", "p", "-o", "out"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto owner = [&](const char* path) {
      const struct stat st = status_of(work_ / "out" / path);
      return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    };
    EXPECT_EQ(owner("named"), c.owners ? "65534:65534" : "0:0");
    EXPECT_EQ(owner("d"), c.owners ? "65534:65534" : "0:0");
    EXPECT_EQ(owner("link"), c.owners ? "65534:65534" : "0:0");
    EXPECT_EQ(owner("numbered"), c.owners ? "12345:12346" : "0:0");
    EXPECT_EQ(owner("d/mine"), "0:0");
  }
}

// The set-user-ID, set-group-ID and sticky bits come back only to root with -P, after the owner
// (a change of owner would clear them); never with -O (no owner given back), never to a user.
TEST_F(Whole, SetIdAndStickyBitsOnlyToRootWithExactModes) {
  fs::create_directories(work_ / "in" / "shared");
  write_file(work_ / "in" / "suid", "x");
  write_file(work_ / "in" / "sgid", "x");
  if (::geteuid() == 0) {
    chown_to(work_ / "in" / "suid", 65534, 65534);
    chown_to(work_ / "in" / "sgid", 65534, 65534);
  }
  ASSERT_EQ(::chmod((work_ / "in" / "suid").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((work_ / "in" / "sgid").c_str(), 02755), 0);
  ASSERT_EQ(::chmod((work_ / "in" / "shared").c_str(), 01777), 0);
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  open_to_nobody();
  struct Case {
    const char* who;
    bool as_nobody;
    std::vector<std::string> extra;
    bool special;
  };
  std::vector<Case> cases = {{"this user", false, {}, false}, {"this user -P", false, {"-P"}, ::geteuid() == 0}};
  if (::geteuid() == 0) cases.push_back({"root -P -O", false, {"-P", "-O"}, false});
  const bool nobody = can_run_as_nobody();
  if (nobody) cases.push_back({"nobody -P", true, {"-P"}, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    fs::remove_all(work_ / "out");
    RunOptions opt = with_umask(0);
    if (c.as_nobody) opt.prefix = kAsNobody;
    std::vector<std::string> args = {"-i", "p", "-o", "out"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(status_of(work_ / "out" / "suid").st_mode & 07777, c.special ? 04755u : 0755u);
    EXPECT_EQ(status_of(work_ / "out" / "sgid").st_mode & 07777, c.special ? 02755u : 0755u);
    EXPECT_EQ(status_of(work_ / "out" / "shared").st_mode & 07777, c.special ? 01777u : 0777u);
    if (c.special || c.as_nobody) {
      EXPECT_EQ(status_of(work_ / "out" / "suid").st_uid, 65534u);
    }
  }
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the bits were checked as this user only";
  if (!nobody) GTEST_SKIP() << "no setpriv: checked as root only";
}

}  // namespace
}  // namespace vorc::e2e
