// A backup that restores whole: owners, the set-user-ID, set-group-ID and sticky bits, and the
// kinds of file beyond files, directories and links, each given back only where the run may.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "header_reader.h"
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

// What a round trip is compared on, of one entry (a link not followed): its type, permission
// and set-id bits, owner, time, link target or device number, content, and the blocks it
// takes on the disk when it has holes.
std::string described(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  std::string d;
  if (S_ISREG(st.st_mode)) {
    d = "file " + std::to_string(std::hash<std::string>{}(read_file(p)));
  } else if (S_ISDIR(st.st_mode)) {
    d = "dir";
  } else if (S_ISLNK(st.st_mode)) {
    d = "link " + fs::read_symlink(p).string();
  } else if (S_ISFIFO(st.st_mode)) {
    d = "fifo";
  } else {
    d = std::string(S_ISCHR(st.st_mode) ? "char " : "block ") + std::to_string(major(st.st_rdev)) + "," +
        std::to_string(minor(st.st_rdev));
  }
  char mode[16];
  std::snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(st.st_mode & 07777));
  if (!S_ISLNK(st.st_mode)) d += mode;
  d += " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  if (!S_ISDIR(st.st_mode)) d += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode) && st.st_blocks * 512 < st.st_size) d += " holes";
  return d;
}

// Every kind of entry, round-tripped by this program and by tar as root (-P, tar -p) and as
// nobody, entry by entry: what came back, beside the source, in a table (what, tar, this
// program). This program must give back all of it that the run may make.
TEST_F(Whole, EveryKindRoundTripsBesideTar) {
  const bool root = ::geteuid() == 0;
  const fs::path in = work_ / "in";
  fs::create_directories(in / "sticky");
  fs::create_directories(work_ / "elsewhere");
  write_file(in / "file", "content");
  write_file(in / "suid", "suid");
  fs::create_symlink("../../elsewhere", in / "out_link");
  fs::create_symlink("file", in / "in_link");
  ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0640), 0);
  {
    const int fd = ::open((in / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "data", 4, 8 << 20), 4);
    ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
    ::close(fd);
  }
  std::vector<std::string> kinds = {"file", "sticky", "suid", "out_link", "in_link", "fifo", "sparse"};
  if (root) {
    ASSERT_EQ(::mknod((in / "char").c_str(), S_IFCHR | 0620, ::makedev(1, 3)), 0);
    ASSERT_EQ(::mknod((in / "block").c_str(), S_IFBLK | 0600, ::makedev(7, 200)), 0);
    kinds.insert(kinds.end(), {"char", "block"});
    chown_to(in / "file", 65534, 65534);
    chown_to(in / "out_link", 65534, 65534);
  }
  ASSERT_EQ(::chmod((in / "suid").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((in / "sticky").c_str(), 01777), 0);
  long ns = 1000;
  for (const std::string& k : kinds) set_time(in / k, 1700000000, ns++);
  open_to_nobody();

  const Result p = run({"-i", "in", "-o", "p"});
  ASSERT_EQ(p.status, 0) << p.err;
  const bool has_tar = std::system("tar --version >/dev/null 2>&1") == 0;
  if (has_tar) {
    const std::string tar = "tar --format=posix -cSf '" + (work_ / "t.tar").string() + "' -C '" + in.string() + "' .";
    ASSERT_EQ(std::system(tar.c_str()), 0);
  }
  struct Who {
    const char* name;
    bool as_nobody;
  };
  std::vector<Who> who = {{root ? "root" : "this user", false}};
  if (can_run_as_nobody()) who.push_back({"nobody", true});
  for (const Who& w : who) {
    SCOPED_TRACE(w.name);
    for (const char* out : {"out", "tar_out"}) fs::remove_all(work_ / out);
    RunOptions opt = with_umask(0);
    if (w.as_nobody) opt.prefix = kAsNobody;
    const Result r = run({"-i", "p", "-o", "out", "-P"}, opt);
    // As a user no device can be made: each is named, and the run fails for it alone.
    const bool devices = root && !w.as_nobody;
    EXPECT_EQ(r.status, root && w.as_nobody ? 1 : 0) << r.err;
    std::string table = std::string("as ") + w.name + ": what | tar | this program\n";
    if (has_tar) {
      fs::create_directories(work_ / "tar_out");
      const std::string tar = (w.as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                              std::string("tar -xpf '") + (work_ / "t.tar").string() + "' -C '" +
                              (work_ / "tar_out").string() + "' 2>/dev/null";
      ::chown((work_ / "tar_out").c_str(), w.as_nobody ? 65534 : 0, w.as_nobody ? 65534 : 0);
      (void)std::system(tar.c_str());
    }
    for (const std::string& k : kinds) {
      const std::string source = described(in / k);
      const std::string ours = described(work_ / "out" / k);
      const std::string theirs = has_tar ? described(work_ / "tar_out" / k) : "(no tar)";
      table += k + ": " + source + " | " + (theirs == source ? "same" : theirs) + " | " +
               (ours == source ? "same" : ours) + "\n";
      const bool device = k == "char" || k == "block";
      if (device && !devices) {
        EXPECT_EQ(ours, "missing") << k;
      } else if (!w.as_nobody || !root) {
        EXPECT_EQ(ours, source) << k;
      } else {
        // nobody: everything is nobody's, and the set-id and sticky bits are not given back.
        EXPECT_EQ(ours.substr(0, ours.find(' ')), source.substr(0, source.find(' '))) << k;
        EXPECT_NE(ours.find(" 65534:65534"), std::string::npos) << k << ": " << ours;
      }
    }
    std::cout << table;
    // The holes come back as holes: no more blocks than the source took.
    EXPECT_LE(status_of(work_ / "out" / "sparse").st_blocks, status_of(in / "sparse").st_blocks);
  }
  if (!root) GTEST_SKIP() << "not root: owners, set-id bits and devices were not checked";
}

// A FIFO is an empty file of the cipher's code whatever the run's codec, so a reader of the
// format alone extracts an empty file; the plain layout leaves it out with its frame.
TEST_F(Whole, AFifoIsAnEmptyFileToAReaderOfTheFormat) {
  write_file(work_ / "in" / "f", "content");
  ASSERT_EQ(::mkfifo((work_ / "in" / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  const Packfile header = read_header(read_bytes(work_ / "p"));
  ASSERT_TRUE(header.ok);
  int fifos = 0;
  for (const Record* f : header.files()) {
    if (f->name != "fifo") continue;
    EXPECT_EQ(f->flags & 0x07, 3);
    EXPECT_EQ(f->size, 0u);
    EXPECT_EQ(f->packed, 1u);
    ++fifos;
  }
  EXPECT_EQ(fifos, 1);
  const Result plain = run({"-p", "-i", "in", "-o", "plain"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find(error_frame("Not a regular file (a FIFO, socket or device): in/fifo")), std::string::npos)
      << plain.err;
}

}  // namespace
}  // namespace vorc::e2e
