// Updates in place (-u) through the real binary: new and changed files are appended and the old
// bytes stay as they were but for bytes 4 to 7; what the input no longer holds stays; the bytes
// depend only on the old packfile and the tree; a packfile the trailer does not vouch for is
// refused untouched; a run killed at any write leaves the old packfile or the new one, verified.
#include <cstdlib>
#include <set>

#include "e2e_support.h"
#include "header_reader.h"

namespace vorc::e2e {
namespace {

RunOptions on_threads(int threads) {
  RunOptions options;
  options.prefix = {"env", "VORCASTRINE_THREADS=" + std::to_string(threads)};
  return options;
}

class Update : public EndToEnd {
 protected:
  // A tree of small and larger files in a few directories, each with a time of its own.
  void make_tree(const fs::path& dir) {
    for (int i = 0; i < 24; ++i) {
      const fs::path file = dir / numbered("d", i % 3) / numbered("f", i);
      write_file(file, make_string(i % 4 == 0 ? Kind::kRandom : Kind::kText, 500 + 3000 * i, i));
      set_time(file, 1700000000 + i);
    }
    write_file(dir / "top.txt", "top");
    set_time(dir / "top.txt", 1600000000);
  }
  // Changes one file (size and time), adds one in an old directory and one in a new one.
  void change_tree(const fs::path& dir) {
    write_file(dir / "d1" / "f4", make_string(Kind::kText, 7777, 99));
    set_time(dir / "d1" / "f4", 1800000000);
    write_file(dir / "d0" / "added", make_string(Kind::kText, 12345, 98));
    write_file(dir / "fresh" / "deep" / "x", "x");
  }
  // -t finds every file whole and verified, and the tree extracts as expected.
  Result expect_verified(const std::string& pack, std::size_t files) {
    Result t = run({"-t", "-i", pack});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find(std::to_string(files) + " files verified, 0 damaged, 0 without checksum"), std::string::npos)
        << t.out;
    EXPECT_EQ(t.err.find("Not verified"), std::string::npos) << t.err;
    return t;
  }
};

TEST_F(Update, AppendsWhatChangedKeepsTheRestAndReadsBackAsTheNewTree) {
  make_tree(work_ / "in");
  ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
  const Bytes before = read_bytes(work_ / "p.pack");
  const Packfile old = read_header(before);
  ASSERT_TRUE(old.ok);

  // Nothing changed: nothing written.
  const Result same = run({"-u", "-i", "in", "-o", "p.pack"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(read_bytes(work_ / "p.pack"), before);

  change_tree(work_ / "in");
  fs::remove(work_ / "in" / "d2" / "f5");                                  // it stays in the packfile
  fs::copy_file(work_ / "in" / "d1" / "f7", work_ / "in" / "copy_of_f7");  // shares f7's data
  const Result u = run({"-u", "-i", "in", "-o", "p.pack"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, "\n");
  const Bytes after = read_bytes(work_ / "p.pack");
  ASSERT_GT(after.size(), before.size());
  // Only bytes 4 to 7 of the old packfile changed: the rest is appended.
  Bytes prefix(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
  std::copy(before.begin() + 4, before.begin() + 8, prefix.begin() + 4);
  EXPECT_EQ(prefix, before);
  const Packfile now = read_header(after);
  ASSERT_TRUE(now.ok);
  EXPECT_GE(now.header_offset, before.size());
  // Unchanged files keep their data; the changed one has new data past the old end.
  const Record* kept = now.file("f7");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->offset, old.file("f7")->offset);
  ASSERT_NE(now.file("f4"), nullptr);
  EXPECT_GE(now.file("f4")->offset, before.size());
  ASSERT_NE(now.file("copy_of_f7"), nullptr);
  EXPECT_EQ(now.file("copy_of_f7")->offset, kept->offset);
  expect_verified("p.pack", 28);

  ASSERT_EQ(run({"-i", "p.pack", "-o", "out"}).status, 0);
  write_file(work_ / "in" / "d2" / "f5", make_string(Kind::kText, 500 + 3000 * 5, 5));
  set_time(work_ / "in" / "d2" / "f5", 1700000005);
  expect_same_trees(work_ / "in" / "d1", work_ / "out" / "d1");
  expect_same_trees(work_ / "in" / "fresh", work_ / "out" / "fresh");
  EXPECT_EQ(read_file(work_ / "out" / "d2" / "f5"), read_file(work_ / "in" / "d2" / "f5"));
  EXPECT_EQ(status_of(work_ / "out" / "d1" / "f4").st_mtime, 1800000000);
}

TEST_F(Update, BytesAreTheSameAtOneAndEightThreads) {
  make_tree(work_ / "in");
  ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
  fs::copy_file(work_ / "p.pack", work_ / "q.pack");
  change_tree(work_ / "in");
  for (int i = 0; i < 12; ++i) write_file(work_ / "in" / "many" / numbered("m", i), make_string(Kind::kText, 9000, i));
  ASSERT_EQ(run({"-u", "-i", "in", "-o", "p.pack"}, on_threads(1)).status, 0);
  ASSERT_EQ(run({"-u", "-i", "in", "-o", "q.pack"}, on_threads(8)).status, 0);
  EXPECT_EQ(read_bytes(work_ / "p.pack"), read_bytes(work_ / "q.pack"));
}

// A new entry's header name is unique among what its directory holds after the update,
// including the entries the input no longer has (kept under their header names). The two long
// names below share their alias's stem and extension and the first 32 bits of their hash.
TEST_F(Update, NewHeaderNamesNeverRepeatAKeptOne) {
  const std::string stem(60, 'n');
  const std::string first = stem + "7382.txt", second = stem + "80626.txt";
  struct Case {
    const char* what;
    bool long_name;  // the new name is a long one whose first alias the kept entry holds
  };
  for (const Case c : {Case{"long name", true}, Case{"short name", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_ / "in");
    fs::remove_all(work_ / "out");
    write_file(work_ / "in" / first, "kept");
    write_file(work_ / "in" / "other", "other");
    ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
    const Packfile old = read_header(read_bytes(work_ / "p.pack"));
    ASSERT_TRUE(old.ok);
    ASSERT_EQ(old.root.children.size(), 2u);
    const std::string alias = old.root.children[0].name;
    ASSERT_NE(alias, first);
    fs::remove(work_ / "in" / first);
    const std::string added = c.long_name ? second : alias;
    write_file(work_ / "in" / added, "added");
    write_file(work_ / "in" / "other", "other, changed");
    const Result u = run({"-u", "-i", "in", "-o", "p.pack"});
    const Packfile now = read_header(read_bytes(work_ / "p.pack"));
    ASSERT_TRUE(now.ok);
    std::set<std::string> names;
    for (const Record& r : now.root.children) EXPECT_TRUE(names.insert(r.name).second) << r.name;
    EXPECT_EQ(names.count(alias), 1u);
    ASSERT_EQ(run({"-i", "p.pack", "-o", "out"}).status, 0);
    EXPECT_EQ(read_file(work_ / "out" / first), "kept");
    EXPECT_EQ(read_file(work_ / "out" / "other"), "other, changed");
    if (c.long_name) {
      EXPECT_EQ(u.status, 0) << u.err;
      EXPECT_EQ(names.size(), 3u);
      EXPECT_EQ(read_file(work_ / "out" / second), "added");
      expect_verified("p.pack", 3);
    } else {
      // The header can't tell a short name from the kept entry's alias of it: left out, said.
      EXPECT_EQ(u.status, 1);
      EXPECT_NE(u.err.find("Not updated: " + alias + ": another entry"), std::string::npos) << u.err;
      EXPECT_EQ(names.size(), 2u);
      expect_verified("p.pack", 2);
    }
  }
}

// Names of one hard-linked file added in new and old directories come back as one file,
// wherever the old header puts each of them.
TEST_F(Update, NewHardLinksStayOneFile) {
  write_file(work_ / "in" / "a" / "1", "1");
  write_file(work_ / "in" / "z" / "2", "2");
  ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
  for (const char* dir : {"b", "c", "m", "n", "q"}) fs::create_directories(work_ / "in" / dir);
  write_file(work_ / "in" / "m" / "x", make_string(Kind::kText, 300, 1));
  fs::create_hard_link(work_ / "in" / "m" / "x", work_ / "in" / "z" / "y");
  fs::create_hard_link(work_ / "in" / "m" / "x", work_ / "in" / "b" / "w");
  ASSERT_EQ(run({"-u", "-i", "in", "-o", "p.pack"}).status, 0);
  ASSERT_EQ(run({"-i", "p.pack", "-o", "out"}).status, 0);
  for (const char* name : {"m/x", "z/y", "b/w"}) EXPECT_EQ(status_of(work_ / "out" / name).st_nlink, 3u) << name;
  EXPECT_EQ(status_of(work_ / "out" / "m" / "x").st_ino, status_of(work_ / "out" / "z" / "y").st_ino);
}

// A packfile whose trailer does not vouch for its header is left as it is, and the reason named.
TEST_F(Update, RefusesWhatItsTrailerDoesNotVouchFor) {
  make_tree(work_ / "in");
  ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
  const Bytes good = read_bytes(work_ / "p.pack");
  const Packfile p = read_header(good);
  const Bytes header_only(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(p.header_end));
  const Bytes trailer(good.begin() + static_cast<std::ptrdiff_t>(p.header_end), good.end());
  Bytes damaged = good;
  damaged[p.header_offset + 1] ^= 0x01;  // in the first record's name
  Bytes moved = header_only;
  moved.push_back(0);
  moved.insert(moved.end(), trailer.begin(), trailer.end());
  const struct {
    const char* what;
    Bytes bytes;
    const char* why;
  } cases[] = {
      {"no trailer", header_only, "it has no checksums to vouch for its header"},
      {"damaged header", damaged, "its header does not match its checksum"},
      {"not verified", moved, "Not verified: its header does not end where its checksums begin"},
  };
  change_tree(work_ / "in");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(work_ / "p.pack", c.bytes);
    const Result u = run({"-u", "-i", "in", "-o", "p.pack"});
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(u.err.find(std::string("Can't update p.pack: ") + c.why + "; the packfile is left as it was"),
              std::string::npos)
        << u.err;
    EXPECT_EQ(read_bytes(work_ / "p.pack"), c.bytes);
    // A compaction would give it a trailer that vouches for what it could not: refused too, but
    // for a packfile without checksums, which it copies as it is.
    const Result k = run({"-c", "-i", "p.pack"});
    if (std::string(c.what) == "no trailer") {
      EXPECT_EQ(k.status, 0) << k.err;
      EXPECT_EQ(read_bytes(work_ / "p.pack"), c.bytes);
    } else {
      EXPECT_EQ(k.status, 1);
      EXPECT_NE(k.err.find(std::string("Not compacted: p.pack: ") + c.why), std::string::npos) << k.err;
      EXPECT_EQ(read_bytes(work_ / "p.pack"), c.bytes);
    }
  }
  // The plain layout would drop the records the packfile keeps.
  write_file(work_ / "p.pack", good);
  const Result plain = run({"-u", "-p", "-i", "in", "-o", "p.pack"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("that -p drops"), std::string::npos) << plain.err;
  EXPECT_EQ(read_bytes(work_ / "p.pack"), good);
}

// A run killed at each write and each sync of an update leaves the old packfile, verified, or
// the new one; the next update finishes the job and cuts off what the killed one left.
TEST_F(Update, KilledAtAnyWriteLeavesTheOldOrTheNew) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  make_tree(work_ / "in");
  ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
  const Bytes original = read_bytes(work_ / "p.pack");
  change_tree(work_ / "in");
  ASSERT_EQ(run({"-u", "-i", "in", "-o", "p.pack"}).status, 0);
  const Bytes updated = read_bytes(work_ / "p.pack");
  // Each write and each sync in turn, until a run passes them all.
  for (const char* kind : {"pwrite64", "fsync", "ftruncate"}) {
    for (int when = 1;; ++when) {
      const std::string call = std::string(kind) + ":when=" + std::to_string(when);
      SCOPED_TRACE(call);
      // What an earlier killed run left after the trailer: cut off by the next update.
      Bytes start = original;
      if (std::string(kind) == "ftruncate") start.insert(start.end(), {'l', 'e', 'f', 't'});
      write_file(work_ / "p.pack", start);
      RunOptions killed;
      killed.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + call + ":signal=SIGKILL"};
      const Result k = run({"-u", "-i", "in", "-o", "p.pack"}, killed);
      ASSERT_FALSE(k.timed_out) << k.err;
      const Bytes left = read_bytes(work_ / "p.pack");
      const Packfile p = read_header(left);
      ASSERT_TRUE(p.ok) << "the header tore";
      const bool is_new = p.header_offset == read_header(updated).header_offset;
      const Bytes& expected = is_new ? updated : original;
      ASSERT_GE(left.size(), expected.size());
      EXPECT_EQ(expected, Bytes(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(expected.size())));
      const Result t = expect_verified("p.pack", is_new ? 27 : 25);
      if (left.size() > expected.size()) {
        EXPECT_NE(
            t.err.find("Left after the packfile: p.pack: " + std::to_string(left.size() - expected.size()) + " bytes"),
            std::string::npos)
            << t.err;
      }
      const Result again = run({"-u", "-i", "in", "-o", "p.pack"});
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(read_bytes(work_ / "p.pack"), updated) << "the next update did not finish it";
      if (!k.signalled()) break;
      ASSERT_LT(when, 200);
    }
  }
}

}  // namespace
}  // namespace vorc::e2e

namespace vorc::e2e {
namespace {

class Delete : public EndToEnd {};

// Deleting one of two twins leaves the other whole; data no live entry names are zeroed; the
// header is written back in place; a pattern that matches nothing leaves the packfile as it was.
TEST_F(Delete, ZeroesOnlyDataNoLiveEntryNamesAndRefusesAPatternThatMatchesNothing) {
  const std::string text = make_string(Kind::kText, 20000, 1);
  write_file(work_ / "in" / "a", text);
  write_file(work_ / "in" / "x" / "twin", text);
  write_file(work_ / "in" / "x" / "own.txt", make_string(Kind::kText, 9000, 2));
  write_file(work_ / "in" / "keep", "keep");
  ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
  const Bytes before = read_bytes(work_ / "p.pack");
  const Packfile old = read_header(before);
  ASSERT_EQ(old.file("twin")->offset, old.file("a")->offset);

  const Result none = run({"-d", "x/*.txt", "-d", "nothing*", "-i", "p.pack"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(error_frame("Not in the packfile: nothing*")), std::string::npos) << none.err;
  EXPECT_EQ(read_bytes(work_ / "p.pack"), before);

  const Result d = run({"-d", "x/twin", "-d", "x/*.txt", "-i", "p.pack"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.err.find("Deleted: x/twin"), std::string::npos) << d.err;
  const Bytes after = read_bytes(work_ / "p.pack");
  const Packfile now = read_header(after);
  ASSERT_TRUE(now.ok);
  EXPECT_EQ(now.header_offset, old.header_offset);
  EXPECT_EQ(now.file("twin"), nullptr);
  EXPECT_EQ(now.file("own.txt"), nullptr);
  const Record* own = old.file("own.txt");
  EXPECT_EQ(Bytes(after.begin() + own->offset, after.begin() + own->offset + own->packed - 1),
            Bytes(own->packed - 1, 0));
  const Result t = run({"-t", "-i", "p.pack", "-s", "a", "-s", "keep"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("2 files verified, 0 damaged"), std::string::npos) << t.out;
  ASSERT_EQ(run({"-i", "p.pack", "-o", "out", "-s", "a"}).status, 0);
  EXPECT_EQ(read_file(work_ / "out" / "a"), text);
}

// A deletion killed at each write or sync leaves the old header or the new one, verified, and
// the next deletion of the same entry leaves it deleted over zeroed data.
TEST_F(Delete, KilledAtAnyWriteLeavesTheOldOrTheNew) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  write_file(work_ / "in" / "a", make_string(Kind::kText, 20000, 1));
  write_file(work_ / "in" / "b", make_string(Kind::kText, 30000, 2));
  ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
  const Bytes original = read_bytes(work_ / "p.pack");
  const Record b = *read_header(original).file("b");
  for (const char* kind : {"pwrite64", "fsync", "ftruncate"}) {
    for (int when = 1;; ++when) {
      const std::string call = std::string(kind) + ":when=" + std::to_string(when);
      SCOPED_TRACE(call);
      write_file(work_ / "p.pack", original);
      RunOptions killed;
      killed.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + call + ":signal=SIGKILL"};
      const Result k = run({"-d", "b", "-i", "p.pack"}, killed);
      ASSERT_FALSE(k.timed_out) << k.err;
      ASSERT_TRUE(read_header(read_bytes(work_ / "p.pack")).ok) << "the header tore";
      // (A kill while the section is written again after the header leaves the section torn:
      // the files still verify, their modes and times are lost.)
      const Result t = run({"-t", "-i", "p.pack", "-s", "a"});
      EXPECT_NE(t.out.find("1 files verified, 0 damaged"), std::string::npos) << t.out;
      EXPECT_EQ(t.err.find("Not verified"), std::string::npos) << t.err;
      // Killed before its header: deleted again; after it: the zeroing finished by the next run
      // that writes.
      const bool still = read_header(read_bytes(work_ / "p.pack")).file("b") != nullptr;
      const Result again = still ? run({"-d", "b", "-i", "p.pack"}) : run({"-v", "-i", "p.pack"});
      const Bytes now = read_bytes(work_ / "p.pack");
      ASSERT_TRUE(read_header(now).ok);
      EXPECT_EQ(read_header(now).file("b"), nullptr) << again.err;
      EXPECT_EQ(Bytes(now.begin() + b.offset, now.begin() + b.offset + b.packed - 1), Bytes(b.packed - 1, 0));
      if (!k.signalled()) break;
      ASSERT_LT(when, 50);
    }
  }
}

// Below a locked root, an update and a deletion ask for its password once: the right one lets
// them through, a wrong one denies (status 1, the packfile as it was) and destroys nothing.
TEST_F(Delete, UpdateOrDeletionBelowALockAsksItsPasswordAndAWrongOneDenies) {
  write_file(work_ / "in" / "d" / "a", "a");
  RunOptions set;
  set.input = "pw\npw\n";
  ASSERT_EQ(run({"-l", "-i", "in", "-o", "p.pack"}, set).status, 0);
  write_file(work_ / "in" / "d" / "new", "new");
  const Bytes locked = read_bytes(work_ / "p.pack");
  RunOptions wrong, right;
  wrong.input = "wrong\n";
  right.input = "pw\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-u", "-i", "in", "-o", "p.pack"},
                                               std::vector<std::string>{"-d", "d/a", "-i", "p.pack"}}) {
    SCOPED_TRACE(args[0]);
    const Result denied = run(args, wrong);
    EXPECT_EQ(denied.status, 1) << denied.err;
    EXPECT_NE(denied.err.find("its lock, or one above it, was not opened"), std::string::npos) << denied.err;
    EXPECT_EQ(read_bytes(work_ / "p.pack"), locked);
  }
  ASSERT_EQ(run({"-u", "-i", "in", "-o", "p.pack"}, right).status, 0);
  ASSERT_EQ(run({"-d", "d/a", "-i", "p.pack"}, right).status, 0);
  const Result out = run({"-i", "p.pack", "-o", "out", "-n", "[[]destroyed]"}, right);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(read_file(work_ / "out" / "d" / "new"), "new");
  EXPECT_FALSE(fs::exists(work_ / "out" / "d" / "a"));

  // A file that replaces a locked one keeps its lock (and its self-destruction).
  write_file(work_ / "one" / "sub" / "a", "hello");
  RunOptions file_lock;
  file_lock.input = "n\nn\n1\nENCODE_HUFFMAN\n2\npw\npw\ny\n3\n";
  ASSERT_EQ(run({"-x", "-i", "one", "-o", "q.pack"}, file_lock).status, 0);
  const Record was = *read_header(read_bytes(work_ / "q.pack")).file("a");
  ASSERT_EQ(was.flags & 0xC0, 0xC0);
  write_file(work_ / "one" / "sub" / "a", "changed");
  ASSERT_EQ(run({"-u", "-i", "one", "-o", "q.pack"}, right).status, 0);
  const Record now = *read_header(read_bytes(work_ / "q.pack")).file("a");
  EXPECT_NE(now.offset, was.offset);
  EXPECT_EQ(now.flags & 0xC0, 0xC0);
  EXPECT_EQ(now.hash, was.hash);
}

class Compact : public EndToEnd {};

// Updates and a deletion leave dead space; -c drops it and says how much, the tree reads back
// the same and verified, shared data stay shared, and a second -c changes nothing.
TEST_F(Compact, DropsTheDeadBytesAndKeepsTheTree) {
  const std::string text = make_string(Kind::kText, 20000, 1);
  write_file(work_ / "in" / "a", text);
  write_file(work_ / "in" / "x" / "twin", text);
  write_file(work_ / "in" / "x" / "gone", make_string(Kind::kText, 9000, 2));
  write_file(work_ / "in" / "[destroyed]", "a file of the user's of that name stays");
  ASSERT_EQ(run({"-i", "in", "-o", "p.pack"}).status, 0);
  for (int i = 0; i < 3; ++i) {
    write_file(work_ / "in" / "changed", make_string(Kind::kText, 5000 + i, 3 + i));
    set_time(work_ / "in" / "changed", 1700000000 + i);
    ASSERT_EQ(run({"-u", "-i", "in", "-o", "p.pack"}).status, 0);
  }
  ASSERT_EQ(run({"-d", "x/gone", "-i", "p.pack"}).status, 0);
  fs::remove(work_ / "in" / "x" / "gone");
  const Bytes before = read_bytes(work_ / "p.pack");
  // -f says how many bytes are dead in its last line: what -c drops.
  const auto dead_line = [this] {
    const Result f = run({"-f", "-i", "p.pack"});
    EXPECT_EQ(f.status, 0) << f.err;
    const std::size_t at = f.out.rfind("\nx ");
    return at == std::string::npos ? f.out : f.out.substr(at + 1, f.out.find('\n', at + 1) - at);
  };
  const std::string dead = dead_line();

  const Result c = run({"-c", "-i", "p.pack"});
  ASSERT_EQ(c.status, 0) << c.err;
  const Bytes after = read_bytes(work_ / "p.pack");
  ASSERT_LT(after.size(), before.size());
  EXPECT_NE(c.err.find("Compacted: p.pack: " + std::to_string(before.size() - after.size()) + " dead bytes dropped"),
            std::string::npos)
      << c.err;
  EXPECT_EQ(dead, "x ---------- - - " + std::to_string(before.size() - after.size()) + " - - - (dead bytes)\n");
  EXPECT_EQ(dead_line(), "x ---------- - - 0 - - - (dead bytes)\n");
  const Packfile p = read_header(after);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.file("twin")->offset, p.file("a")->offset);
  EXPECT_NE(c.err.find("1 destroyed entries with them"), std::string::npos) << c.err;
  // The deleted entry's record went with its data: everything left verifies and extracts.
  const Result t = run({"-t", "-i", "p.pack"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("4 files verified, 0 damaged, 0 without checksum"), std::string::npos) << t.out;
  ASSERT_EQ(run({"-i", "p.pack", "-o", "out"}).status, 0);
  expect_same_trees(work_ / "in", work_ / "out");

  ASSERT_EQ(run({"-c", "-i", "p.pack"}).status, 0);
  EXPECT_EQ(read_bytes(work_ / "p.pack"), after);
}

}  // namespace
}  // namespace vorc::e2e
