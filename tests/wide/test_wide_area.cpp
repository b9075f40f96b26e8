// The wide area: data past the reach of the header's 32-bit offsets, after the trailer, closed by
// a wide tail of its own. The light program (light_wide_main.cpp) keeps the plain part below
// 8 MiB, so that a tree of three files of 3 MB takes the wide area: round trips with the codecs,
// the same bytes at every thread count, what a reader of the format sees, damage in the area and
// in its tail, the refusals of -u, -d and -c, and self-destruction written back into the reserve,
// killed at each step. One real run packs three files of 1.5 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codecs/algorithms.h"
#include "e2e_support.h"
#include "format_reader.h"
#include "header_reader.h"
#include "packfile/entry_tree.h"
#include "packfile/extension.h"
#include "packfile/wide_area.h"
#include "section_bytes.h"
#include "streams/checksum.h"
#include "test_data.h"
#include "wide_runs.h"

namespace vorc::e2e {
namespace {

// Ten files of 900 kB pass the light program's 8 MiB; each is below its 1 MiB, so that each of
// the plain part has the format's own record.
constexpr std::size_t kPart = 900'000;
constexpr int kParts = 10;

// "p" and i: a part's name (built apart: g++ 12 warns of the sum in some inlined places).
std::string part_name(int i) {
  std::string name = "p";
  name += std::to_string(i);
  return name;
}

std::string verified(int ok, int damaged) {
  return std::to_string(ok) + " files verified, " + std::to_string(damaged) + " damaged";
}

// The wide tail at the end of pack; none when its magic is not there.
std::optional<WideArea> wide_tail(const Bytes& pack) {
  if (pack.size() < kWideTailSize) return std::nullopt;
  const std::size_t at = pack.size() - kWideTailSize;
  if (!std::equal(kWideMagic.begin(), kWideMagic.end(), pack.begin() + static_cast<std::ptrdiff_t>(at + 24))) {
    return std::nullopt;
  }
  return WideArea{be64(pack, at), be64(pack, at) + be64(pack, at + 8)};
}

// The plain part of pack: everything before its wide area, a packfile of its own.
Bytes plain_part(const Bytes& pack) {
  const std::optional<WideArea> area = wide_tail(pack);
  return area ? Bytes(pack.begin(), pack.begin() + static_cast<std::ptrdiff_t>(area->start)) : pack;
}

// The E records of pack's section: each file's extent in the wide area.
std::vector<WideExtent> wide_extents(const Bytes& pack) {
  const Bytes plain = plain_part(pack);
  std::vector<WideExtent> extents;
  for (const std::size_t at : section_records(plain)) {
    if (plain[at] == 'E') extents.push_back({be64(plain, at + kRecordHeadSize), be64(plain, at + kRecordHeadSize + 8)});
  }
  return extents;
}

// kParts files of kPart bytes in in/a, in/b and in itself, in/a/small.txt and in/z.txt.
constexpr int kTreeFiles = kParts + 2;
void make_tree(const fs::path& in, Kind kind) {
  fs::create_directories(in / "a");
  fs::create_directories(in / "b");
  for (int i = 0; i < kParts; ++i) {
    const fs::path dir = i < 4 ? in / "a" : i < 7 ? in / "b" : in;
    write_file(dir / part_name(i), make_data(kind, kPart, i + 1));
  }
  write_file(in / "a" / "small.txt", std::string("hello hello\n"));
  write_file(in / "z.txt", std::string("zed\n"));
}

// Every file below in, by its path from in.
std::map<std::string, std::string> files_below(const fs::path& in) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(in)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), in).string()] = read_file(e.path());
  }
  return files;
}

struct AreaCase {
  std::string what;
  std::vector<std::string> words;
  Kind kind;
  std::string input;  // passwords
};

TEST(WideArea, RoundTripsAndAReaderOfTheFormatReadsThePlainPart) {
  const std::vector<AreaCase> cases = {
      {"the cipher", {"-a", "CRYPT"}, Kind::kRandom, ""},
      {"LZSS, the default", {}, Kind::kRandom, ""},  // stored: the cipher's data
      {"zstd", {"-a", "ENCODE_ZSTD"}, Kind::kRandom, ""},
      {"sealed", {"-l", "-e", "-a", "CRYPT"}, Kind::kRandom, "pw\npw\n"},
  };
  for (const AreaCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("vorc-wide-area");
    make_tree(dir.path() / "in", c.kind);
    std::vector<std::string> args = {"-i", "in", "-o", "p1.pack"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Result p1 = light(dir.path(), args, 1, c.input);
    ASSERT_EQ(p1.status, 0) << p1.err;
    args[3] = "p8.pack";
    ASSERT_EQ(light(dir.path(), args, 8, c.input).status, 0);
    const Bytes pack = read_bytes(dir.path() / "p1.pack");
    EXPECT_EQ(pack, read_bytes(dir.path() / "p8.pack")) << "the bytes differ with the thread count";

    // One file's data lie in the wide area, past the plain part and its reserve.
    const std::optional<WideArea> area = wide_tail(pack);
    ASSERT_TRUE(area.has_value());
    EXPECT_EQ(area->end, pack.size() - kWideTailSize);
    const std::vector<WideExtent> extents = wide_extents(pack);
    ASSERT_FALSE(extents.empty());
    EXPECT_GT(extents.front().offset, area->start);
    EXPECT_EQ(extents.back().offset + extents.back().length, area->end);
    const test_support::Packfile header = read_header(pack);
    ASSERT_TRUE(header.ok);
    EXPECT_LE(header.header_end + 3 * 8 + 20, area->start);

    // A reader of the format: every file of the plain part, then the first wide one's code 5
    // ends its run. The files in the wide area come last in the header.
    const FormatRead read = read_as_the_format(pack);
    EXPECT_EQ(read.status, 1);
    std::size_t placeholders = 0;
    for (const test_support::Record* f : header.files()) {
      if ((f->flags & kCodeMask) == kExtensionCode && f->packed == 1) {
        ++placeholders;
      } else {
        EXPECT_EQ(placeholders, 0u) << f->name << " in the plain part comes after a wide file";
      }
    }
    EXPECT_EQ(placeholders, extents.size());
    if (c.input.empty()) {
      EXPECT_EQ(read.files.size() + placeholders, std::size_t{kTreeFiles}) << read.stopped_at << " " << read.fault;
    }
    for (const auto& [path, content] : read.files) EXPECT_EQ(content, read_file(dir.path() / "in" / path)) << path;

    for (const int threads : {1, 8}) {
      const std::string out = "out" + std::to_string(threads);
      const Result u = light(dir.path(), {"-i", "p1.pack", "-o", out}, threads, c.input.substr(0, 3));
      ASSERT_EQ(u.status, 0) << u.err;
      expect_same_trees(dir.path() / "in", dir.path() / out);
    }
    const Result t = light(dir.path(), {"-t", "-i", "p1.pack"}, 1, c.input.substr(0, 3));
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find(verified(kTreeFiles, 0)), std::string::npos) << t.out;
    // The wide area holds no dead bytes: neither its reserve nor its data.
    const Result f = light(dir.path(), {"-f", "-i", "p1.pack"}, 1, c.input.substr(0, 3));
    EXPECT_NE(f.out.find(" 0 - - - (dead bytes)\n"), std::string::npos) << f.out;
    const Result v = light(dir.path(), {"-v", "-i", "p1.pack"}, 1, c.input.substr(0, 3));
    EXPECT_NE(v.out.find(fs::path(read.stopped_at).filename().string() + " size: " + std::to_string(kPart) + " "),
              std::string::npos)
        << v.out;
  }
}

TEST(WideArea, AFilePastTheSwitchNamesTheDataOfAnEarlierCopy) {
  // Copies of one small content among twice the parts: those after the switch (about half of
  // them) share the data of one before it, in the plain part, as below 4 GiB; the plain part
  // still ends where it did.
  TempDir dir("vorc-wide-area");
  fs::create_directories(dir.path() / "d");
  for (int i = 0; i < 2 * kParts; ++i) {
    write_file(dir.path() / "d" / part_name(i), make_data(Kind::kRandom, kPart, i));
    write_file(dir.path() / "d" / ("s" + std::to_string(i)), std::string("the same small content\n"));
  }
  for (const int threads : {1, 8}) {
    const std::string name = part_name(threads) + ".pack";
    const Result p = light(dir.path(), {"-i", "d", "-o", name}, threads);
    ASSERT_EQ(p.status, 0) << p.err;
  }
  const Bytes pack = read_bytes(dir.path() / "p1.pack");
  EXPECT_EQ(pack, read_bytes(dir.path() / "p8.pack"));
  ASSERT_TRUE(wide_tail(pack));
  const Result t = light(dir.path(), {"-t", "-i", "p1.pack"});
  EXPECT_NE(t.out.find(verified(4 * kParts, 0)), std::string::npos) << t.out;
  ASSERT_EQ(light(dir.path(), {"-i", "p1.pack", "-o", "out"}, 8).status, 0);
  expect_same_trees(dir.path() / "d", dir.path() / "out");
}

TEST(WideArea, AHardLinkWhoseFirstNameMovesAfterItsOtherNameStaysOne) {
  // The first name of a hard-linked file lies in the directory walked first, which holds data in
  // the wide area and so goes after the other one in the header: the name now first becomes the
  // file's own, and both come back as one file.
  TempDir dir("vorc-wide-area");
  const fs::path in = dir.path() / "t";
  fs::create_directories(in / "a");
  fs::create_directories(in / "b");
  const std::string walked_first = fs::directory_iterator(in)->path().filename().string();
  const std::string other = walked_first == "a" ? "b" : "a";
  for (int i = 0; i < kParts; ++i) write_file(in / walked_first / part_name(i), make_data(Kind::kRandom, kPart, i));
  write_file(in / walked_first / "h", std::string("one file, two names\n"));
  fs::create_hard_link(in / walked_first / "h", in / other / "h");
  for (const int threads : {1, 8}) {
    const Result p = light(dir.path(), {"-i", "t", "-o", part_name(threads) + ".pack", "-a", "CRYPT"}, threads);
    ASSERT_EQ(p.status, 0) << p.err;
  }
  EXPECT_EQ(read_bytes(dir.path() / "p1.pack"), read_bytes(dir.path() / "p8.pack"));
  ASSERT_TRUE(wide_tail(read_bytes(dir.path() / "p1.pack")));
  const Result f = light(dir.path(), {"-f", "-i", "p1.pack"});
  EXPECT_NE(f.out.find(walked_first + "/h link to " + other + "/h"), std::string::npos) << f.out;
  ASSERT_EQ(light(dir.path(), {"-i", "p1.pack", "-o", "out"}).status, 0);
  expect_same_trees(in, dir.path() / "out");
  EXPECT_EQ(fs::hard_link_count(dir.path() / "out" / other / "h"), 2u);
}

TEST(WideArea, AFileAtTheLimitStaysBelowWhenItsDataFitAndMovesWhenTheyPass) {
  // 8 MiB at offset 8, coded in pieces (8 threads), straight into the packfile (one) or in the
  // user mode: LZSS of text fits the plain part, random data do not, and what was written
  // below so far moves to the wide area, which then ends past the limit (where an earlier
  // release's write-back finds no room for its spare copy).
  for (const Kind kind : {Kind::kText, Kind::kRandom}) {
    SCOPED_TRACE(kind == Kind::kText ? "text" : "random");
    TempDir dir("vorc-wide-area");
    fs::create_directories(dir.path() / "in");
    write_file(dir.path() / "in" / "big", make_data(kind, std::size_t{8} << 20, 1));
    for (const int threads : {1, 8}) {
      const std::string name = part_name(threads) + ".pack";
      ASSERT_EQ(light(dir.path(), {"-i", "in", "-o", name}, threads).status, 0);
    }
    ASSERT_EQ(light(dir.path(), {"-x", "-i", "in", "-o", "x.pack"}, 1, "n\n3\n").status, 0);
    const Bytes pack = read_bytes(dir.path() / "p1.pack");
    EXPECT_EQ(pack, read_bytes(dir.path() / "p8.pack"));
    const std::optional<WideArea> area = wide_tail(pack);
    EXPECT_EQ(area.has_value(), kind == Kind::kRandom);
    EXPECT_EQ(wide_tail(read_bytes(dir.path() / "x.pack")), area);
    if (area) {
      EXPECT_GT(area->end, std::uint64_t{8} << 20);
    }
    EXPECT_EQ(light(dir.path(), {"-t", "-i", "p1.pack"}).status, 0);
    ASSERT_EQ(light(dir.path(), {"-i", "p1.pack", "-o", "out"}, 8).status, 0);
    expect_same_trees(dir.path() / "in", dir.path() / "out");
  }
}

TEST(WideArea, ThePlainLayoutHasNoWideArea) {
  TempDir dir("vorc-wide-area");
  make_tree(dir.path() / "in", Kind::kRandom);
  const Result p = light(dir.path(), {"-i", "in", "-o", "p.pack", "-p", "-a", "CRYPT"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("Packfile would pass 4 GiB: "), std::string::npos) << p.err;
  EXPECT_FALSE(wide_tail(read_bytes(dir.path() / "p.pack")));
}

// A packfile of the tree with the cipher, and the wide file's path and content.
struct Packed {
  Bytes pack;
  WideExtent extent;
};
Packed pack_tree(const fs::path& dir) {
  make_tree(dir / "in", Kind::kRandom);
  const Result p = light(dir, {"-i", "in", "-o", "p.pack", "-a", "CRYPT"});
  EXPECT_EQ(p.status, 0) << p.err;
  Packed packed{read_bytes(dir / "p.pack"), {}};
  const std::vector<WideExtent> extents = wide_extents(packed.pack);
  EXPECT_FALSE(extents.empty());
  for (const WideExtent& e : extents) {
    if (e.length > packed.extent.length) packed.extent = e;  // a file of kPart bytes'
  }
  return packed;
}

TEST(WideArea, AByteChangedInTheAreaIsCaughtByItsEntry) {
  TempDir dir("vorc-wide-area");
  Packed packed = pack_tree(dir.path());
  packed.pack[packed.extent.offset + packed.extent.length / 2] ^= 0x20;
  write_file(dir.path() / "q.pack", packed.pack);
  const Result t = light(dir.path(), {"-t", "-i", "q.pack"});
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find(verified(kTreeFiles - 1, 1)), std::string::npos) << t.out;
  const Result u = light(dir.path(), {"-i", "q.pack", "-o", "out", "-F"});
  EXPECT_EQ(u.status, 1);
  EXPECT_NE(u.err.find("Checksum mismatch"), std::string::npos) << u.err;
  EXPECT_EQ(files_below(dir.path() / "out").size(), std::size_t{kTreeFiles - 1});  // the others extracted
}

TEST(WideArea, ADamagedWideTailIsNamedNeverTakenForNone) {
  struct Damage {
    std::string what;
    std::size_t from_end;  // the byte changed, counted back from the file's end
    std::string problem;
  };
  const std::vector<Damage> cases = {
      {"its start", 32 - 7, "Damaged packfile: the wide tail does not match its checksum"},
      {"its length", 32 - 15, "Damaged packfile: the wide tail does not match its checksum"},
      {"its checksum", 32 - 16, "Damaged packfile: the wide tail does not match its checksum"},
      {"its magic", 3, "Damaged packfile: the wide tail's magic is damaged"},
      {"its version", 1, "Damaged packfile: the wide tail's magic is damaged"},
  };
  TempDir dir("vorc-wide-area");
  const Packed packed = pack_tree(dir.path());
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes pack = packed.pack;
    pack[pack.size() - c.from_end] ^= 0x01;
    write_file(dir.path() / "q.pack", pack);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-t", "-i", "q.pack"}, std::vector<std::string>{"-i", "q.pack", "-o", "out"}}) {
      const Result r = light(dir.path(), args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(error_frame(c.problem)), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
  // The tail cut off: the records name data in an area the file no longer closes.
  Bytes cut = packed.pack;
  cut.resize(cut.size() - kWideTailSize);
  write_file(dir.path() / "q.pack", cut);
  const Result r = light(dir.path(), {"-i", "q.pack", "-o", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("data in a wide area, and no wide tail at the end of the file"), std::string::npos) << r.err;
}

TEST(WideArea, AnExtentOutsideTheAreaIsDamage) {
  TempDir dir("vorc-wide-area");
  const Packed packed = pack_tree(dir.path());
  const Bytes plain = plain_part(packed.pack);
  std::size_t at = 0;
  for (const std::size_t r : section_records(plain)) {
    if (plain[r] == 'E') at = r + kRecordHeadSize;
  }
  ASSERT_NE(at, 0u);
  const std::optional<WideArea> area = wide_tail(packed.pack);
  const std::vector<std::pair<std::string, std::uint64_t>> offsets = {{"in the plain part", 8},
                                                                      {"into the tail", area->end - 10}};
  for (const auto& [what, offset] : offsets) {
    SCOPED_TRACE(what);
    Bytes pack = packed.pack;
    for (int i = 0; i < 8; ++i) pack[at + i] = static_cast<std::uint8_t>(offset >> (56 - 8 * i));
    reseal_section(pack);
    write_file(dir.path() / "q.pack", pack);
    const Result r = light(dir.path(), {"-i", "q.pack", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lie outside the wide area"), std::string::npos) << r.err;
    fs::remove_all(dir.path() / "out");
  }
}

TEST(WideArea, InPlaceChangesAreRefusedAndLeaveItAsItWas) {
  TempDir dir("vorc-wide-area");
  const Packed packed = pack_tree(dir.path());
  write_file(dir.path() / "in" / "new.txt", std::string("new\n"));
  const std::string why = "it holds data past 4 GiB, after its trailer, which is not changed in place";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-u", "-i", "in", "-o", "p.pack"}, "Can't update p.pack: " + why},
      {{"-d", "z.txt", "-i", "p.pack"}, "Nothing deleted: p.pack: " + why},
      {{"-c", "-i", "p.pack"}, "Not compacted: p.pack: " + why},
  };
  for (const auto& [args, frame] : cases) {
    SCOPED_TRACE(args[0]);
    const Result r = light(dir.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(error_frame(frame + "; the packfile is left as it was")), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(dir.path() / "p.pack"), packed.pack);
  }
}

// A packfile of d/one (locked, self-destructing, LZSS) and kParts files (the cipher), packed in
// the user mode: the last of them lie in the wide area. destructs names the file locked.
Bytes self_destructing_pack(const fs::path& dir, const std::string& destructs) {
  fs::create_directories(dir / "d");
  write_file(dir / "d" / "one", std::string(300, 'q') + "one self-destructing file");
  for (int i = 0; i < kParts; ++i) write_file(dir / "d" / part_name(i), make_data(Kind::kRandom, kPart, i));
  std::string input = "n\n";  // the root's lock question, then each file's menu in the walk's order
  for (const auto& entry : fs::directory_iterator(dir / "d")) {
    input += entry.path().filename() == destructs ? "2\nabc\nabc\ny\n3\n" : "3\n";
  }
  const Result p = light(dir, {"-x", "-i", "d", "-o", "p.pack"}, 1, input);
  EXPECT_EQ(p.status, 0) << p.err;
  return read_bytes(dir / "p.pack");
}

// The name of the file whose data lie in the wide area of pack (the last file of its header).
std::string wide_name(const Bytes& pack) { return read_header(pack).files().back()->name; }

TEST(WideArea, SelfDestructionLivesInTheSectionAndWritesBackIntoTheReserve) {
  for (const bool of_the_wide_file : {false, true}) {
    SCOPED_TRACE(of_the_wide_file ? "the wide file destroyed" : "a plain file destroyed");
    TempDir dir("vorc-wide-area");
    // Which file goes wide depends on the walk's order: packed once to learn it.
    const std::string wide = wide_name(self_destructing_pack(dir.path() / "probe", "one"));
    const std::string target = of_the_wide_file ? wide : "one";
    const Bytes before = self_destructing_pack(dir.path(), target);
    const test_support::Packfile header = read_header(before);
    ASSERT_TRUE(header.ok);
    EXPECT_EQ(header.file(target)->flags & 0xC0, 0x80) << "locked, and no self-destruction in the header";
    EXPECT_NE(light(dir.path(), {"-f", "-i", "p.pack"}).out.find("self-destructs " + target + "\n"), std::string::npos);
    const std::vector<WideExtent> extents = wide_extents(before);
    ASSERT_FALSE(extents.empty());

    const Result wrong = light(dir.path(), {"-i", "p.pack", "-o", "out"}, 1, "wrong\nwrong\n");
    EXPECT_NE(wrong.err.find("Entry destroyed, sorry"), std::string::npos) << wrong.err;
    const Bytes after = read_bytes(dir.path() / "p.pack");
    EXPECT_EQ(after.size(), before.size());
    const std::optional<WideArea> area = wide_tail(after);
    ASSERT_TRUE(area.has_value());
    EXPECT_EQ(read_header(after).header_end + (kParts + 1) * 8 + 20, area->start)
        << "the tail names the header block's end";
    std::size_t zeroed = 0;
    for (const WideExtent& e : extents) {
      const Bytes data(after.begin() + static_cast<std::ptrdiff_t>(e.offset),
                       after.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
      zeroed += data == Bytes(e.length, 0) ? 1 : 0;
    }
    const bool target_wide = header.file(target)->packed == 1;  // the walk's order may put one there too
    EXPECT_EQ(zeroed, target_wide ? 1u : 0u) << "the wide data zeroed only when destroyed";
    const Result t = light(dir.path(), {"-t", "-i", "p.pack"});
    EXPECT_NE(t.out.find(verified(kParts, 1)), std::string::npos) << t.out;  // the destroyed one: no code
    EXPECT_EQ(t.err.find("Not verified"), std::string::npos) << t.err;
    const Result again = light(dir.path(), {"-i", "p.pack", "-o", "out2"});
    for (int i = 0; i < kParts; ++i) {
      const std::string name = part_name(i);
      if (name == target) continue;
      EXPECT_EQ(read_file(dir.path() / "out2" / name), read_file(dir.path() / "d" / name)) << again.err;
    }
  }
}

// A destruction killed at one system call after another (the spare copy into the reserve, the
// tail moved past it, bytes 4 to 7 pointed at it, the header in place, the tail moved back, the
// copy zeroed): whatever it left reads as verified, and every file not destroyed extracts whole.
TEST(WideArea, AKilledWriteBackLeavesAPackfileThatReads) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir("vorc-wide-area");
  const Bytes original = self_destructing_pack(dir.path(), "one");
  std::vector<std::string> calls;
  for (int i = 1; i <= 10; ++i) calls.push_back("pwrite64:when=" + std::to_string(i));
  for (int i = 1; i <= 6; ++i) calls.push_back("fsync:when=" + std::to_string(i));
  for (int i = 1; i <= 3; ++i) calls.push_back("fdatasync:when=" + std::to_string(i));
  for (const std::string& call : calls) {
    SCOPED_TRACE(call);
    write_file(dir.path() / "p.pack", original);
    const Result k = run_with(VORC_LIGHT_WIDE, dir.path(), {"-v", "-i", "p.pack"}, 1, "wrong\nwrong\n\n",
                              {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + call + ":signal=SIGKILL"});
    ASSERT_FALSE(k.timed_out) << k.err;
    const Result t = light(dir.path(), {"-t", "-i", "p.pack"});
    EXPECT_EQ(t.err.find("Not verified"), std::string::npos) << t.err;
    EXPECT_EQ(t.err.find("Damaged"), std::string::npos) << t.err;
    EXPECT_EQ(t.err.find("Extension damaged"), std::string::npos) << t.err;
    if (t.err.find("Left after the packfile") != std::string::npos) {
      EXPECT_NE(t.err.find("a stopped write-back left in the room after its checksums"), std::string::npos) << t.err;
    }
    // one's data are zeroed before its header is written back: read as damage until then.
    EXPECT_TRUE(t.out.find(verified(kParts + 1, 0)) != std::string::npos ||
                t.out.find(verified(kParts, 1)) != std::string::npos)
        << t.out;
    fs::remove_all(dir.path() / "out");
    light(dir.path(), {"-i", "p.pack", "-o", "out"}, 1, "\n\n");
    for (int i = 0; i < kParts; ++i) {
      const std::string name = part_name(i);
      EXPECT_EQ(read_file(dir.path() / "out" / name), read_file(dir.path() / "d" / name)) << name;
    }
  }
}

// ---- a real run: three files of 1.5 GiB ----------------------------------------------

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs s {};
  if (::statvfs(dir.c_str(), &s) != 0) return 0;
  return std::uint64_t{s.f_bavail} * s.f_frsize;
}

// A sparse file of size bytes with a few bytes of its own at its start, middle and end.
void sparse_file(const fs::path& path, std::uint64_t size, const std::string& mark) {
  std::ofstream out(path, std::ios::binary);
  for (const std::uint64_t at : {std::uint64_t{0}, size / 2, size - mark.size()}) {
    out.seekp(static_cast<std::streamoff>(at));
    out.write(mark.data(), static_cast<std::streamsize>(mark.size()));
  }
}

Bytes bytes_at(const fs::path& path, std::uint64_t at, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  Bytes b(n);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  return b;
}

std::uint64_t checksum_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Checksum sum;
  std::vector<char> block(std::size_t{1} << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    sum.add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()),
                                          static_cast<std::size_t>(in.gcount())));
  }
  return sum.value();
}

void change_byte_at(const fs::path& path, std::uint64_t at) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x10);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(&c, 1);
}

TEST(WideArea, ThreeFilesOfOneAndAHalfGiBRoundTrip) {
#ifdef VORC_WIDE_REAL_SKIPPED
  GTEST_SKIP() << "4.5 GiB are packed in the Release build only";
#endif
  TempDir dir("vorc-wide-area");
  constexpr std::uint64_t kSize = std::uint64_t{3} << 29;  // 1.5 GiB
  // The packfile (the cipher: as large as the files); the extracted tree keeps the holes.
  if (free_bytes(dir.path()) < 6 * kSize + (std::uint64_t{2} << 30)) GTEST_SKIP() << "not enough free space";
  const fs::path in = dir.path() / "in";
  fs::create_directories(in);
  for (const char* name : {"one.bin", "two.bin", "three.bin"}) sparse_file(in / name, kSize, name);
  write_file(in / "note.txt", std::string(200, 'n') + " beside them\n");
  const Result p = run_with(VORC_BINARY, dir.path(), {"-i", "in", "-o", "p.pack", "-a", "CRYPT"}, 8);
  ASSERT_EQ(p.status, 0) << p.err;
  const fs::path pack = dir.path() / "p.pack";
  const std::uint64_t size = fs::file_size(pack);
  EXPECT_GT(size, 3 * kSize);
  const Bytes tail = bytes_at(pack, size - kWideTailSize, kWideTailSize);
  ASSERT_TRUE(std::equal(kWideMagic.begin(), kWideMagic.end(), tail.begin() + 24));
  const std::uint64_t wide_start = be64(tail, 0);
  EXPECT_EQ(wide_start + be64(tail, 8) + kWideTailSize, size);
  EXPECT_LT(wide_start, std::uint64_t{1} << 32);

  const Result v = run_with(VORC_BINARY, dir.path(), {"-v", "-i", "p.pack"});
  EXPECT_NE(v.out.find("three.bin size: " + std::to_string(kSize) + " "), std::string::npos) << v.out;
  const Result f = run_with(VORC_BINARY, dir.path(), {"-f", "-i", "p.pack"});
  EXPECT_NE(f.out.find(" " + std::to_string(kSize) + " " + std::to_string(kSize) + " "), std::string::npos) << f.out;
  const Result t = run_with(VORC_BINARY, dir.path(), {"-t", "-i", "p.pack"}, 8);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("4 files verified, 0 damaged"), std::string::npos) << t.out;

  // A reader of the format, on the plain part: the prologue and the header, each file's data
  // where its record says, up to the first code 5. The files of the plain part, whole.
  const Bytes plain_head = bytes_at(pack, 0, 8);
  const std::uint64_t header_offset = big_endian_at(plain_head, 4);
  Bytes image(wide_start, 0);  // the data read only where a record says
  const Bytes header_bytes = bytes_at(pack, header_offset, static_cast<std::size_t>(wide_start - header_offset));
  std::copy(plain_head.begin(), plain_head.end(), image.begin());
  std::copy(header_bytes.begin(), header_bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(header_offset));
  const test_support::Packfile header = read_header(image);
  ASSERT_TRUE(header.ok);
  image.clear();
  image.shrink_to_fit();
  std::size_t plain_files = 0;
  for (const test_support::Record* r : header.files()) {
    if ((r->flags & kCodeMask) == kExtensionCode) break;
    ++plain_files;
    const AlgorithmRow* row = find_algorithm(static_cast<AlgoCode>(r->flags & 7), Direction::unpacking);
    ASSERT_NE(row, nullptr);
    const int fd = ::open(pack.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    STREAM_READ data(fd, r->offset, r->packed - 1);
    Checksum sum;
    {
      STREAM_WRITE out = STREAM_WRITE::sink();
      out.add_to(sum);
      EXPECT_TRUE(row->make_codec()->run_on(data, out, r->size).ok()) << r->name;
      out.flush();
    }
    ::close(fd);
    EXPECT_EQ(sum.value(), checksum_of_file(in / r->name)) << r->name;
  }
  EXPECT_GE(plain_files, 2u) << "note.txt and at least one large file lie in the plain part";

  // Extracted whole, holes and all.
  const Result u = run_with(VORC_BINARY, dir.path(), {"-i", "p.pack", "-o", "out"}, 8);
  ASSERT_EQ(u.status, 0) << u.err;
  expect_same_trees(in, dir.path() / "out");
  fs::remove_all(dir.path() / "out");

  // A byte changed in the wide area: -t names the file it belongs to.
  change_byte_at(pack, size - kWideTailSize - kSize / 2);
  const Result damaged = run_with(VORC_BINARY, dir.path(), {"-t", "-i", "p.pack"}, 8);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.out.find("3 files verified, 1 damaged"), std::string::npos) << damaged.out;
  change_byte_at(pack, size - kWideTailSize - kSize / 2);
  // And in the wide tail: the packfile is refused, named.
  change_byte_at(pack, size - 20);
  const Result tail_damaged = run_with(VORC_BINARY, dir.path(), {"-t", "-i", "p.pack"});
  EXPECT_EQ(tail_damaged.status, 1);
  EXPECT_NE(tail_damaged.err.find("Damaged packfile: the wide tail does not match its checksum"), std::string::npos)
      << tail_damaged.err;
  change_byte_at(pack, size - 20);
  EXPECT_EQ(run_with(VORC_BINARY, dir.path(), {"-t", "-i", "p.pack"}, 8).status, 0);
  fs::remove(pack);

  // note.txt self-destructing (the user mode): a wrong password writes the header back through
  // the reserve. Killed once bytes 4 to 7 name the spare copy or later: it reads as verified;
  // the next wrong password destroys it, and the three files still read whole.
  std::string input = "n\n";
  for (const auto& entry : fs::directory_iterator(in)) {
    input += entry.path().filename() == "note.txt" ? "2\nabc\nabc\ny\n3\n" : "3\n";
  }
  ASSERT_EQ(run_with(VORC_BINARY, dir.path(), {"-x", "-i", "in", "-o", "p.pack"}, 1, input).status, 0);
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") == 0) {
    const Result k = run_with(VORC_BINARY, dir.path(), {"-v", "-i", "p.pack"}, 1, "wrong\nwrong\n\n",
                              {"strace", "-f", "-o", "/dev/null", "-e", "inject=pwrite64:when=4:signal=SIGKILL"});
    ASSERT_FALSE(k.timed_out) << k.err;
    const Result killed = run_with(VORC_BINARY, dir.path(), {"-t", "-i", "p.pack"}, 8);
    EXPECT_EQ(killed.err.find("Not verified"), std::string::npos) << killed.err;
    EXPECT_EQ(killed.err.find("amaged"), std::string::npos) << killed.err;
  }
  // The spare copy is the new header: killed past it, note.txt reads destroyed already.
  run_with(VORC_BINARY, dir.path(), {"-v", "-i", "p.pack"}, 1, "wrong\nwrong\n");
  const Result listed = run_with(VORC_BINARY, dir.path(), {"-f", "-i", "p.pack"});
  EXPECT_NE(listed.out.find("[destroyed]"), std::string::npos) << listed.out;
  const Result after = run_with(VORC_BINARY, dir.path(), {"-t", "-i", "p.pack"}, 8);
  EXPECT_NE(after.out.find(verified(3, 1)), std::string::npos) << after.out;  // the destroyed one: no code
  EXPECT_EQ(after.err.find("Not verified"), std::string::npos) << after.err;
}

}  // namespace
}  // namespace vorc::e2e
