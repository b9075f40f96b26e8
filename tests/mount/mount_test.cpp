// vorcastrine-mount on real mounts: the tree as recorded, damaged and locked files, readers at
// once, a packfile changed underneath, the end on a signal. Skipped, with the reason, where this
// machine can't mount (no /dev/fuse, no fusermount3, no permission).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../e2e/e2e_support.h"
#include "header_reader.h"

namespace vorc::e2e {
namespace {

// Whether dir is a mount point of ours (listed in /proc/self/mounts).
bool mounted_at(const fs::path& dir) {
  std::ifstream mounts("/proc/self/mounts");
  std::string source, point, type, rest;
  // Three words are taken from each line and getline drops the rest, so the next pass starts on a
  // new line. The kernel writes a space in a mount point as \040, so a dir with spaces would not
  // compare equal.
  while (mounts >> source >> point >> type && std::getline(mounts, rest)) {
    if (point == dir.string() && type.find("vorcastrine") != std::string::npos) return true;
  }
  return false;
}

// The fixture: a test fills work_/t, packs it to p.huf with pack(), puts that on mnt_ with mount()
// and ends with unmount(). A mount must be taken down before the next one, since all of them use
// the same mnt_.
class Mount : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // A skip here returns from SetUp and the test body doesn't run, but TearDown still does, with
    // mnt_ empty.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse: " << std::strerror(errno);
    if (run_program("/bin/sh", {"-c", "command -v fusermount3"}, {}).status != 0) {
      GTEST_SKIP() << "fusermount3 is not installed";
    }
    mnt_ = root_ / "mnt";
    fs::create_directories(mnt_);
  }
  void TearDown() override {
    // Catches a test that left early on a failed assertion. -z detaches the mount even while
    // something still holds it open.
    if (!mnt_.empty() && mounted_at(mnt_)) run_program("/bin/sh", {"-c", "fusermount3 -u -z " + mnt_.string()}, {});
  }

  Result pack(const std::vector<std::string>& extra = {}, const std::string& input = {}) {
    std::vector<std::string> args = {"-i", "t", "-o", "p.huf"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions o;
    o.input = input;
    return run(args, o);
  }
  // Mounts p.huf on mnt_ in the background; skips when the system refuses the permission.
  void mount(const std::vector<std::string>& extra = {}, const std::string& input = {}) {
    std::vector<std::string> args = extra;
    args.push_back((work_ / "p.huf").string());
    args.push_back(mnt_.string());
    RunOptions o;
    o.input = input;
    // The mount table is looked at right after this returns, with no waiting, so the program must
    // have the mount in place before its first process ends.
    const Result r = run_program(VORC_MOUNT_BINARY, args, o);
    // The first letter is left out of the searched text so that "Permission" and "permission" both
    // match.
    if (r.status != 0 &&
        (r.err.find("ermission denied") != std::string::npos || r.err.find("not permitted") != std::string::npos)) {
      GTEST_SKIP() << "mounting is not permitted here: " << r.err;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(mounted_at(mnt_));
  }
  void unmount() {
    // Without -z, a mount that is still busy makes this fail, so a file left open below mnt_ shows
    // up as a test failure.
    const Result r = run_program("/bin/sh", {"-c", "fusermount3 -u " + mnt_.string()}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(mounted_at(mnt_));
  }
  // errno of reading path whole (0: read).
  static int read_error(const fs::path& path) {
    // A refusal may come at the open or only at a later read, and both come back as the same kind
    // of result.
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    char buf[65536];
    ssize_t r = 0;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) {
    }
    // Taken before the close, which may set errno itself.
    const int err = r < 0 ? errno : 0;
    ::close(fd);
    return err;
  }

  fs::path mnt_;
};

// A tree of what the packfile records: text and random files of several sizes (one over the
// size kept in memory), an empty one, modes, times, a link, a hard link, nested and empty
// directories.
void make_tree(const fs::path& t) {
  write_file(t / "a.txt", make_string(Kind::kText, 100000, 1));
  write_file(t / "empty", "");
  write_file(t / "d/big", make_string(Kind::kText, 6 << 20, 2));
  write_file(t / "d/e/f/deep", make_string(Kind::kRandom, 5000, 3));
  // The same bytes as a.txt but a file of its own, unlike d/hard, which is a second name of deep.
  write_file(t / "d/same", make_string(Kind::kText, 100000, 1));
  fs::create_directories(t / "hollow");
  fs::create_symlink("d/e", t / "link");
  fs::create_hard_link(t / "d/e/f/deep", t / "d/hard");
  ::chmod((t / "a.txt").c_str(), 0640);
  ::chmod((t / "d/e").c_str(), 0750);
  // Times are set after the contents are in place, as a later write to a file or a new entry in a
  // directory would move them again.
  set_time(t / "a.txt", 1000000000, 123456789);
  set_time(t / "d/e/f/deep", 1500000000);
  set_time(t / "hollow", 1600000000);
}

TEST_F(Mount, TheTreeAppearsAsRecorded) {
  make_tree(work_ / "t");
  ASSERT_EQ(pack().status, 0);
  mount();
  expect_same_trees(work_ / "t", mnt_);
  for (const auto& e : fs::recursive_directory_iterator(work_ / "t")) {
    const fs::path rel = e.path().lexically_relative(work_ / "t");
    const struct stat want = status_of(e.path()), got = status_of(mnt_ / rel);
    EXPECT_EQ(got.st_mode, want.st_mode) << rel;
    // A directory's size depends on the file system that holds it, so it isn't compared.
    if (!S_ISDIR(want.st_mode)) {
      EXPECT_EQ(got.st_size, want.st_size) << rel;
    }
    EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec) << rel;
    EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec) << rel;
  }
  EXPECT_EQ(fs::read_symlink(mnt_ / "link"), "d/e");
  // The two names of one file: one inode, two links.
  const struct stat deep = status_of(mnt_ / "d/e/f/deep"), hard = status_of(mnt_ / "d/hard");
  EXPECT_EQ(deep.st_ino, hard.st_ino);
  EXPECT_EQ(deep.st_nlink, 2u);
  // d/same has equal content, yet it must not count as another link of a.txt.
  EXPECT_EQ(status_of(mnt_ / "a.txt").st_nlink, 1u);
  EXPECT_EQ(status_of(mnt_ / "d").st_nlink, 3u);  // itself, its ., e's ..
  // Read-only: nothing is made, nothing opened for writing.
  EXPECT_LT(::open((mnt_ / "a.txt").c_str(), O_WRONLY), 0);
  EXPECT_NE(::mkdir((mnt_ / "new").c_str(), 0755), 0);
  unmount();
}

TEST_F(Mount, OwnersAndSpecialFilesAsRecorded) {
  write_file(work_ / "t/a", "x");
  ASSERT_EQ(::mkfifo((work_ / "t/fifo").c_str(), 0640), 0);
  // Only root may give a file to another owner. For other users the expected owner is the one
  // running the test.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((work_ / "t/a").c_str(), 1234, 5678), 0);
  }
  ASSERT_EQ(pack().status, 0);
  mount();
  const struct stat a = status_of(mnt_ / "a"), fifo = status_of(mnt_ / "fifo");
  EXPECT_EQ(a.st_uid, root ? 1234u : ::getuid());
  EXPECT_EQ(a.st_gid, root ? 5678u : ::getgid());
  EXPECT_TRUE(S_ISFIFO(fifo.st_mode)) << fifo.st_mode;
  EXPECT_EQ(fifo.st_mode & 07777, 0640u);
  unmount();
}

TEST_F(Mount, EightReadersAtOnceReadEveryFile) {
  for (int i = 0; i < 40; ++i) {
    // Even numbers are random data, odd ones text. Sizes run from 1000 bytes for f 0 to 1000 + 39
    // * 20011 = 781429 for f 39.
    write_file(work_ / "t" / numbered("f", i), make_string(i % 2 ? Kind::kText : Kind::kRandom, 1000 + i * 20011, i));
  }
  ASSERT_EQ(pack().status, 0);
  mount();
  std::vector<std::thread> readers;
  // Each reader counts in its own element, so no lock is needed; the counts are compared only
  // after the joins.
  std::vector<int> wrong(8, 0);
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      for (int k = 0; k < 40; ++k) {
        // Readers start five files apart and wrap around: reader 3 begins at 15, reaches 39, goes
        // on at 0 and ends at 14. Different files are thus asked for at the same time.
        const int i = (k + r * 5) % 40;
        if (read_file(mnt_ / numbered("f", i)) != read_file(work_ / "t" / numbered("f", i))) ++wrong[r];
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  unmount();
}

TEST_F(Mount, ADamagedFileIsAnIoErrorAndTheRestReads) {
  write_file(work_ / "t/a", make_string(Kind::kText, 50000, 1));
  write_file(work_ / "t/b", make_string(Kind::kText, 50000, 2));
  ASSERT_EQ(pack().status, 0);
  Bytes p = read_bytes(work_ / "p.huf");
  const Packfile header = read_header(p);
  const Record* a = header.file("a");
  ASSERT_NE(a, nullptr);
  // One bit flipped inside a's packed data. The header and the length stay as they were, so the
  // mount succeeds and the damage shows only when a is read.
  p[a->offset + 100] ^= 0x20;
  // Must come before mount(): a packfile changed while mounted gives ESTALE instead, as a later
  // test shows.
  write_file(work_ / "p.huf", p);
  mount();
  EXPECT_EQ(read_error(mnt_ / "a"), EIO);
  EXPECT_EQ(read_error(mnt_ / "a"), EIO);  // the second time as the first
  EXPECT_EQ(read_file(mnt_ / "b"), read_file(work_ / "t/b"));
  unmount();
}

TEST_F(Mount, LockedEntriesAreDeniedUnlessThePasswordOpensThem) {
  write_file(work_ / "t/s/a", "secret\n");
  write_file(work_ / "t/b", "plain\n");
  struct Case {
    std::vector<std::string> pack;  // the lock's options
  };
  for (const Case& c : {Case{{"-l"}}, Case{{"-l", "-e"}}}) {
    fs::remove(work_ / "p.huf");
    ASSERT_EQ(pack(c.pack, "pw\npw\n").status, 0) << c.pack.back();
    mount();
    // The root of the mount can still be looked up; it is listing it or reaching below it that is
    // denied.
    EXPECT_NE(::access(mnt_.c_str(), F_OK), -1);
    EXPECT_EQ(read_error(mnt_ / "b"), EACCES) << c.pack.back();
    std::error_code ec;
    // With an error_code the constructor doesn't throw, and ec keeps the reason the directory
    // couldn't be opened.
    fs::directory_iterator(mnt_, ec);
    EXPECT_EQ(ec.value(), EACCES) << c.pack.back();
    unmount();
    // A wrong password doesn't stop the mount, since mount() expects status 0. The refusal comes
    // when an entry is used.
    mount({"-p"}, "wrong\n");
    EXPECT_EQ(read_error(mnt_ / "s/a"), EACCES) << c.pack.back();
    unmount();
    mount({"-p"}, "pw\n");
    EXPECT_EQ(read_file(mnt_ / "s/a"), "secret\n") << c.pack.back();
    EXPECT_EQ(read_file(mnt_ / "b"), "plain\n") << c.pack.back();
    unmount();
  }
  // Nothing was destroyed, nothing written: the packfile reads as before.
  const Result r = run({"-i", "p.huf", "-t"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(Mount, APackfileChangedUnderneathIsNeverReadAsItsNewBytes) {
  write_file(work_ / "t/a", "one\n");
  write_file(work_ / "t/b", make_string(Kind::kText, 30000, 1));
  ASSERT_EQ(pack().status, 0);
  mount();
  EXPECT_EQ(read_file(mnt_ / "a"), "one\n");
  {
    // Rewritten in place: the same file, one byte more.
    std::ofstream grow(work_ / "p.huf", std::ios::app | std::ios::binary);
    // The closing brace below closes the stream, which puts the byte in the file before b is read.
    grow << 'x';
  }
  // b wasn't read before the change, so its data has to come from the packfile now. The added byte
  // lies outside b's data, yet the read must fail.
  EXPECT_EQ(read_error(mnt_ / "b"), ESTALE);
  unmount();
}

TEST_F(Mount, ASignalUnmountsAForegroundMount) {
  write_file(work_ / "t/a", "one\n");
  ASSERT_EQ(pack().status, 0);
  // Started by hand because -f keeps the program in the foreground, and the test needs its pid for
  // the signal.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execl(VORC_MOUNT_BINARY, VORC_MOUNT_BINARY, "-f", (work_ / "p.huf").c_str(), mnt_.c_str(), nullptr);
    ::_exit(127);
  }
  // Waits at most 200 * 25 ms = 5 seconds for the mount to appear.
  for (int i = 0; i < 200 && !mounted_at(mnt_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!mounted_at(mnt_)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "not mounted";
  }
  EXPECT_EQ(read_file(mnt_ / "a"), "one\n");
  ::kill(pid, SIGTERM);
  int status = 0;
  // Waiting for the end also makes sure the program has finished its own unmounting before the
  // mount table is checked.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a program that handled SIGTERM and returned from one that the signal killed; the exit
  // status means something only in the first case.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(mounted_at(mnt_));
}

TEST_F(Mount, RefusalsAreSaidBeforeAnythingIsMounted) {
  write_file(work_ / "p.huf", "not a packfile at all");
  // Run directly, as mount() would take the expected refusal for a failure.
  const Result bad = run_program(VORC_MOUNT_BINARY, {(work_ / "p.huf").string(), mnt_.string()}, {});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("vorcastrine-mount: "), std::string::npos) << bad.err;
  const Result missing = run_program(VORC_MOUNT_BINARY, {(work_ / "none").string(), mnt_.string()}, {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("none"), std::string::npos) << missing.err;
  // Wrong arguments give 2, apart from the 1 for a packfile that can't be used.
  EXPECT_EQ(run_program(VORC_MOUNT_BINARY, {"only-one"}, {}).status, 2);
  EXPECT_FALSE(mounted_at(mnt_));
}

}  // namespace
}  // namespace vorc::e2e
