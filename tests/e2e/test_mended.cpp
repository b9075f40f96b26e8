// The faults a careless archiver has and this one must not: hostile names and records in a
// packfile, damaged packfiles, dangerous output paths, inputs that cannot be packed
// faithfully, corrupt entries, interrupted and failing runs. Each hostile packfile is built
// by hand and named after what it shows.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include "e2e_support.h"

namespace vorc::e2e {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts the frames a run printed by their heading, so a test can demand one report per fault and
// notice a fault reported twice or not at all.
int count_frames(const std::string& err) {
  int n = 0;
  for (std::size_t at = err.find("==== Error ===="); at != std::string::npos;
       at = err.find("==== Error ====", at + 1)) {
    ++n;
  }
  return n;
}

// Runs the program on packfiles built by hand or by the program itself, then compares the exit
// status, the error frames and the tree left on disk. Relative names on the command line are meant
// against work_, except where a test runs in a directory of its own.
class Mended : public E2E {
 protected:
  // Takes what the writer has built so far; the overload below takes raw bytes, for packfiles
  // altered after they were built.
  void put_packfile(const std::string& name, const PackfileWriter& w) { write_file(work_ / name, w.bytes()); }
  void put_packfile(const std::string& name, const Bytes& b) { write_file(work_ / name, b); }

  // An existing output tree that a rejected run must leave alone.
  void make_old_output() {
    write_file(work_ / "out" / "old.txt", "old");
    write_file(work_ / "out" / "sub" / "keep", "keep");
  }
  // Must list exactly what make_old_output() writes: the rejected, failing and interrupted runs
  // are compared with it as a whole, so a file added there has to be added here too.
  Snapshot old_output() const { return {{"old.txt", "file:old"}, {"sub", "dir"}, {"sub/keep", "file:keep"}}; }
};

// ---- names read from a packfile ---------------------------------------------------------

TEST_F(Mended, InvalidNamesAreRefusedAndNothingIsCreatedForThem) {
  // The empty name, the two dot names, and names with a slash in the middle, after dots, at the
  // front and doubled. The two good files around them show that the run goes on past a refused
  // name.
  const char* bad_names[] = {"", ".", "..", "a/b", "../escape", "/abs", "x//y"};
  PackfileWriter w;
  w.lzss_file("good_before", "g1");
  for (const char* name : bad_names) {
    w.lzss_file(name, "bad");
    // The same name again as a directory with a child: refusing the directory has to drop what
    // lies below it as well, so no "below" may turn up in the output or beside it.
    w.dir(name).lzss_file("below", "below").end();
  }
  w.lzss_file("good_after", "g2");
  put_packfile("p", w);
  fs::create_directories(work_ / "a");  // "a/b" must not land in here
  const Snapshot before = snapshot(root_);

  const Result r = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n");
  for (const char* name : bad_names) {
    // The quotes are part of the search. The empty name would otherwise be found in whatever text
    // there is, and "." in almost any message.
    EXPECT_TRUE(has(r.err, "\"" + std::string(name) + "\"")) << "a frame names \"" << name << "\"\n" << r.err;
  }
  EXPECT_EQ(snapshot(work_ / "out"), (Snapshot{{"good_after", "file:g2"}, {"good_before", "file:g1"}}));
  Snapshot after = snapshot(root_);
  // Keys are relative to root_, and work_ is "w" in it. Dropping those that begin with "w/out"
  // leaves the surroundings of the output, where "../escape" or "a/b" would show.
  std::erase_if(after, [](const auto& kv) { return kv.first.rfind("w/out", 0) == 0; });
  EXPECT_EQ(after, before) << "nothing outside the output changes";
}

TEST_F(Mended, DuplicateSiblingNamesAreReportedAndSkipped) {
  PackfileWriter w;
  w.lzss_file("x", "first x");
  w.lzss_file("x", "second x");
  w.lzss_file("y", "file y");
  w.dir("y").lzss_file("inside", "i").end();
  w.dir("z").lzss_file("f", "z1").end();
  w.dir("z").lzss_file("g", "z2").end();
  w.dir("sub").lzss_file("x", "sub x").end();  // the same name in another directory is fine
  put_packfile("p", w);
  const Result r = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(r.status, 1);
  // One frame each for the second "x", the directory "y" that meets the file "y", and the second
  // "z". The children "inside" and "g" go with their directories and get no frame of their own.
  EXPECT_EQ(count_frames(r.err), 3) << r.err;
  EXPECT_TRUE(has(r.err, "x")) << r.err;
  // The first record of a name wins, whatever its kind. A second directory is not merged into the
  // first: "z" holds "f" from the first record but not "g" from the second.
  EXPECT_EQ(snapshot(work_ / "out"), (Snapshot{{"x", "file:first x"},
                                               {"y", "file:file y"},
                                               {"z", "dir"},
                                               {"z/f", "file:z1"},
                                               {"sub", "dir"},
                                               {"sub/x", "file:sub x"}}));
}

TEST_F(Mended, BackslashInANameIsAnOrdinaryByte) {
  PackfileWriter w;
  // The name is one file called a\..\b. Were the backslash taken for a separator, the name would
  // be split and its middle part read as the parent directory.
  w.lzss_file("a\\..\\b", "bs");
  put_packfile("p", w);
  const Result r = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(work_ / "out"), (Snapshot{{"a\\..\\b", "file:bs"}}));
}

// ---- the packfile is checked before the output is touched -------------------------------

TEST_F(Mended, RejectedPackfilesLeaveTheOutputUntouched) {
  const Bytes data = lzss_literals("hello");
  PackfileWriter good;
  good.lzss_file("a", "hello");
  const Bytes valid = good.bytes();
  struct Case {
    const char* fault;
    Bytes bytes;  // empty name: no packfile at all
    const char* frame_part;
  };
  // The header lies behind the data, so cutting three bytes from the end damages the header and
  // leaves the file data whole.
  Bytes truncated(valid.begin(), valid.end() - 3);
  Bytes offset_past_end = valid;
  // Bytes 4 to 7 hold the header's offset, highest byte first. Setting the last one to 0xF0 points
  // to byte 240, far beyond the end of this small packfile.
  offset_past_end[7] = 0xF0;
  Bytes version_3 = valid;
  version_3[3] = 3;
  Bytes magic = valid;
  magic[0] = 'X';
  // The arguments of record() are name, size, offset, packed size and code. The packed size is one
  // more than the number of data bytes, so 7 stands for the six bytes of "hello" as literals, and
  // 0 cannot describe any data.
  const std::vector<Case> cases = {
      {"missing packfile", {}, "Can't find file"},
      {"wrong magic", magic, "Invalid File!"},
      {"bad version", version_3, "Bad Version!"},
      {"truncated header", truncated, "Damaged"},
      {"header offset past the end", offset_past_end, "Damaged"},
      {"record outside the data area", PackfileWriter().record("a", 5, 100, 7, 2).bytes(), "Damaged"},
      {"packed size 0", PackfileWriter().record("a", 5, 8, 0, 2).bytes(), "Damaged"},
      {"overlapping records",
       [] {
         // "a" takes its six bytes from offset 8 to 13. "b" claims offset 10 with packed size 4,
         // which is three bytes, 10 to 12, in the middle of the data of "a".
         PackfileWriter w;
         w.file("a", 8, Bytes(6, 0));
         w.record("b", 8, 10, 4, 2);
         return w.bytes();
       }(),
       "Damaged"},
      {"empty file", Bytes{0x00}, "Invalid File!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    fs::remove_all(work_ / "out");
    fs::remove(work_ / "p");
    make_old_output();
    if (!c.bytes.empty()) put_packfile("p", c.bytes);
    // An entry without bytes means that no file is written, so the empty packfile carries one
    // placeholder byte to pass the test above and is then overwritten with nothing. The
    // placeholder also makes the count of names below come out as 2.
    if (std::string(c.fault) == "empty file") write_file(work_ / "p", "");
    const Result r = run({"-i", "p", "-o", "out", "-a", "DECODE_LZSS"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n");
    EXPECT_TRUE(has(r.err, c.frame_part)) << r.err;
    EXPECT_EQ(snapshot(work_ / "out"), old_output());
    // Just "out" when there is no packfile, "out" and "p" otherwise; one name more would be
    // something the rejected run left behind.
    EXPECT_EQ(names_in(work_).size(), c.bytes.empty() ? 1u : 2u) << "no temporary directory is left";
  }
}

TEST_F(Mended, DangerousOutputPathsAreRefused) {
  // The packfile is valid and empty, so even a run that went wrong could not write much.
  const fs::path cwd = work_ / "a" / "b" / "c";
  fs::create_directories(cwd);
  // Magic, version 2, and a header offset of 8, highest byte first: the header follows the eight
  // opening bytes directly, with no file data between them.
  write_file(cwd / "box" / "p", Bytes{'H', 'U', 'F', 2, 0, 0, 0, 8, '*', 0});
  write_file(cwd / "keep", "keep");
  const Snapshot before = snapshot(root_);
  // The root in two spellings, the working directory, its parent directories by relative and
  // absolute path, the directory that holds the packfile, and the packfile itself, once by a
  // detour. Replacing one of these would destroy the input or the ground the run stands on.
  for (const std::string& output : {std::string("/"), std::string("."), std::string(".."), std::string("../.."),
                                    cwd.string(), (work_ / "a").string(), std::string("box"), std::string("box/p"),
                                    std::string("./box/../box/p"), std::string("//")}) {
    SCOPED_TRACE(output);
    const Result r = run_in(cwd, {"-i", "box/p", "-o", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_frames(r.err), 1) << r.err;
    EXPECT_EQ(snapshot(root_), before);
  }
}

TEST_F(Mended, OutputThroughASymbolicLinkToTheWorkingDirectoryIsRefused) {
  write_file(work_ / "p", Bytes{'H', 'U', 'F', 2, 0, 0, 0, 8, '*', 0});
  write_file(work_ / "keep", "keep");
  // The link lies outside work_ and shares no text with its path, so comparing the two paths as
  // strings would not find that they are the same directory.
  fs::create_directory_symlink(work_, root_ / "alias");
  const Snapshot before = snapshot(work_);
  const Result r = run({"-i", "p", "-o", (root_ / "alias").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(snapshot(work_), before);
}

TEST_F(Mended, OutputThatIsALinkIsReplacedNotFollowed) {
  write_file(work_ / "in" / "f", "new");
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  write_file(root_ / "elsewhere" / "precious", "precious");
  // Following the link would put "f" into "elsewhere" or clear "precious" out of it. The checks
  // below want a real directory in place of the link and its old target unchanged.
  fs::create_directory_symlink(root_ / "elsewhere", work_ / "out");
  const Result r = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(work_ / "out")));
  EXPECT_EQ(snapshot(work_ / "out"), (Snapshot{{"f", "file:new"}}));
  EXPECT_EQ(snapshot(root_ / "elsewhere"), (Snapshot{{"precious", "file:precious"}}));
}

// ---- packing runs ----------------------------------------------------------------------

TEST_F(Mended, MissingInputCreatesNothingAndKeepsAnOldPackfile) {
  write_file(work_ / "old.pack", "old packfile bytes");
  write_file(work_ / "plain_file", "not a directory");
  // An input that exists but is no directory has to fail just like a missing one, both with an old
  // packfile at the output path and with none.
  for (const char* input : {"missing", "plain_file"}) {
    SCOPED_TRACE(input);
    for (const char* output : {"old.pack", "new.pack"}) {
      const Result r = run({"-i", input, "-o", output, "-a", "ENCODE_LZSS"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "\n");
      // The whole error text is compared, so a second frame or a stray message fails the test too.
      EXPECT_EQ(r.err, kBanner + error_frame("Main Directory not Found"));
    }
  }
  EXPECT_EQ(read_file(work_ / "old.pack"), "old packfile bytes");
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"old.pack", "plain_file"}));
}

TEST_F(Mended, PackfileIsRenamedIntoPlaceWithFreshPermissions) {
  write_file(work_ / "in" / "f", "new content");
  write_file(work_ / "p", "old packfile");
  ::chmod((work_ / "p").c_str(), 0600);
  fs::create_hard_link(work_ / "p", work_ / "hard_link");
  RunOptions opt;
  // The umask is set in the child, so the expected mode does not depend on who runs the tests:
  // 0666 less 022 is 0644, not the 0600 of the file that was replaced.
  opt.in_child = [] { ::umask(022); };
  const Result r = run({"-i", "in", "-o", "p"}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  // The old file was replaced, not written over: the other link still holds the old bytes.
  EXPECT_EQ(read_file(work_ / "hard_link"), "old packfile");
  EXPECT_NE(read_file(work_ / "p"), "old packfile");
  EXPECT_EQ(fs::status(work_ / "p").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"hard_link", "in", "p"}));
}

TEST_F(Mended, PackfileInsideItsInputIsNotPackedIntoItself) {
  write_file(work_ / "d" / "f", text_bytes(20000, 5));
  write_file(work_ / "d" / "sub" / "g", "g");
  // Taken before the first run, so it has no "self.pack"; both rounds are measured against it.
  const Snapshot original = snapshot(work_ / "d");
  // Twice: the second run finds the first packfile inside its input.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Result p = run({"-i", "d", "-o", "d/self.pack"});
    ASSERT_EQ(p.status, 0) << p.err;
    const Result u = run({"-i", "d/self.pack", "-o", "out"});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(snapshot(work_ / "out"), original) << "neither the packfile nor its temporary file is packed";
  }
}

TEST_F(Mended, WhatCannotBePackedIsReportedAndLeftOut) {
  const fs::path in = work_ / "in";
  write_file(in / "regular", "regular");
  write_file(in / "sub" / "kept", "kept");
  write_file(in / std::string(63, 'k'), "63 is fine");
  write_file(in / std::string(64, 'L'), "64 is too long");
  write_file(in / "sub" / std::string(200, 'M'), "far too long");
  ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0600), 0);
  fs::create_symlink("nowhere", in / "dangling");
  fs::create_directory_symlink("sub", in / "link_to_dir");
  fs::create_symlink("regular", in / "link_to_file");
  // A socket, bound where its path fits.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (in / "sock").string();
  // A socket's path must fit a small fixed array together with its closing null, hence "less
  // than". Under a long temporary directory the socket is left out of the test, and the expected
  // number of frames drops from 6 to 5.
  const bool have_socket = sock_path.size() < sizeof addr.sun_path;
  if (have_socket) {
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }

  const Result p = run({"-i", "in", "-o", "p"});
  ::close(sock);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "\n");
  for (const std::string& left_out : {std::string(64, 'L'), std::string(200, 'M'), std::string("fifo"),
                                      std::string("dangling"), std::string("link_to_dir")}) {
    EXPECT_TRUE(has(p.err, left_out)) << "a frame names " << left_out << "\n" << p.err;
  }
  if (have_socket) {
    EXPECT_TRUE(has(p.err, "sock")) << p.err;
  }
  EXPECT_EQ(count_frames(p.err), have_socket ? 6 : 5) << p.err;

  const Result u = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(snapshot(work_ / "out"), (Snapshot{{"regular", "file:regular"},
                                               {"sub", "dir"},
                                               {"sub/kept", "file:kept"},
                                               {std::string(63, 'k'), "file:63 is fine"},
                                               {"link_to_file", "file:regular"}}));
}

TEST_F(Mended, UnreadableInputIsReportedAndLeftOut) {
  if (::geteuid() == 0) {
    // Drop to an unprivileged user in the child so that permissions count.
    ::chmod(root_.c_str(), 0777);
    ::chmod(work_.c_str(), 0777);
  }
  write_file(work_ / "in" / "readable", "r");
  write_file(work_ / "in" / "secret", "s");
  write_file(work_ / "in" / "closed" / "inside", "i");
  ::chmod((work_ / "in" / "secret").c_str(), 0000);
  ::chmod((work_ / "in" / "closed").c_str(), 0000);
  ::chmod((work_ / "in").c_str(), 0777);
  RunOptions opt;
  opt.in_child = [] {
    // The group has to go first: once the user ID is given up, the process may no longer change
    // its group. Status 125 tells the test that the change failed, and _exit leaves the child
    // without running the exit handlers copied from the test process.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
  };
  const Result p = run({"-i", "in", "-o", "p"}, opt);
  if (p.status == 125) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(p.status, 1) << p.err;
  EXPECT_TRUE(has(p.err, "secret")) << p.err;
  EXPECT_TRUE(has(p.err, "closed")) << p.err;
  ::chmod((work_ / "in" / "closed").c_str(), 0700);
  const Result u = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(u.status, 0) << u.err;
  // The unreadable directory is missing altogether, not present and empty.
  EXPECT_EQ(snapshot(work_ / "out"), (Snapshot{{"readable", "file:r"}}));
}

// ---- entries that cannot be extracted --------------------------------------------------

TEST_F(Mended, CodesWithoutADecoderAreReportedPerEntry) {
  PackfileWriter w;
  w.lzss_file("first", "first");
  // The data are valid LZSS literals, so the code alone can be the reason for refusing these
  // entries. The good files on both sides show that the run carries on.
  for (const std::uint8_t code : {0, 5, 6, 7}) {
    const std::string content = numbered("code ", code);
    w.file(numbered("code", code), static_cast<std::uint32_t>(content.size()), lzss_literals(content), code);
  }
  w.lzss_file("last", "last");
  put_packfile("p", w);
  const Result r = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(count_frames(r.err), 4) << r.err;
  for (const char* name : {"code0", "code5", "code6", "code7"}) EXPECT_TRUE(has(r.err, name)) << r.err;
  EXPECT_EQ(snapshot(work_ / "out"), (Snapshot{{"first", "file:first"}, {"last", "file:last"}}));
}

TEST_F(Mended, CorruptLzssEntriesAreRemovedAndTheRunGoesOn) {
  // The first byte holds flags, lowest bit first: 0x02 means the literal 'a', then a copy of two
  // bytes with the length in the upper four bits. 0x30 0x01 copies 3 bytes from distance 1, which
  // makes 4 bytes where "more_than_size" allows 2; 0x30 0x05 reaches back 5 bytes when just one
  // has been written.
  const struct {
    const char* name;
    std::uint32_t size;
    Bytes data;
  } corrupt[] = {
      {"length_zero", 4, {0x02, 'a', 0x00, 0x01}},     {"distance_zero", 4, {0x02, 'a', 0x30, 0x00}},
      {"distance_beyond", 5, {0x02, 'a', 0x30, 0x05}}, {"ends_early", 12, {0x00, 'a', 'b', 'c'}},
      {"more_than_size", 2, {0x02, 'a', 0x30, 0x01}},  {"empty_data", 3, {}},
  };
  PackfileWriter w;
  w.lzss_file("good_first", "good first");
  for (const auto& c : corrupt) w.file(c.name, c.size, c.data);
  w.dir("sub").lzss_file("good_below", "good below").end();
  put_packfile("p", w);
  const Result r = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(count_frames(r.err), static_cast<int>(std::size(corrupt))) << r.err;
  for (const auto& c : corrupt) EXPECT_TRUE(has(r.err, c.name)) << r.err;
  EXPECT_EQ(snapshot(work_ / "out"),
            (Snapshot{{"good_first", "file:good first"}, {"sub", "dir"}, {"sub/good_below", "file:good below"}}));
}

TEST_F(Mended, DecoderStopsAtTheEndOfItsEntry) {
  // The first entry's tokens would need the bytes of the second entry to finish.
  PackfileWriter w;
  // Flags of 0x00 promise eight literals, but three follow. A decoder that read on would take its
  // next letters from the data of "next" and could reach the nine bytes.
  w.file("short", 9, {0x00, 'a', 'b', 'c'});
  w.lzss_file("next", "defghijk");
  put_packfile("p", w);
  const Result r = run({"-i", "p", "-o", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "short")) << r.err;
  EXPECT_EQ(snapshot(work_ / "out"), (Snapshot{{"next", "file:defghijk"}}));
}

// ---- failing and interrupted runs ------------------------------------------------------

TEST_F(Mended, WriteErrorWhilePackingKeepsTheOldPackfile) {
  // Random bytes do not compress, so the packfile is sure to pass the limit of 64 KiB set below.
  write_file(work_ / "in" / "big", random_bytes(1 << 20, 11));
  write_file(work_ / "p", "old packfile");
  RunOptions opt;
  opt.file_size_limit = 64 * 1024;
  const Result r = run({"-i", "in", "-o", "p"}, opt);
  EXPECT_EQ(r.status, 1);
  // The frame names the output as given on the command line, not the temporary file that was being
  // written.
  EXPECT_TRUE(has(r.err, "Write error: p")) << r.err;
  EXPECT_EQ(read_file(work_ / "p"), "old packfile");
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"in", "p"})) << "the temporary file is removed";
}

TEST_F(Mended, WriteErrorWhileUnpackingKeepsTheOldTree) {
  write_file(work_ / "in" / "small", "small");
  // A run of one letter packs small but unpacks to 1 MiB. The limit is set for the unpacking run
  // alone, where "small" fits and "big" does not.
  write_file(work_ / "in" / "big", std::string(1 << 20, 'z'));
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  make_old_output();
  RunOptions opt;
  opt.file_size_limit = 64 * 1024;
  const Result r = run({"-i", "p", "-o", "out"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "big")) << r.err;
  EXPECT_EQ(snapshot(work_ / "out"), old_output()) << "a run that failed part way leaves the old tree";
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"in", "out", "p"}));
}

// Sends SIGINT once the run has made its temporary file or directory in dir (which held
// `before` names when the run started).
RunOptions interrupt_midway(const fs::path& dir, std::size_t before) {
  RunOptions opt;
  // Captures by value, because the callback runs after this function has returned and its
  // arguments are gone.
  opt.while_running = [dir, before](pid_t pid) {
    // Polls every half millisecond for a change in the number of names and gives up after about
    // ten seconds, so a run that makes nothing cannot hang the test. The short sleep after it lets
    // the run get into its work.
    for (int i = 0; i < 20000 && names_in(dir).size() == before; ++i) ::usleep(500);
    ::usleep(20000);
    ::kill(pid, SIGINT);
  };
  return opt;
}

TEST_F(Mended, InterruptedPackingLeavesTheOldPackfile) {
  // Eight files of 8 MiB, each from its own seed, keep the run busy long enough to be caught
  // halfway. A machine that finishes first skips the test instead of failing it.
  for (int i = 0; i < 8; ++i) write_file(work_ / "in" / numbered("f", i), text_bytes(8 << 20, 20 + i));
  write_file(work_ / "p", "old packfile");
  // The 2 stands for "in" and "p", both there before the run; the unpacking test below passes 3
  // because "out" exists as well. A wrong count would end the wait at once.
  const Result r = run({"-i", "in", "-o", "p"}, interrupt_midway(work_, 2));
  if (r.status == 0) GTEST_SKIP() << "the run finished before the interrupt";
  // The usual status for a process ended by a signal: 128 + 2 = 130 for SIGINT.
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(read_file(work_ / "p"), "old packfile");
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"in", "p"}));
}

TEST_F(Mended, InterruptedUnpackingLeavesTheOldTree) {
  for (int i = 0; i < 8; ++i) write_file(work_ / "in" / numbered("f", i), text_bytes(8 << 20, 40 + i));
  ASSERT_EQ(run({"-i", "in", "-o", "p"}).status, 0);
  make_old_output();
  const Result r = run({"-i", "p", "-o", "out"}, interrupt_midway(work_, 3));
  if (r.status == 0) GTEST_SKIP() << "the run finished before the interrupt";
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(snapshot(work_ / "out"), old_output());
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"in", "out", "p"}));
}

// ---- the command line ------------------------------------------------------------------

TEST_F(Mended, WordsLongerThan1025BytesAreRefused) {
  write_file(work_ / "in" / "f", "f");
  std::string prefix;
  // 511 times two bytes is 1022, so "p.p" makes a word of 1025 bytes, the longest accepted, and
  // "p.pk" one of 1026, the shortest refused. Both still name plain files in work_.
  for (int i = 0; i < 511; ++i) prefix += "./";  // 1022 bytes that name the working directory
  const std::string word_1025 = prefix + "p.p";
  const std::string word_1026 = prefix + "p.pk";
  ASSERT_EQ(word_1025.size(), 1025u);

  const Result ok = run({"-i", "in", "-o", word_1025});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(fs::exists(work_ / "p.p"));

  const Result refused = run({"-i", "in", "-o", word_1026});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(count_frames(refused.err), 1) << refused.err;
  EXPECT_FALSE(fs::exists(work_ / "p.pk"));
  EXPECT_FALSE(fs::exists(work_ / "p.p.pk"));
  // A long word that is not an option is refused too: nothing is cut to fit.
  const Result skipped = run({std::string(2000, 'w'), "-i", "in", "-o", "q"});
  // The remaining words would make a complete packing command, so the missing "q" shows that the
  // long word stopped the run and was not just passed over.
  EXPECT_EQ(skipped.status, 1);
  EXPECT_FALSE(fs::exists(work_ / "q"));
}

}  // namespace
}  // namespace vorc::e2e
