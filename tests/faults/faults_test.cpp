// Injected faults: a full file system, read-only and unreadable paths, entries that cannot be
// packed, files that change while they are packed, and signals at random moments. Whatever
// happens, the target keeps its old content or gets the complete new one, temporary entries go
// away (after SIGKILL only a hidden one beside the target may stay), the problem is named, and
// the run ends with status 1.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "driver/run.h"
#include "files.h"
#include "header_reader.h"
#include "packfile/trailer.h"
#include "packfile_writer.h"
#include "process.h"
#include "streams/checksum.h"
#include "support/channels.h"

namespace vorc_test {

using namespace vorc::test_support;
using vorc::testdata::Kind;
using vorc::testdata::make_string;

namespace {

constexpr char kTempTag[] = ".vorcastrine-";

// A scratch directory under /tmp whatever TMPDIR says: hand_over opens the way to it for the
// unprivileged user up to /tmp only.
class FaultsDir : public TempDir {
 public:
  FaultsDir() : TempDir("vorc-faults", "/tmp") {}
};

// The names in dir that hold the temporary tag.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(kTempTag) != std::string::npos) names.push_back(name);
  }
  return names;
}

// A run whose files may grow to limit bytes at most: a full file system, as far as it can tell.
RunOptions file_size_limit(rlim_t limit) {
  RunOptions options;
  options.file_size_limit = limit;
  return options;
}

// Snapshots that see a changed mode too.
const SnapshotOptions kWithModes = {{}, true};

// Runs as the unprivileged user when the tests run as root; none when that cannot be done.
std::optional<std::vector<std::string>> unprivileged() {
  if (::geteuid() != 0) return std::vector<std::string>{};
  const std::vector<std::string> prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  RunOptions options;
  options.prefix = prefix;
  const Result r = run_binary({"--version"}, options);  // status 0
  if (r.signalled() || r.status != 0) return std::nullopt;
  return prefix;
}

// Lets the unprivileged user reach and write dir.
void hand_over(const fs::path& dir) {
  for (fs::path p = dir; p != p.parent_path(); p = p.parent_path()) {
    if (p == "/tmp") break;
    ::chmod(p.c_str(), 0755);
  }
  if (::geteuid() == 0) {
    if (::chown(dir.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
  }
}

// ---- a full file system --------------------------------------------------------------------

class FullFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    work = tmp.path();
    fs::create_directories(work / "in");
    write_file(work / "in" / "big.bin", make_string(Kind::kRandom, 512 * 1024, 1));
    write_file(work / "in" / "small.txt", "small");
    fs::create_directories(work / "old_in");
    write_file(work / "old_in" / "old.txt", "the old packfile");
    ASSERT_EQ(run_in(work, {"-i", "old_in", "-o", "p.pack"}).status, 0);
    old_packfile = read_bytes(work / "p.pack");
  }
  FaultsDir tmp;
  fs::path work;
  Bytes old_packfile;
};

TEST_F(FullFileSystem, PackingKeepsTheOldPackfile) {
  const Result r = run_in(work, {"-i", "in", "-o", "p.pack"}, file_size_limit(64 * 1024));
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Write error: p.pack"), std::string::npos) << r.err;
  EXPECT_EQ(read_bytes(work / "p.pack"), old_packfile);
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"in", "old_in", "p.pack"})) << "the temporary file is removed";
}

TEST_F(FullFileSystem, UnpackingKeepsTheOldTree) {
  ASSERT_EQ(run_in(work, {"-i", "in", "-o", "new.pack"}).status, 0);
  fs::create_directories(work / "out");
  write_file(work / "out" / "old.txt", "the old tree");
  const Snapshot old_tree = snapshot(work / "out", kWithModes);
  const Result r = run_in(work, {"-i", "new.pack", "-o", "out"}, file_size_limit(64 * 1024));
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("big.bin"), std::string::npos) << r.err;
  EXPECT_EQ(first_difference(old_tree, snapshot(work / "out", kWithModes)), "") << r.err;
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"in", "new.pack", "old_in", "out", "p.pack"}));
}

// A packfile of a good file and, after it, a file that destroys itself on a wrong password
// (the password "abc"); its new header ("[destroyed]") is longer than the old one.
Bytes self_destructing_packfile() {
  PackfileWriter w;
  w.lzss_file("good.txt", "good");
  w.lzss_file("s", "the secret", 0xC2, 3014);
  return w.bytes();
}

// Without room for the header written back (the file may not grow by a header's length),
// nothing is destroyed: the old header and the data stay, the reason is named, and the entry
// is only denied. With room, the entry is destroyed and the header stays where it was.
TEST(FullFileSystemSelfDestruction, NoRoomDestroysNothingAndTearsNothing) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  const Bytes original = self_destructing_packfile();
  RunOptions options;
  options.input = "wrong\nwrong\n";
  for (const rlim_t room : {0, 10, 30}) {
    SCOPED_TRACE(room);
    write_file(work / "p.pack", original);
    fs::remove_all(work / "out");
    options.file_size_limit = original.size() + room;
    const Result r = run_in(work, {"-i", "p.pack", "-o", "out"}, options);
    ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(error_frame("Write error: p.pack (File too large): the entry is not destroyed")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Entry destroyed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("access denied: s"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(read_bytes(work / "p.pack"), original);
    EXPECT_EQ(read_file(work / "out" / "good.txt"), "good");
  }

  write_file(work / "p.pack", original);
  options.file_size_limit.reset();
  const Result r = run_in(work, {"-v", "-i", "p.pack"}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("\nEntry destroyed, sorry\n"), std::string::npos) << r.err;
  const Bytes now = read_bytes(work / "p.pack");
  const Packfile before = read_header(original), after = read_header(now);
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.header_offset, before.header_offset);
  EXPECT_EQ(after.header_end, now.size()) << "the spare copy of the header was not cut off";
  ASSERT_EQ(after.files().size(), 2u);
  const Record* gone = after.file("[destroyed]");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(Bytes(now.begin() + gone->offset, now.begin() + gone->offset + gone->packed - 1),
            Bytes(gone->packed - 1, 0));
  EXPECT_EQ(Bytes(now.begin(), now.begin() + gone->offset), Bytes(original.begin(), original.begin() + gone->offset));
}

// Two runs destroy two entries of one packfile at the same time, each skipping the other's (the
// second skips s1 when it still sees it, so it destroys s2 only then): each writes the header
// back under a lock, reading it again first, so the header in the end names destroyed every
// entry a run said it destroyed, over zeroed data, and keeps every other entry's data.
TEST(ConcurrentSelfDestruction, NoDestructionIsLost) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  PackfileWriter w;
  w.lzss_file("good.txt", "good");
  w.lzss_file("s1", "the first secret", 0xC2, 3014);
  w.lzss_file("s2", "the second secret", 0xC2, 3014);
  const Bytes original = w.bytes();
  const Packfile before = read_header(original);
  const std::string inputs[] = {"wrong\nwrong\n\n", "\nwrong\nwrong\n"};
  int both = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    write_file(work / "p.pack", original);
    Result runs[2];
    RunOptions options[2];
    for (int i = 0; i < 2; ++i) options[i].input = inputs[i];
    std::thread other([&] { runs[1] = run_in(work, {"-v", "-i", "p.pack"}, options[1]); });
    runs[0] = run_in(work, {"-v", "-i", "p.pack"}, options[0]);
    other.join();
    const Bytes now = read_bytes(work / "p.pack");
    const Packfile after = read_header(now);
    ASSERT_TRUE(after.ok) << "the header tore";
    int said = 0;
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(runs[i].timed_out || runs[i].signalled()) << runs[i].err;
      const bool destroyed = runs[i].err.find("\nEntry destroyed, sorry\n") != std::string::npos;
      said += destroyed ? 1 : 0;
      const Record* was = before.file(i == 0 ? "s1" : "s2");
      const auto& files = after.files();
      const auto is =
          std::find_if(files.begin(), files.end(), [&](const Record* f) { return f->offset == was->offset; });
      ASSERT_NE(is, files.end());
      EXPECT_EQ((*is)->name, destroyed ? "[destroyed]" : was->name) << runs[0].err << "\n" << runs[1].err;
      const Bytes data(now.begin() + was->offset, now.begin() + was->offset + was->packed - 1);
      EXPECT_EQ(data, destroyed
                          ? Bytes(was->packed - 1, 0)
                          : Bytes(original.begin() + was->offset, original.begin() + was->offset + was->packed - 1));
    }
    both += said == 2 ? 1 : 0;
  }
  std::printf("both runs destroyed their entry in %d of 30 rounds\n", both);
}

// A file or directory the user named "[destroyed]" is no destroyed entry: the destructions of
// the entries around it, in one run and then in the next (which reads the name in its header
// from the start), leave its packed data byte for byte, and it still extracts whole.
TEST(SelfDestructionBeside, AnEntryNamedDestroyedKeepsItsData) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  struct Case {
    const char* label;
    bool first;                                  // before the destroyed entries, or between them
    std::function<void(PackfileWriter&)> named;  // the entries named so
    Snapshot extracted;
  };
  const auto file = [](PackfileWriter& w) { w.lzss_file("[destroyed]", "important data"); };
  const Case cases[] = {
      {"a file before them", true, file, {{"[destroyed]", "file:important data"}}},
      {"a file between them", false, file, {{"[destroyed]", "file:important data"}}},
      {"a directory",
       true,
       [](PackfileWriter& w) {
         w.dir("[destroyed]").lzss_file("[destroyed]", "below it").lzss_file("kept", "beside that").end();
       },
       {{"[destroyed]", "dir"},
        {"[destroyed]/[destroyed]", "file:below it"},
        {"[destroyed]/kept", "file:beside that"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PackfileWriter w;
    if (c.first) c.named(w);
    w.lzss_file("s", "the first secret", 0xC2, 3014);
    if (!c.first) c.named(w);
    w.lzss_file("t", "the second secret", 0xC2, 3014);
    const Bytes original = w.bytes();
    const Packfile before = read_header(original);
    write_file(work / "p.pack", original);
    // s goes in the first run (t skipped), t in the second.
    for (const char* input : {"wrong\nwrong\n\n", "wrong\nwrong\n"}) {
      RunOptions options;
      options.input = input;
      const Result r = run_in(work, {"-v", "-i", "p.pack"}, options);
      ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
      EXPECT_NE(r.err.find("\nEntry destroyed, sorry\n"), std::string::npos) << r.err;
    }
    const Bytes now = read_bytes(work / "p.pack");
    const Packfile after = read_header(now);
    ASSERT_TRUE(after.ok);
    ASSERT_EQ(after.files().size(), before.files().size());
    for (std::size_t i = 0; i < before.files().size(); ++i) {
      const Record* was = before.files()[i];
      const Record* is = after.files()[i];
      const Bytes data(now.begin() + was->offset, now.begin() + was->offset + was->packed - 1);
      const bool destroyed = was->name == "s" || was->name == "t";
      EXPECT_EQ(is->name, destroyed ? "[destroyed]" : was->name);
      EXPECT_EQ(data, destroyed
                          ? Bytes(was->packed - 1, 0)
                          : Bytes(original.begin() + was->offset, original.begin() + was->offset + was->packed - 1))
          << was->name;
    }
    fs::remove_all(work / "out");
    const Result x = run_in(work, {"-i", "p.pack", "-o", "out"});
    EXPECT_EQ(x.err.find("Name met twice"), std::string::npos) << x.err;
    EXPECT_EQ(snapshot(work / "out"), c.extracted) << x.err;
  }
}

// Packing commits its packfile as a crash cannot undo: the temporary file synced, renamed over
// the target, then its directory synced so that the new name is on the disk too.
TEST(PackingCommit, SyncsTheFileThenRenamesThenSyncsTheDirectory) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  FaultsDir tmp;
  const fs::path work = tmp.path();
  write_file(work / "in" / "a.txt", "some content");
  RunOptions traced;
  traced.prefix = {"strace", "-f", "-o", (work / "calls").string(), "-e", "trace=fsync,rename,renameat,renameat2"};
  ASSERT_EQ(run_in(work, {"-i", "in", "-o", "p.pack"}, traced).status, 0);
  std::vector<std::string> order;
  std::istringstream calls(read_file(work / "calls"));
  for (std::string line; std::getline(calls, line);) {
    if (line.find("fsync(") != std::string::npos) order.push_back("fsync");
    if (line.find("rename") != std::string::npos && line.find("p.pack") != std::string::npos) order.push_back("rename");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"fsync", "rename", "fsync"})) << read_file(work / "calls");
}

// An interrupt that arrives while an entry destroys itself (its header written back, then its
// data zeroed) is acted on only once both are done: the packfile never names "[destroyed]"
// over the data. The interrupt is raised at one system call after another of the destruction.
TEST(InterruptedSelfDestruction, NeverLeavesTheDataUnderADestroyedEntry) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  FaultsDir tmp;
  const fs::path work = tmp.path();
  const Bytes original = self_destructing_packfile();
  RunOptions options;
  options.input = "wrong\nwrong\n";
  for (const char* call : {"ftruncate:when=1", "pwrite64:when=1", "pwrite64:when=2", "pwrite64:when=3", "fsync:when=1",
                           "fdatasync:when=1"}) {
    SCOPED_TRACE(call);
    write_file(work / "p.pack", original);
    options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + std::string(call) + ":signal=SIGINT"};
    const Result r = run_in(work, {"-v", "-i", "p.pack"}, options);
    ASSERT_FALSE(r.timed_out) << r.err;
    const Bytes now = read_bytes(work / "p.pack");
    const Packfile after = read_header(now);
    ASSERT_TRUE(after.ok) << "the header tore";
    const Record* gone = after.file("[destroyed]");
    if (gone == nullptr) {
      EXPECT_EQ(now, original) << "not destroyed, yet changed";
      continue;
    }
    EXPECT_EQ(Bytes(now.begin() + gone->offset, now.begin() + gone->offset + gone->packed - 1),
              Bytes(gone->packed - 1, 0))
        << "destroyed, yet its data are still there";
  }
}

// self_destructing_packfile with another self-destructing file and a trailer of checksums, as
// this program writes them.
Bytes checked_self_destructing_packfile() {
  PackfileWriter w;
  w.lzss_file("good.txt", "good");
  w.lzss_file("s", "the secret", 0xC2, 3014);
  w.lzss_file("t", "another secret", 0xC2, 3014);
  Bytes bytes = w.bytes();
  const Packfile p = read_header(bytes);
  vorc::Trailer trailer;
  for (const char* content : {"good", "the secret", "another secret"}) {
    trailer.files.push_back(
        vorc::Checksum::of(std::span(reinterpret_cast<const std::uint8_t*>(content), std::strlen(content))));
  }
  const std::span<const std::uint8_t> all(bytes);
  trailer.header = vorc::header_checksum(all.first(8), all.subspan(p.header_offset, p.header_end - p.header_offset));
  const Bytes tail = vorc::trailer_bytes(trailer);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Every file the header names destroyed has all its data zeroed.
void expect_destroyed_zeroed(const Bytes& pack) {
  const Packfile p = read_header(pack);
  ASSERT_TRUE(p.ok) << "the header tore";
  for (const Record* f : p.files()) {
    if (f->name != "[destroyed]" || f->flags != 0) continue;
    EXPECT_EQ(Bytes(pack.begin() + f->offset, pack.begin() + f->offset + f->packed - 1), Bytes(f->packed - 1, 0));
  }
}

// A run killed between a destruction's header and its zeroing leaves the data under
// "[destroyed]" (crafted here: a header naming it over data still there): the next reading run
// that may write the packfile zeroes them before anything else, asked a password or not; -t and
// -f, which write nothing, leave them.
TEST(KilledSelfDestruction, AReadingRunFinishesTheZeroing) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  PackfileWriter w;
  w.lzss_file("good.txt", "good");
  w.lzss_file("[destroyed]", "the secret", 0x00);
  w.lzss_file("s", "another secret", 0xC2, 3014);
  const Bytes undone = w.bytes();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-t"}, {"-f", "%n"}}) {
    SCOPED_TRACE(args[0]);
    write_file(work / "p.pack", undone);
    std::vector<std::string> all = {"-i", "p.pack"};
    all.insert(all.end(), args.begin(), args.end());
    run_in(work, all);
    EXPECT_EQ(read_bytes(work / "p.pack"), undone);
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-v"}, {"-o", "out"}}) {
    SCOPED_TRACE(args[0]);
    write_file(work / "p.pack", undone);
    fs::remove_all(work / "out");
    std::vector<std::string> all = {"-i", "p.pack"};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions skip;
    skip.input = "\n";  // s is skipped: nothing is destroyed in this run
    const Result r = run_in(work, all, skip);
    EXPECT_NE(r.err.find("access denied: s"), std::string::npos) << r.err;
    const Bytes now = read_bytes(work / "p.pack");
    expect_destroyed_zeroed(now);
    // Nothing else changed: the header, the other files' data.
    const Packfile header = read_header(undone);
    const Record* gone = header.file("[destroyed]");
    ASSERT_NE(gone, nullptr);
    Bytes expected = undone;
    std::fill_n(expected.begin() + gone->offset, gone->packed - 1, 0);
    EXPECT_EQ(now, expected);
  }
}

// A run killed at one system call after another of a destruction (the header written back
// through its spare copy, then the data zeroed): whatever it left is read as verified (-t finds
// every file it can decode whole and says nothing of "Not verified"), a reading run that
// destroys nothing finishes the zeroing, and the next run that destroys an entry leaves the
// packfile whole: every entry named destroyed over zeroed data, no spare copy after the
// header's trailer.
TEST(KilledSelfDestruction, WhatIsLeftIsReadAndFinished) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  FaultsDir tmp;
  const fs::path work = tmp.path();
  const Bytes original = checked_self_destructing_packfile();
  std::vector<std::string> calls = {"ftruncate:when=1"};
  for (int i = 1; i <= 6; ++i) calls.push_back("pwrite64:when=" + std::to_string(i));
  for (int i = 1; i <= 5; ++i) calls.push_back("fsync:when=" + std::to_string(i));
  for (int i = 1; i <= 2; ++i) calls.push_back("fdatasync:when=" + std::to_string(i));
  for (const std::string& call : calls) {
    SCOPED_TRACE(call);
    write_file(work / "p.pack", original);
    RunOptions killed;
    killed.input = "wrong\nwrong\n\n";
    killed.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + call + ":signal=SIGKILL"};
    const Result k = run_in(work, {"-v", "-i", "p.pack"}, killed);
    ASSERT_FALSE(k.timed_out) << k.err;
    const Result t = run_in(work, {"-t", "-i", "p.pack"});
    EXPECT_EQ(t.err.find("Not verified"), std::string::npos) << t.err;
    EXPECT_EQ(t.out.find("0 files verified"), std::string::npos) << t.out;
    RunOptions skipped;
    skipped.input = "\n\n";
    const Result v = run_in(work, {"-v", "-i", "p.pack"}, skipped);
    ASSERT_FALSE(v.timed_out || v.signalled()) << v.err;
    expect_destroyed_zeroed(read_bytes(work / "p.pack"));
    RunOptions next;
    next.input = "wrong\nwrong\nwrong\nwrong\n";
    const Result n = run_in(work, {"-v", "-i", "p.pack"}, next);
    ASSERT_FALSE(n.timed_out || n.signalled()) << n.err;
    const Bytes now = read_bytes(work / "p.pack");
    const Packfile after = read_header(now);
    ASSERT_TRUE(after.ok) << "the header tore";
    ASSERT_EQ(after.files().size(), 3u);
    for (const Record* f : after.files()) {
      if (f->name == "good.txt") continue;
      EXPECT_EQ(f->name, "[destroyed]");
      EXPECT_EQ(Bytes(now.begin() + f->offset, now.begin() + f->offset + f->packed - 1), Bytes(f->packed - 1, 0));
    }
    EXPECT_EQ(now.size(), after.header_end + 3 * 8 + 20) << "something is left after the header's trailer";
    const Result checked = run_in(work, {"-t", "-i", "p.pack"});
    EXPECT_EQ(checked.err.find("Not verified"), std::string::npos) << checked.err;
  }
}

// A real full file system: a small tmpfs mounted at small() below a scratch directory for the
// length of a test, when the tests run as root; otherwise why() says why not.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& options) {
    fs::create_directories(small_);
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
    } else if (::mount("tmpfs", small_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = "no tmpfs can be mounted here";
    }
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (why_.empty()) ::umount2(small_.c_str(), MNT_DETACH);
  }
  // Empty once mounted.
  const std::string& why() const { return why_; }
  const fs::path& small() const { return small_; }
  // The scratch directory the tmpfs lies in, on the usual file system.
  fs::path scratch() const { return tmp_.path(); }

 private:
  FaultsDir tmp_;
  fs::path small_ = tmp_.path() / "small";
  std::string why_;
};

TEST(FullTmpfs, PackingAndUnpackingKeepTheOldContent) {
  const SmallTmpfs mount("size=256k");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  const fs::path& small = mount.small();
  const fs::path tmp = mount.scratch();
  fs::create_directories(tmp / "in");
  write_file(tmp / "in" / "big.bin", make_string(Kind::kRandom, 400 * 1024, 2));
  fs::create_directories(small / "old_in");
  write_file(small / "old_in" / "a.txt", "old");
  ASSERT_EQ(run_in(small, {"-i", "old_in", "-o", "p.pack"}).status, 0);
  const Bytes old_packfile = read_bytes(small / "p.pack");

  Result r = run_in(small, {"-i", (tmp / "in").string(), "-o", "p.pack"});
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("p.pack"), std::string::npos) << r.err;
  EXPECT_EQ(read_bytes(small / "p.pack"), old_packfile);
  EXPECT_EQ(temporaries(small), std::vector<std::string>{});

  ASSERT_EQ(run_in(tmp, {"-i", "in", "-o", "big.pack"}).status, 0);
  fs::create_directories(small / "out");
  write_file(small / "out" / "old.txt", "the old tree");
  // Weighed against the free space first; with -F the file system fills up as it is written.
  r = run_in(small, {"-i", (tmp / "big.pack").string(), "-o", "out"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Not enough space: the files to extract take 409600 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(small / "out" / "old.txt"), "the old tree");
  r = run_in(small, {"-i", (tmp / "big.pack").string(), "-o", "out", "-F"});
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("big.bin"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(small / "out" / "old.txt"), "the old tree");
  EXPECT_FALSE(fs::exists(small / "out" / "big.bin"));
  EXPECT_EQ(temporaries(small), std::vector<std::string>{});
}

std::string dir_name(int d) {
  std::string name = "d";
  name += std::to_string(d);
  return name;
}

// Directories that cannot be made for want of inodes, while workers make them: what lies below
// one is passed over as on one thread, with nothing said of it (no file's frame, no lock's
// prompt or refusal, no frame of a name), and the old tree stays.
TEST(FullTmpfs, NothingBelowADirectoryThatCannotBeMadeIsReported) {
  const SmallTmpfs mount("nr_inodes=40");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  const fs::path& small = mount.small();
  const fs::path tmp = mount.scratch();
  PackfileWriter w;
  for (int d = 0; d < 30; ++d) {
    w.dir(dir_name(d));
    for (const char* file : {"f0", "f1", "f2"}) w.lzss_file(file, "some text");
    w.dir("locked", 0x80, 0x1234);
    w.lzss_file("inside", "behind a lock");
    w.end();
    w.file("no-decoder", 5, lzss_literals("hello"), 5);
    w.end();
  }
  write_file(tmp / "p.pack", w.bytes());
  fs::create_directories(small / "out");
  write_file(small / "out" / "old.txt", "the old tree");
  RunOptions options;
  options.cwd = small;
  options.prefix = {"env", "VORCASTRINE_THREADS=8"};
  options.input = std::string(200, '\n');
  const Result r = run_binary({"-i", (tmp / "p.pack").string(), "-o", "out"}, options);
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  int unmade = 0;
  for (int d = 0; d < 30; ++d) {
    const std::string dir = dir_name(d);
    if (r.err.find("Can't make directory: " + dir + " (") == std::string::npos) continue;
    ++unmade;
    for (const std::string& below :
         {"Execute: Error: " + dir + "/", "not extracted: " + dir + "/", "Can't make directory: " + dir + "/"}) {
      EXPECT_EQ(r.err.find(below), std::string::npos) << below << "\n" << r.err;
    }
  }
  // The lock of every directory that was made is asked for, and refused; no other.
  std::size_t refused = 0;
  for (std::size_t at = r.err.find("access denied: locked"); at != std::string::npos;
       at = r.err.find("access denied: locked", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, static_cast<std::size_t>(30 - unmade)) << r.err;
  EXPECT_GT(unmade, 0) << r.err;
  EXPECT_EQ(read_file(small / "out" / "old.txt"), "the old tree");
}

// ---- memory and threads ----------------------------------------------------------------------

// A limit on the address space (in KiB), set in a child shell: room for the program to start,
// not for a codec's tables, nor for helper threads' stacks.
Result run_limited(const fs::path& cwd, const std::vector<std::string>& args, int kib) {
  RunOptions options;
  options.cwd = cwd;
  options.prefix = {"sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\""};
  return run_binary(args, options);
}

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than any limit here leaves";
#endif
    work = tmp.path();
    fs::create_directories(work / "in");
    // Data LZW codes into fewer bytes, so they are not stored.
    write_file(work / "in" / "data.bin", make_string(Kind::kSkewed, 4 << 20, 3));
    fs::create_directories(work / "old_in");
    write_file(work / "old_in" / "old.txt", "the old packfile");
    ASSERT_EQ(run_in(work, {"-i", "old_in", "-o", "p.pack"}).status, 0);
    old_packfile = read_bytes(work / "p.pack");
  }
  // The fatal frame, status 1, and nothing of the run left behind.
  static void expect_fatal_end(const Result& r, const fs::path& dir) {
    ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\n==== Fatal Error ====\nOut of memory\n"), std::string::npos) << r.err;
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  }
  static constexpr int kLimit = 12000;
  FaultsDir tmp;
  fs::path work;
  Bytes old_packfile;
};

TEST_F(OutOfMemory, PackingEndsWithAFatalFrameAndKeepsTheOldPackfile) {
  const Result r = run_limited(work, {"-i", "in", "-o", "p.pack", "-a", "ENCODE_LZW"}, kLimit);
  expect_fatal_end(r, work);
  EXPECT_EQ(read_bytes(work / "p.pack"), old_packfile);
}

TEST_F(OutOfMemory, UnpackingEndsWithAFatalFrameAndKeepsTheOldTree) {
  ASSERT_EQ(run_in(work, {"-i", "in", "-o", "lzw.pack", "-a", "ENCODE_LZW"}).status, 0);
  fs::create_directories(work / "out");
  write_file(work / "out" / "old.txt", "the old tree");
  const Snapshot old_tree = snapshot(work / "out", kWithModes);
  const Result r = run_limited(work, {"-i", "lzw.pack", "-o", "out"}, kLimit);
  expect_fatal_end(r, work);
  EXPECT_EQ(first_difference(old_tree, snapshot(work / "out", kWithModes)), "") << r.err;
}

// Workers that cannot be started leave their files to the calling thread: the same bytes.
TEST_F(OutOfMemory, LzssWithoutItsThreadsPacksTheSameBytes) {
  ASSERT_EQ(run_in(work, {"-i", "in", "-o", "free.pack"}).status, 0);
  const Result r = run_limited(work, {"-i", "in", "-o", "limited.pack"}, kLimit);
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(work / "limited.pack"), read_bytes(work / "free.pack"));
  EXPECT_EQ(temporaries(work), std::vector<std::string>{});
}

// Out of memory on the calling thread while workers code their files (the default thread
// count, with room for their stacks): the workers stop before what they code with is freed, so
// the run ends with the fatal frame, never a crash, and leaves no temporary packfile. Where the
// memory runs out differs from limit to limit: at the start, amid the files, or not at all.
TEST(OutOfMemoryWhileWorkersCode, EveryLimitEndsCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than any limit here leaves";
#endif
  FaultsDir tmp;
  const fs::path work = tmp.path();
  const std::size_t sizes[] = {2000, 30000, 300000};
  for (int i = 0; i < 240; ++i) {
    const fs::path dir = work / "in" / std::to_string(i % 12);
    write_file(dir / std::to_string(i), make_string(Kind::kText, sizes[i % 3], static_cast<unsigned>(i)));
  }
  for (int mib = 100; mib <= 450; mib += 50) {
    SCOPED_TRACE(mib);
    const Result r = run_limited(work, {"-i", "in", "-o", "p.pack", "-a", "ENCODE_LZW"}, mib * 1024);
    ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("\n==== Fatal Error ====\nOut of memory\n"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(work / "p.pack"));
    }
    EXPECT_EQ(temporaries(work), std::vector<std::string>{});
    fs::remove(work / "p.pack");
  }
  // One large LZSS file cut in pieces over 12 threads and the default, under 60 and 100 MB.
  fs::remove_all(work / "in");
  write_file(work / "big" / "big.bin", make_string(Kind::kRandom, 60'000'000, 5));
  for (const char* threads : {"12", ""}) {
    for (const int kib : {60000, 100000}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << ", " << kib << " KiB");
      RunOptions options;
      options.cwd = work;
      options.prefix = {"sh", "-c",
                        std::string("ulimit -v ") + std::to_string(kib) + " && " +
                            (*threads != 0 ? std::string("VORCASTRINE_THREADS=") + threads + " " : std::string()) +
                            "exec \"$0\" \"$@\""};
      const Result r = run_binary({"-i", "big", "-o", "p.pack", "-a", "ENCODE_LZSS"}, options);
      ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
      if (r.status != 0) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("\n==== Fatal Error ====\nOut of memory\n"), std::string::npos) << r.err;
      }
      EXPECT_EQ(temporaries(work), std::vector<std::string>{});
      fs::remove(work / "p.pack");
    }
  }
}

// The peak resident memory of a run of args in cwd, in KiB (its largest process, as
// /usr/bin/time measures it); with its status.
std::pair<Result, long> run_measured(const fs::path& cwd, const std::vector<std::string>& args,
                                     const std::string& threads) {
  RunOptions options;
  options.cwd = cwd;
  const fs::path peak = cwd / "peak.txt";
  options.prefix = {"env", "VORCASTRINE_THREADS=" + threads, "/usr/bin/time", "-f", "%M", "-o", peak.string()};
  const Result r = run_binary(args, options);
  return {r, std::stol(read_file(peak))};
}

// LZW's dictionaries count among the bytes in flight: 24 files of 16 MiB at 24 threads, packed
// and unpacked, stay within the bound (64 MiB in flight, 16 MiB kept by each of the 23 workers'
// codecs; 48 MiB more for the program and its buffers), where every thread used to hold a
// dictionary of its own file at once.
TEST(LzwMemory, StaysWithinTheBoundAtEveryThread) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory is no measure of the program's";
#endif
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time to measure with";
  FaultsDir tmp;
  const fs::path work = tmp.path();
  for (unsigned i = 0; i < 24; ++i) write_file(work / "in" / std::to_string(i), make_string(Kind::kText, 16 << 20, i));
  constexpr long kBoundKiB = (64 + 16 * 23 + 48) * 1024;
  const auto [packed, packing_peak] = run_measured(work, {"-i", "in", "-o", "p.pack", "-a", "ENCODE_LZW"}, "24");
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_LE(packing_peak, kBoundKiB);
  const auto [unpacked, unpacking_peak] = run_measured(work, {"-i", "p.pack", "-o", "out"}, "24");
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_LE(unpacking_peak, kBoundKiB);
  EXPECT_EQ(read_file(work / "out" / "7"), make_string(Kind::kText, 16 << 20, 7));
  std::printf("peak: packing %ld KiB, unpacking %ld KiB\n", packing_peak, unpacking_peak);
}

// A section of 2 M metadata records bound to no entry (56 MB): read in a small multiple of its
// size, where each record used to take a whole entry's extension (some 280 bytes for its 28).
TEST(SectionMemory, ManyRecordsBoundToNoEntryAreReadInAFewTimesTheirSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory is no measure of the program's";
#endif
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time to measure with";
  FaultsDir tmp;
  const fs::path work = tmp.path();
  constexpr std::uint32_t kRecords = 2000000;
  Bytes section = {0x48, 0x55, 0x46, 0x2E, 0x65, 0x78, 0x74, 0x01};
  section.reserve(8 + kRecords * 28 + 20);
  for (std::uint32_t i = 1; i <= kRecords; ++i) {
    const Bytes head = {'M', 0, 0, 0, 0, 0};
    section.insert(section.end(), head.begin(), head.end());
    put_u32(section, i);  // the bind's low half: no entry's
    put_u32(section, 14);
    const Bytes payload = {0x01, 0xA4, 0, 0, 0, 0, 0x5F, 0x5E, 0x10, 0, 0, 0, 0, 0};
    section.insert(section.end(), payload.begin(), payload.end());
  }
  put_u32(section, static_cast<std::uint32_t>(section.size() + 20));
  const std::uint64_t sum = vorc::Checksum::of(section);
  put_u32(section, static_cast<std::uint32_t>(sum >> 32));
  put_u32(section, static_cast<std::uint32_t>(sum));
  const Bytes tail = {0x48, 0x55, 0x46, 0x2E, 0x65, 0x78, 0x74, 0x01};
  section.insert(section.end(), tail.begin(), tail.end());
  PackfileWriter w;
  w.data(section);
  w.record("a", 0, 8, 1, kLzss);
  write_file(work / "p.pack", w.bytes());

  const auto [listed, peak] = run_measured(work, {"-f", "-i", "p.pack"}, "1");
  ASSERT_FALSE(listed.signalled()) << listed.err;
  EXPECT_NE(listed.out.find(" a\n"), std::string::npos) << listed.out;
  const long section_kib = static_cast<long>(section.size() / 1024);
  EXPECT_LE(peak, 3 * section_kib + 16 * 1024) << "a section of " << section_kib << " KiB";
  std::printf("peak %ld KiB for a section of %ld KiB\n", peak, section_kib);
}

// ---- few descriptors ------------------------------------------------------------------------

// Runs args in cwd with the limit on open files set to n (soft only, or soft and hard).
Result run_with_files(const fs::path& cwd, const std::vector<std::string>& args, int n, bool hard) {
  RunOptions options;
  options.cwd = cwd;
  options.prefix = {"sh", "-c",
                    std::string("ulimit ") + (hard ? "-n " : "-Sn ") + std::to_string(n) + " && exec \"$0\" \"$@\""};
  return run_binary(args, options);
}

// An old tree deeper than the soft limit on open files is removed all the same: removal holds a
// bounded number of descriptors, however deep the tree.
TEST(FewDescriptors, AnOldTreeDeeperThanTheLimitIsReplaced) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  write_file(work / "in" / "f", "new");
  ASSERT_EQ(run_in(work, {"-i", "in", "-o", "p.pack"}).status, 0);
  // Deeper than a path can name: made one level at a time.
  fs::create_directories(work / "out");
  int fd = ::open((work / "out").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 1100 && fd >= 0; ++i) {
    const int next = ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY) : -1;
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  ::close(fd);
  const Result r = run_with_files(work, {"-i", "p.pack", "-o", "out"}, 64, false);
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(work / "out"), (Snapshot{{"f", "file:new"}}));
  EXPECT_EQ(temporaries(work), std::vector<std::string>{});
}

// Directories that cannot be made for want of descriptors are each reported; the run fails, so
// the old tree stays and what was extracted is set aside beside it.
TEST(FewDescriptors, ARunThatRunsOutKeepsTheOldTree) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  fs::path deep = work / "in";
  for (int i = 0; i < 24; ++i) {
    write_file(deep / "f", std::to_string(i));
    deep /= "d";
  }
  ASSERT_EQ(run_in(work, {"-i", "in", "-o", "p.pack"}).status, 0);
  write_file(work / "out" / "old.txt", "the old tree");
  const Snapshot old_tree = snapshot(work / "out", kWithModes);
  const Result r = run_with_files(work, {"-i", "p.pack", "-o", "out"}, 16, true);
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Can't make directory"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nNot replaced: out keeps its old tree; what was extracted is in out.partial\n"))
      << r.err;
  EXPECT_EQ(first_difference(old_tree, snapshot(work / "out", kWithModes)), "");
  EXPECT_EQ(read_file(work / "out.partial" / "f"), "0");
  EXPECT_EQ(temporaries(work), std::vector<std::string>{});
}

// A tree of more directories than descriptors allowed, each with its mode and time recorded:
// one after the other (too few descriptors for workers), on workers, and merged into an existing
// tree with -K, every directory is made and given its mode and time; one holding a symbolic
// link, made at the end, too.
TEST(FewDescriptors, MoreDirectoriesThanDescriptorsAllGetTheirAttributes) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  constexpr int kDirs = 600;
  const auto stamp = [](int i) { return static_cast<time_t>(1'500'000'000 + 3600 * i); };
  const auto name = [](int i) {
    std::string n = "d";
    n += std::to_string(i);
    return n;
  };
  for (int i = 0; i < kDirs; ++i) write_file(work / "in" / name(i) / "f", std::to_string(i));
  fs::create_symlink("f", work / "in" / "d7" / "link");
  for (int i = 0; i < kDirs; ++i) {
    const fs::path dir = work / "in" / name(i);
    ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
    const struct timespec times[2] = {{stamp(i), 0}, {stamp(i), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  }
  ASSERT_EQ(run_in(work, {"-q", "-i", "in", "-o", "p.pack"}).status, 0);
  const struct {
    int limit;
    bool merged;
  } runs[] = {{64, false}, {300, false}, {64, true}};
  for (const auto& run : runs) {
    SCOPED_TRACE("open files " + std::to_string(run.limit) + (run.merged ? ", -K" : ""));
    fs::remove_all(work / "out");
    std::vector<std::string> args = {"-q", "-i", "p.pack", "-o", "out"};
    if (run.merged) {
      fs::create_directories(work / "out" / "d3");
      args.push_back("-K");
    }
    const Result r = run_with_files(work, args, run.limit, true);
    ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (int i = 0; i < kDirs; ++i) {
      const fs::path dir = work / "out" / name(i);
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
      EXPECT_EQ(st.st_mtim.tv_sec, stamp(i)) << dir;
      EXPECT_EQ(read_file(dir / "f"), std::to_string(i));
    }
    EXPECT_EQ(fs::read_symlink(work / "out" / "d7" / "link"), "f");
  }
}

// ---- the output's parent moved away during a run -------------------------------------------

// As soon as the temporary entry exists, the target's parent P is renamed to P.real and P made a
// link to another directory. The run holds P open from its start: the temporary entry and the
// result stay together in P.real, nothing is left behind, and the other directory is never
// written to.
TEST(ParentMoved, TheResultAndItsTemporaryStayTogether) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  write_file(work / "in" / "big.bin", make_string(Kind::kRandom, 24 << 20, 9));
  ASSERT_EQ(run_in(work, {"-i", "in", "-o", "reference.pack"}).status, 0);
  const Bytes reference = read_bytes(work / "reference.pack");
  const struct {
    const char* label;
    std::vector<std::string> args;
  } runs[] = {{"packing", {"-i", "in", "-o", "P/x.pack"}}, {"unpacking", {"-i", "reference.pack", "-o", "P/out"}}};
  int moved = 0;
  for (const auto& run : runs) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(run.label) + " round " + std::to_string(round));
      for (const char* name : {"P", "P.real", "victim"}) fs::remove_all(work / name);
      write_file(work / "P" / "out" / "old.txt", "old");
      fs::create_directories(work / "victim");
      bool swapped = false;
      RunOptions options;
      options.cwd = work;
      options.while_running = [&](pid_t) {
        for (int i = 0; i < 20000 && temporaries(work / "P").empty(); ++i) ::usleep(250);
        if (temporaries(work / "P").empty()) return;
        fs::rename(work / "P", work / "P.real");
        fs::create_directory_symlink("victim", work / "P");
        swapped = true;
      };
      const Result r = run_binary(run.args, options);
      ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(names_in(work / "victim"), std::vector<std::string>{});
      if (!swapped) continue;
      ++moved;
      EXPECT_EQ(temporaries(work / "P.real"), std::vector<std::string>{});
      if (run.args[1] == "in") {
        EXPECT_EQ(read_bytes(work / "P.real" / "x.pack"), reference);
      } else {
        EXPECT_EQ(read_bytes(work / "P.real" / "out" / "big.bin"), read_bytes(work / "in" / "big.bin"));
      }
    }
  }
  std::printf("the parent moved during %d of 6 runs\n", moved);
}

// ---- read-only and unreadable paths ---------------------------------------------------------

class Unprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto p = unprivileged();
    if (!p) GTEST_SKIP() << "cannot run as an unprivileged user";
    prefix = *p;
    work = tmp.path() / "w";
    fs::create_directories(work / "in");
    write_file(work / "in" / "good.txt", "good");
    ASSERT_EQ(run_in(tmp.path(), {"-i", "w/in", "-o", "w/p.pack"}).status, 0);
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      if (::geteuid() == 0 && ::lchown(e.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << "lchown";
    }
    hand_over(work);
  }
  Result run(const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = work;
    options.prefix = prefix;
    return run_binary(args, options);
  }
  FaultsDir tmp;
  fs::path work;
  std::vector<std::string> prefix;
};

// A packfile the user may not write is read all the same; write access is asked for only when
// the header must be written back, and when it is refused nothing is destroyed.
TEST_F(Unprivileged, ReadOnlyPackfileIsReadAndWrittenOnlyWhenItMustBe) {
  ::chmod((work / "p.pack").c_str(), 0444);
  Result r = run({"-v", "-i", "p.pack"});
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" + good.txt size: 4"), std::string::npos) << r.out;
  r = run({"-i", "p.pack", "-o", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(work / "out"), (Snapshot{{"good.txt", "file:good"}}));

  const Bytes original = self_destructing_packfile();
  write_file(work / "sd.pack", original);
  if (::geteuid() == 0 && ::chown((work / "sd.pack").c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
  ::chmod((work / "sd.pack").c_str(), 0444);
  RunOptions options;
  options.cwd = work;
  options.prefix = prefix;
  options.input = "wrong\nwrong\n";
  r = run_binary({"-v", "-i", "sd.pack"}, options);
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(error_frame("can't open file for r/w: sd.pack (Permission denied): the entry is not destroyed")),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Entry destroyed"), std::string::npos) << r.err;
  EXPECT_EQ(read_bytes(work / "sd.pack"), original);
  EXPECT_EQ(temporaries(work), std::vector<std::string>{});
}

TEST_F(Unprivileged, ReadOnlyOutputPlacesAreRefusedAndKept) {
  fs::create_directories(work / "ro" / "out");
  write_file(work / "ro" / "out" / "old.txt", "old");
  write_file(work / "ro" / "p.pack", "old packfile");
  ::chmod((work / "ro").c_str(), 0555);

  Result r = run({"-i", "p.pack", "-o", "ro/out"});
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ro/out"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(work / "ro" / "out" / "old.txt"), "old");

  r = run({"-i", "in", "-o", "ro/p.pack"});
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ro/p.pack"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(work / "ro" / "p.pack"), "old packfile");
  EXPECT_EQ(temporaries(work / "ro"), std::vector<std::string>{});
}

TEST_F(Unprivileged, UnreadableEntriesAreNamedAndLeftOut) {
  write_file(work / "in" / "secret.txt", "secret");
  fs::create_directories(work / "in" / "closed");
  write_file(work / "in" / "closed" / "inner.txt", "inner");
  ::chmod((work / "in" / "secret.txt").c_str(), 0000);
  ::chmod((work / "in" / "closed").c_str(), 0000);
  const Result r = run({"-i", "in", "-o", "new.pack"});
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("secret.txt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("closed"), std::string::npos) << r.err;
  const Result back = run({"-i", "new.pack", "-o", "back"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(snapshot(work / "back"), (Snapshot{{"good.txt", "file:good"}}));
}

// ---- entries that cannot be packed faithfully -------------------------------------------------

TEST(SpecialEntries, AreNamedAndLeftOutWhileLinksToFilesArePacked) {
  FaultsDir tmp;
  const fs::path in = tmp.path() / "in";
  fs::create_directories(in);
  fs::create_directories(tmp.path() / "elsewhere" / "dir");
  write_file(in / "good.txt", "good");
  write_file(in / "sub" / "kept", "kept");
  write_file(tmp.path() / "elsewhere" / "file.txt", "from outside");
  // Names of 64 bytes or more do not fit a packfile; 63 do.
  write_file(in / std::string(63, 'k'), "63 is fine");
  write_file(in / std::string(64, 'L'), "64 is too long");
  write_file(in / "sub" / std::string(200, 'M'), "far too long");
  ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (in / "socket").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(tmp.path() / "nowhere", in / "dangling");
  fs::create_symlink(tmp.path() / "elsewhere" / "file.txt", in / "outside_file");
  fs::create_symlink(tmp.path() / "elsewhere" / "dir", in / "outside_dir");
  fs::create_symlink("/dev/null", in / "device");
  fs::create_directory_symlink("sub", in / "link_to_dir");
  fs::create_symlink("good.txt", in / "link_to_file");

  // The plain layout: what a packfile of the format alone can hold (links and long names are
  // kept by the extension, tests/e2e/test_kept.cpp).
  const Result r = run_in(tmp.path(), {"-i", "in", "-o", "p.pack", "-p"});
  ::close(sock);
  ASSERT_FALSE(r.timed_out) << "packing a FIFO blocked";
  ASSERT_FALSE(r.signalled()) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "\n");
  const std::string left_out[] = {"fifo",        "socket",
                                  "dangling",    "outside_dir",
                                  "device",      std::string(64, 'L'),
                                  "link_to_dir", "sub/" + std::string(200, 'M')};
  for (const std::string& name : left_out) {
    EXPECT_NE(r.err.find("in/" + name), std::string::npos) << name << " is not named\n" << r.err;
  }
  int frames = 0;
  for (std::size_t at = r.err.find("==== Error ===="); at != std::string::npos;
       at = r.err.find("==== Error ====", at + 1)) {
    ++frames;
  }
  EXPECT_EQ(frames, static_cast<int>(std::size(left_out))) << "one frame for each entry left out\n" << r.err;
  const Result back = run_in(tmp.path(), {"-i", "p.pack", "-o", "back"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(snapshot(tmp.path() / "back"), (Snapshot{{"good.txt", "file:good"},
                                                     {"sub", "dir"},
                                                     {"sub/kept", "file:kept"},
                                                     {std::string(63, 'k'), "file:63 is fine"},
                                                     {"outside_file", "file:from outside"},
                                                     {"link_to_file", "file:good"}}));
  EXPECT_EQ(read_file(tmp.path() / "elsewhere" / "file.txt"), "from outside");
}

// ---- directories swapped for links while they are packed ------------------------------------

// A thread swaps the directories of the input, one after another, for symbolic links to a secret
// directory outside it and back, over and over, while the tree is packed (at one thread and the
// default). Whatever it catches is left out: no byte of the secret and none of its names reach a
// packfile, and what is packed is the input's own.
TEST(SwappedDirectories, AreNeverFollowedOutOfTheInput) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  // The same size as the input's files: a size that differs is refused as a change already.
  const std::string kept = "public bytes, as the input holds", secret = "the secret bytes, never packed!!";
  write_file(work / "secret" / "f", secret);
  write_file(work / "secret" / "only_in_secret", secret);
  write_file(work / "secret" / "deeper" / "f", secret);
  std::vector<fs::path> dirs, asides;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    dirs.push_back(work / "in" / n);
    asides.push_back(work / "aside" / n);
    for (const char* name : {"f", "deeper/f", "g"}) write_file(dirs.back() / name, kept);
  }
  fs::create_directories(work / "aside");
  const std::vector<std::string> one_thread = {"env", "VORCASTRINE_THREADS=1"};
  for (const auto& prefix : {one_thread, std::vector<std::string>{}}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(testing::Message() << (prefix.empty() ? "default threads" : "one thread") << ", round " << round);
      std::atomic<bool> stop = false;
      std::thread swapper([&] {
        const std::string target = (work / "secret").string();
        for (std::size_t i = 0; !stop; i = (i + 1) % dirs.size()) {
          ::rename(dirs[i].c_str(), asides[i].c_str());
          ::symlink(target.c_str(), dirs[i].c_str());
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          ::unlink(dirs[i].c_str());
          ::rename(asides[i].c_str(), dirs[i].c_str());
        }
      });
      RunOptions options;
      options.cwd = work;
      options.prefix = prefix;
      const Result r = run_binary({"-i", "in", "-o", "p.pack"}, options);
      stop = true;
      swapper.join();
      ASSERT_FALSE(r.timed_out || r.signalled()) << r.err;
      const std::string packed = read_file(work / "p.pack");
      EXPECT_EQ(packed.find("only_in_secret"), std::string::npos) << "a name of the secret was packed";
      fs::remove_all(work / "back");
      const Result back = run_in(work, {"-i", "p.pack", "-o", "back"});
      // A directory seen as a link when it was scanned is packed as that link, whose absolute
      // target is refused when unpacking: status 1 for that alone.
      ASSERT_TRUE(back.status == 0 || back.err.find("Symbolic link not made") != std::string::npos) << back.err;
      for (const auto& e : fs::recursive_directory_iterator(work / "back")) {
        if (e.is_regular_file()) {
          EXPECT_EQ(read_file(e.path()), kept) << e.path() << "\n" << r.err;
        }
      }
      fs::remove(work / "p.pack");
    }
  }
}

// ---- a file that changes while it is packed ---------------------------------------------------

// Runs a packing run in-process; when the progress line of the file named changing appears, the
// file is changed by change. The change thus falls between the listing and the reading.
struct ChangingRun {
  int status = -1;
  std::string err;
};
ChangingRun pack_while_changing(const fs::path& in, const fs::path& packfile, const std::string& changing,
                                const std::function<void()>& change) {
  ChangingRun run;
  bool done = false;
  vorc::Seam seam{
      [](std::string_view) {},
      [&](std::string_view text) {
        run.err.append(text);
        if (!done && run.err.find(changing + ": Execute") != std::string::npos) {
          done = true;
          change();
        }
      },
      [] { return -1; },
      [](int status) { throw vorc::ProcessEnd{status}; },
  };
  vorc::SeamGuard guard(seam);
  // The change is made when the file's progress line is printed: on one thread that line comes
  // before the file is read, on several only once it has been coded.
  ::setenv("VORCASTRINE_THREADS", "1", 1);
  run.status = vorc::run_program({"vorcastrine", "-i", in.string(), "-o", packfile.string()});
  ::unsetenv("VORCASTRINE_THREADS");
  return run;
}

TEST(ChangingFile, GrowingOrShrinkingIsNamedAndLeftOut) {
  const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
      {"grows", [](const fs::path& p) { std::ofstream(p, std::ios::app) << make_string(Kind::kText, 100 * 1024, 7); }},
      {"shrinks", [](const fs::path& p) { fs::resize_file(p, 1000); }},
      {"is emptied", [](const fs::path& p) { fs::resize_file(p, 0); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    FaultsDir tmp;
    const fs::path in = tmp.path() / "in";
    fs::create_directories(in);
    write_file(in / "big.txt", make_string(Kind::kText, 300 * 1024, 3));
    write_file(in / "steady.txt", "steady");
    const ChangingRun r =
        pack_while_changing(in, tmp.path() / "p.pack", "big.txt", [&, c = change] { c(in / "big.txt"); });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("big.txt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("==== Error ===="), std::string::npos) << r.err;
    const Result back = run_in(tmp.path(), {"-i", "p.pack", "-o", "back"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(read_file(tmp.path() / "back" / "steady.txt"), "steady");
    EXPECT_FALSE(fs::exists(tmp.path() / "back" / "big.txt")) << "a changed file was packed";
  }
}

// A file cut in pieces is read by the workers, each piece by its own job: a read that fails or
// finds the file ended in one of its pieces (strace makes the tenth read of every thread fail
// or return nothing) names the file with the reason and leaves it out, whatever piece it was,
// and the files beside it are packed whole.
TEST(ChangingFile, APieceOfALargeFileThatFailsOrEndsEarlyIsNamedAndTheFileLeftOut) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::pair<const char*, const char*> faults[] = {
      {"error=EIO", "Read error: big.txt (Input/output error)"},
      {"retval=0", "File changed while being packed: big.txt"},
  };
  FaultsDir tmp;
  const fs::path work = tmp.path();
  write_file(work / "in" / "big.txt", make_string(Kind::kText, std::size_t{20} << 20, 5));
  write_file(work / "in" / "steady.txt", "steady");
  for (const auto& [fault, frame] : faults) {
    for (const char* algo : {"ENCODE_LZSS", "ENCODE_ZSTD:1:nodict"}) {
      SCOPED_TRACE(std::string(fault) + " " + algo);
      fs::remove_all(work / "back");
      RunOptions options;
      options.prefix = {"env",    "VORCASTRINE_THREADS=8",
                        "strace", "-f",
                        "-o",     "/dev/null",
                        "-e",     "trace=pread64",
                        "-e",     "inject=pread64:" + std::string(fault) + ":when=10"};
      const Result r = run_in(work, {"-a", algo, "-i", "in", "-o", "p.pack"}, options);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(error_frame(frame)), std::string::npos) << r.err;
      const Result back = run_in(work, {"-i", "p.pack", "-o", "back"});
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_EQ(read_file(work / "back" / "steady.txt"), "steady");
      EXPECT_FALSE(fs::exists(work / "back" / "big.txt")) << "a file read in part was packed";
    }
  }
}

// A Huffman file is read twice, to count its bytes and to code them; the checksum is made on the
// first reading. Rewritten in place, same size, while it is packed (a thread rewrites it over
// and over): either both readings agreed and it comes back whole, or it is left out as changed.
// On one thread a large file is coded on the calling thread; at the default, smaller ones are
// coded on workers.
TEST(ChangingFile, RewrittenInPlaceWhileCodedWithHuffmanIsLeftOutOrWhole) {
  struct Setting {
    const char* threads;  // VORCASTRINE_THREADS; empty: the default
    std::size_t size;
  };
  const Setting settings[] = {{"1", std::size_t{40} << 20}, {"", std::size_t{4} << 20}};
  int left_out = 0, whole = 0;
  for (const Setting& setting : settings) {
    const std::string a = make_string(Kind::kText, setting.size, 1), b = make_string(Kind::kText, setting.size, 2);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string("threads ") + setting.threads + ", round " + std::to_string(round));
      FaultsDir tmp;
      const fs::path in = tmp.path() / "in";
      fs::create_directories(in);
      write_file(in / "big.txt", a);
      write_file(in / "steady.txt", "steady");
      std::atomic<bool> stop = false;
      std::thread rewriter([&] {
        const int fd = ::open((in / "big.txt").c_str(), O_WRONLY);
        for (int i = 0; fd >= 0 && !stop; ++i) {
          const std::string& now = i % 2 == 0 ? b : a;
          if (::pwrite(fd, now.data(), now.size(), 0) < 0) break;
        }
        if (fd >= 0) ::close(fd);
      });
      RunOptions options;
      options.in_child = [threads = setting.threads] {
        if (*threads != '\0') ::setenv("VORCASTRINE_THREADS", threads, 1);
      };
      const Result r = run_in(tmp.path(), {"-a", "ENCODE_HUFFMAN", "-i", "in", "-o", "p.pack"}, options);
      stop = true;
      rewriter.join();

      const Result back = run_in(tmp.path(), {"-i", "p.pack", "-o", "back"});
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_EQ(read_file(tmp.path() / "back" / "steady.txt"), "steady");
      if (r.status == 0) {
        ++whole;
        // Both readings agreed, and the extraction above checked the content against the
        // checksum of the first: what was packed is what was read. On a loaded machine both
        // readings may fall inside the same rewrite, so the content is a's, b's or a mix of them
        // at the same size, never other bytes.
        const std::string content = read_file(tmp.path() / "back" / "big.txt");
        ASSERT_EQ(content.size(), a.size());
        for (std::size_t i = 0; i < content.size(); ++i) {
          if (content[i] != a[i] && content[i] != b[i]) {
            ADD_FAILURE() << "byte " << i << " is neither reading's";
            break;
          }
        }
      } else {
        ++left_out;
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(error_frame("File changed while being packed: big.txt")), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(tmp.path() / "back" / "big.txt")) << "a changed file was packed";
      }
    }
  }
  std::printf("rewritten while packed: %d left out, %d whole\n", left_out, whole);
}

// ---- signals at random moments -----------------------------------------------------------------

class Interrupted : public ::testing::Test {
 protected:
  static constexpr int kFiles = 48;
  void SetUp() override {
    work = tmp.path();
    fs::create_directories(work / "in" / "sub");
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "f";
      name.append(std::to_string(i)).append(".txt");
      write_file(work / "in" / (i % 3 == 0 ? "sub" : ".") / name, make_string(Kind::kText, 768 * 1024, 100 + i));
    }
    fs::create_directories(work / "old_in");
    write_file(work / "old_in" / "old.txt", "the old content");
    ASSERT_EQ(run_in(work, {"-i", "old_in", "-o", "old.pack"}).status, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_in(work, {"-i", "in", "-o", "new.pack"}).status, 0);
    pack_time = std::chrono::steady_clock::now() - start;
    const auto unpack_start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_in(work, {"-i", "new.pack", "-o", "reference"}).status, 0);
    unpack_time = std::chrono::steady_clock::now() - unpack_start;
    old_packfile = read_bytes(work / "old.pack");
    new_packfile = read_bytes(work / "new.pack");
    seed = std::random_device{}();
    std::printf("signal moments from seed %u; packing takes %lld ms, unpacking %lld ms\n", seed,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(pack_time).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(unpack_time).count()));
  }

  // Runs args, sending sig at a random moment within about the run's length.
  Result interrupt(const std::vector<std::string>& args, int sig, std::chrono::steady_clock::duration length,
                   std::mt19937& rng) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(length).count();
    const auto delay = std::chrono::microseconds(rng() % static_cast<unsigned>(us + us / 5 + 1));
    RunOptions options;
    options.cwd = work;
    options.while_running = [&](pid_t pid) {
      std::this_thread::sleep_for(delay);
      ::kill(pid, sig);
    };
    return run_binary(args, options);
  }

  // Sends SIGINT to pid 20 ms after a temporary entry appeared in the working directory.
  void interrupt_once_temporary_exists(pid_t pid) {
    for (int i = 0; i < 20000 && temporaries(work).empty(); ++i) ::usleep(500);
    ::usleep(20000);
    ::kill(pid, SIGINT);
  }

  // After SIGKILL only hidden temporary entries beside the target may stay; they are removed
  // for the next round.
  void expect_temporaries_after(int sig, const std::string& target) {
    for (const auto& name : temporaries(work)) {
      std::string prefix = ".";
      prefix.append(target).append(kTempTag);
      if (sig == SIGKILL && name.starts_with(prefix)) {
        fs::remove_all(work / name);
        ++kill_leftovers;
      } else {
        ADD_FAILURE() << "left behind after signal " << sig << ": " << name;
      }
    }
  }

  FaultsDir tmp;
  fs::path work;
  std::chrono::steady_clock::duration pack_time{}, unpack_time{};
  Bytes old_packfile, new_packfile;
  unsigned seed = 0;
  int kill_leftovers = 0;
};

// SIGINT once the run has made its temporary entry beside the target, so that it surely falls
// between the start and the commit: the old content stays and the temporary entry goes.
TEST_F(Interrupted, SigintOnceTheTemporaryExistsKeepsTheOldPackfile) {
  write_file(work / "p.pack", old_packfile);
  RunOptions options;
  options.while_running = [this](pid_t pid) { interrupt_once_temporary_exists(pid); };
  const Result r = run_in(work, {"-i", "in", "-o", "p.pack"}, options);
  if (r.status == 0) GTEST_SKIP() << "the run finished before the interrupt";
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(read_bytes(work / "p.pack"), old_packfile);
  EXPECT_EQ(temporaries(work), std::vector<std::string>{});
}

TEST_F(Interrupted, SigintOnceTheTemporaryExistsKeepsTheOldTree) {
  fs::create_directories(work / "out" / "sub");
  write_file(work / "out" / "old.txt", "the old tree");
  write_file(work / "out" / "sub" / "keep", "keep");
  const Snapshot old_tree = snapshot(work / "out", kWithModes);
  RunOptions options;
  options.while_running = [this](pid_t pid) { interrupt_once_temporary_exists(pid); };
  const Result r = run_in(work, {"-i", "new.pack", "-o", "out"}, options);
  if (r.status == 0) GTEST_SKIP() << "the run finished before the interrupt";
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(first_difference(old_tree, snapshot(work / "out", kWithModes)), "");
  EXPECT_EQ(temporaries(work), std::vector<std::string>{});
}

TEST_F(Interrupted, PackingLeavesTheOldOrTheCompletePackfile) {
  std::mt19937 rng(seed);
  int old_kept = 0, new_made = 0;
  for (int sig : {SIGINT, SIGKILL, SIGTERM}) {
    for (int round = 0; round < 5; ++round) {
      write_file(work / "p.pack", old_packfile);
      const Result r = interrupt({"-i", "in", "-o", "p.pack"}, sig, pack_time, rng);
      ASSERT_FALSE(r.timed_out) << r.err;
      EXPECT_TRUE((r.signalled() && r.signal == sig) || (!r.signalled() && r.status == 0))
          << "signal " << sig << ": ended with " << r.status << (r.signalled() ? " (signal)" : "") << "\n"
          << r.err;
      const Bytes now = read_bytes(work / "p.pack");
      if (now == old_packfile) {
        ++old_kept;
      } else if (now == new_packfile) {
        ++new_made;
      } else {
        ADD_FAILURE() << "signal " << sig << " left a packfile that is neither the old nor the new one";
      }
      expect_temporaries_after(sig, "p.pack");
    }
  }
  std::printf("old packfile kept %d times, new one complete %d times, %d leftovers after SIGKILL\n", old_kept, new_made,
              kill_leftovers);
}

TEST_F(Interrupted, UnpackingLeavesTheOldOrTheCompleteTree) {
  std::mt19937 rng(seed);
  const Snapshot new_tree = snapshot(work / "reference", kWithModes);
  int old_kept = 0, new_made = 0;
  for (int sig : {SIGINT, SIGKILL, SIGTERM}) {
    for (int round = 0; round < 5; ++round) {
      fs::remove_all(work / "out");
      fs::create_directories(work / "out");
      write_file(work / "out" / "old.txt", "the old tree");
      const Snapshot old_tree = snapshot(work / "out", kWithModes);
      const Result r = interrupt({"-i", "new.pack", "-o", "out"}, sig, unpack_time, rng);
      ASSERT_FALSE(r.timed_out) << r.err;
      EXPECT_TRUE((r.signalled() && r.signal == sig) || (!r.signalled() && r.status == 0))
          << "signal " << sig << ": ended with " << r.status << (r.signalled() ? " (signal)" : "") << "\n"
          << r.err;
      const Snapshot now = snapshot(work / "out", kWithModes);
      if (first_difference(old_tree, now).empty()) {
        ++old_kept;
      } else if (first_difference(new_tree, now).empty()) {
        ++new_made;
      } else {
        ADD_FAILURE() << "signal " << sig << " left a partial tree: " << first_difference(new_tree, now);
      }
      expect_temporaries_after(sig, "out");
      EXPECT_EQ(read_bytes(work / "new.pack"), new_packfile) << "the packfile changed";
    }
  }
  std::printf("old tree kept %d times, new one complete %d times, %d leftovers after SIGKILL\n", old_kept, new_made,
              kill_leftovers);
}

// ---- an interrupt while a channel waits for its reader ---------------------------------------

// A reader that stopped reading (a paused pager, a stalled log reader): the channel fd of the run
// goes to a pipe of one page that nobody reads. Once the run waits in a write to it, each
// interrupt is sent: the write is cut short, the temporary packfile goes and the run ends by the
// signal, in time.
TEST(InterruptedWhileAChannelWaits, TheRunCleansUpAndEndsByTheSignal) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  fs::create_directories(work / "in");
  // More than the channels' buffers of 64 KiB: the lines of 1500 files of long names.
  for (int i = 0; i < 1500; ++i) write_file(work / "in" / (std::string(58, 'n') + std::to_string(i)), "x");
  ASSERT_EQ(run_in(work, {"-i", "in", "-o", "p.pack"}).status, 0);
  write_file(work / "old.pack", "the old packfile");

  struct Stalled {
    const char* what;
    int fd;  // the channel whose reader stalls
    std::vector<std::string> args;
  };
  const Stalled runs[] = {
      {"standard error, packing", 2, {"-i", "in", "-o", "old.pack"}},
      {"standard output, testing", 1, {"-t", "-i", "p.pack"}},
  };
  for (const Stalled& stalled : runs) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(stalled.what) + ", signal " + std::to_string(sig));
      int stalled_pipe[2];
      ASSERT_EQ(::pipe2(stalled_pipe, O_CLOEXEC), 0);
      ::fcntl(stalled_pipe[1], F_SETPIPE_SZ, 4096);
      RunOptions options;
      options.timeout = std::chrono::seconds(20);
      options.in_child = [fd = stalled.fd, to = stalled_pipe[1]] { ::dup2(to, fd); };
      bool waited = false;
      options.while_running = [&](pid_t pid) {
        int queued = 0;
        for (int i = 0; i < 2000 && queued < 4096; ++i) {
          ::usleep(5000);
          ::ioctl(stalled_pipe[0], FIONREAD, &queued);
        }
        waited = queued >= 4096;  // full: the run waits, or is about to
        ::usleep(50000);
        ::kill(pid, sig);
      };
      const Result r = run_in(work, stalled.args, options);
      ::close(stalled_pipe[0]);
      ::close(stalled_pipe[1]);
      EXPECT_TRUE(waited) << "the run never waited for its reader";
      EXPECT_FALSE(r.timed_out) << "the interrupt was waited through";
      EXPECT_EQ(r.signal, sig);
      EXPECT_EQ(temporaries(work), std::vector<std::string>{});
      EXPECT_TRUE(read_file(work / "old.pack") == "the old packfile") << "the packfile was replaced";
    }
  }
}

// ---- an interrupt while the entries are chosen or listed -------------------------------------

// Globs are tried one by one on every entry, so thousands of them against tens of thousands of
// entries make choosing take seconds: an interrupt then, or while the listing runs, ends the
// run by the signal at once.
TEST(InterruptedWhileChoosing, TheListingEndsByTheSignalAtOnce) {
  FaultsDir tmp;
  const fs::path work = tmp.path();
  PackfileWriter w;
  for (int i = 0; i < 40000; ++i) w.record(std::string("f").append(std::to_string(i)), 0, 8, 1, kLzss);
  write_file(work / "many.pack", w.bytes());
  std::string globs;
  for (int i = 0; i < 6000; ++i) globs.append("*q").append(std::to_string(i)).append("[xy]\n");
  write_file(work / "globs", globs);

  const std::vector<std::vector<std::string>> runs = {
      {"-f", "-i", "many.pack", "-s", "@globs"},
      {"-f", "-i", "many.pack", "-n", "@globs"},
      {"-v", "-i", "many.pack", "-n", "@globs"},
  };
  for (const auto& args : runs) {
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(::testing::PrintToString(args) + ", signal " + std::to_string(sig));
      std::chrono::steady_clock::time_point sent;
      RunOptions options;
      options.while_running = [&](pid_t pid) {
        ::usleep(300000);
        sent = std::chrono::steady_clock::now();
        ::kill(pid, sig);
      };
      const Result r = run_in(work, args, options);
      const auto waited = std::chrono::steady_clock::now() - sent;
      EXPECT_EQ(r.signal, sig) << r.status << "\n" << r.err;
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_LT(waited, std::chrono::seconds(2)) << "the interrupt was acted on only at the end";
    }
  }
}

}  // namespace
}  // namespace vorc_test
