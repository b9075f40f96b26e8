// Wide files: files whose size the header's 32-bit field cannot hold. The program with the limit
// lowered to 1 MiB (light_wide_main.cpp) packs small trees as it packs files of 4 GiB and more:
// the header's record says kWideSize and code 5, the section holds the size (W) and the codec
// (C). Round trips with every codec that may pack a wide file, the same bytes at every thread
// count, sealed, the codecs that refuse one, what a reader of the format sees, and one real
// run on a sparse file of 5 GiB.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "header_reader.h"
#include "lzss_plain_rule.h"
#include "packfile/entry_tree.h"
#include "packfile/extension.h"
#include "section_bytes.h"
#include "test_data.h"
#include "wide_runs.h"

namespace vorc::e2e {
namespace {

constexpr std::size_t kBig = (std::size_t{3} << 20) + 5;  // wide in the light program
const std::string kSmall = "hello hello hello\n";

// Where the W record begins (the packfile's only one).
std::size_t wide_record(const Bytes& pack) {
  for (const std::size_t at : section_records(pack)) {
    if (pack[at] == 'W') return at;
  }
  ADD_FAILURE() << "no W record";
  return 0;
}

// The payload of the record of kind bound as the W record is; empty when there is none.
Bytes payload_of(const Bytes& pack, char kind) {
  const std::size_t wide = wide_record(pack);
  for (const std::size_t at : section_records(pack)) {
    if (pack[at] == kind && std::equal(pack.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                       pack.begin() + static_cast<std::ptrdiff_t>(at + 10),
                                       pack.begin() + static_cast<std::ptrdiff_t>(wide + 2))) {
      const auto begin = pack.begin() + static_cast<std::ptrdiff_t>(at + kRecordHeadSize);
      return Bytes(begin, begin + big_endian_at(pack, at + 10));
    }
  }
  return {};
}

// in/big.bin (wide) and in/sub/small.txt (not).
void make_tree(const fs::path& in, Kind big_kind) {
  fs::create_directories(in / "sub");
  write_file(in / "big.bin", make_data(big_kind, kBig, 3));
  write_file(in / "sub" / "small.txt", std::string("hello hello hello\n"));
}

struct WideCase {
  std::string what;
  std::vector<std::string> codec;  // the words that choose it
  Kind content;
  Bytes coding;  // the C record's payload
};

TEST(WideFiles, RoundTripWithEveryCodecThatPacksThem) {
  const std::vector<WideCase> cases = {
      {"LZSS, the default", {}, Kind::kText, {4, 2}},
      {"the cipher", {"-a", "CRYPT"}, Kind::kText, {4, 3}},
      {"Huffman", {"-a", "ENCODE_HUFFMAN"}, Kind::kText, {4, 1}},
      {"zstd", {"-a", "ENCODE_ZSTD"}, Kind::kText, {2, 0, 0, 0, 0, 22}},
      {"stored, LZSS making it larger: the cipher's data", {}, Kind::kRandom, {4, 3}},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("vorc-wide");
    make_tree(dir.path() / "in", c.content);
    std::vector<std::string> args = {"-i", "in", "-o", "p1.pack"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    const Result p1 = light(dir.path(), args, 1);
    ASSERT_EQ(p1.status, 0) << p1.err;
    args[3] = "p8.pack";
    ASSERT_EQ(light(dir.path(), args, 8).status, 0);
    const Bytes pack = read_bytes(dir.path() / "p1.pack");
    EXPECT_EQ(pack, read_bytes(dir.path() / "p8.pack")) << "the bytes differ with the thread count";

    // A reader of the format: the small file's record as ever, the wide one's size kWideSize, code 5.
    const test_support::Packfile header = read_header(pack);
    ASSERT_TRUE(header.ok);
    const test_support::Record* big = header.file("big.bin");
    const test_support::Record* small = header.file("small.txt");
    ASSERT_TRUE(big != nullptr && small != nullptr);
    EXPECT_EQ(big->size, kWideSize);
    EXPECT_EQ(big->flags & kCodeMask, kExtensionCode);
    EXPECT_EQ(small->size, 18u);
    if (c.codec.empty()) {  // the small file's data, where its plain record says: the format's LZSS of it
      const auto data = pack.begin() + small->offset;
      EXPECT_EQ(Bytes(data, data + small->packed - 1), testdata::lzss_plain_rule(Bytes(kSmall.begin(), kSmall.end())));
    }
    const Bytes wide = payload_of(pack, 'W');
    ASSERT_EQ(wide.size(), 8u);
    EXPECT_EQ(be64(wide, 0), kBig);
    EXPECT_EQ(payload_of(pack, 'C'), c.coding);

    for (const int threads : {1, 8}) {
      const std::string out = "out" + std::to_string(threads);
      const Result u = light(dir.path(), {"-i", "p1.pack", "-o", out}, threads);
      ASSERT_EQ(u.status, 0) << u.err;
      expect_same_trees(dir.path() / "in", dir.path() / out);
    }
    const Result t = light(dir.path(), {"-t", "-i", "p1.pack"});
    EXPECT_EQ(t.status, 0) << t.err;
    const Result v = light(dir.path(), {"-v", "-i", "p1.pack"});
    EXPECT_NE(v.out.find("big.bin size: " + std::to_string(kBig) + " "), std::string::npos) << v.out;
    const Result f = light(dir.path(), {"-f", "-i", "p1.pack"});
    EXPECT_NE(f.out.find(" " + std::to_string(kBig) + " "), std::string::npos) << f.out;
  }
}

TEST(WideFiles, TheListingNamesTheCodecOfAWideFile) {
  TempDir dir("vorc-wide");
  make_tree(dir.path() / "in", Kind::kText);
  ASSERT_EQ(light(dir.path(), {"-i", "in", "-o", "p.pack", "-a", "CRYPT"}).status, 0);
  const Result f = light(dir.path(), {"-f", "-i", "p.pack"});
  EXPECT_NE(f.out.find(" cipher - big.bin\n"), std::string::npos) << f.out;
}

TEST(WideFiles, LzwLeavesOneOutAndSaysWhy) {
  struct Refusal {
    std::vector<std::string> words;
    std::string input;
    std::string frame;
  };
  const std::vector<Refusal> cases = {
      {{"-a", "ENCODE_LZW"},
       "",
       "File too large (4 GiB or more) for LZW, whose memory grows with the file: big.bin left out"},
      {{"-l", "-e", "-a", "ENCODE_LZW"},
       "pw\npw\n",
       "File too large (4 GiB or more) for LZW, whose memory grows with the file: big.bin left out"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.frame);
    for (const int threads : {1, 8}) {
      TempDir dir("vorc-wide");
      make_tree(dir.path() / "in", Kind::kText);
      std::vector<std::string> args = {"-i", "in", "-o", "p.pack"};
      args.insert(args.end(), c.words.begin(), c.words.end());
      const Result p = light(dir.path(), args, threads, c.input);
      EXPECT_EQ(p.status, 1);
      EXPECT_NE(p.err.find(error_frame(c.frame)), std::string::npos) << p.err;
      const Result u = light(dir.path(), {"-i", "p.pack", "-o", "out"}, 1, c.input.substr(0, 3));
      ASSERT_EQ(u.status, 0) << u.err;
      EXPECT_EQ(read_file(dir.path() / "out" / "sub" / "small.txt"), "hello hello hello\n");
      EXPECT_FALSE(fs::exists(dir.path() / "out" / "big.bin"));
    }
  }
}

TEST(WideFiles, ASealedWideFileBindsItsWholeSize) {
  TempDir dir("vorc-wide");
  make_tree(dir.path() / "in", Kind::kText);
  for (const int threads : {1, 8}) {
    const std::string pack = "p" + std::to_string(threads) + ".pack";
    const Result p = light(dir.path(), {"-i", "in", "-o", pack, "-l", "-e"}, threads, "pw\npw\n");
    ASSERT_EQ(p.status, 0) << p.err;
  }
  Bytes pack = read_bytes(dir.path() / "p1.pack");
  EXPECT_EQ(pack, read_bytes(dir.path() / "p8.pack"));
  EXPECT_EQ(payload_of(pack, 'C'), Bytes{3});
  const Result u = light(dir.path(), {"-i", "p1.pack", "-o", "out"}, 8, "pw\n");
  ASSERT_EQ(u.status, 0) << u.err;
  expect_same_trees(dir.path() / "in", dir.path() / "out");
  // Another size in the W record (the section made whole again): the key differs, nothing opens.
  pack[wide_record(pack) + kRecordHeadSize + 3] ^= 1;  // 2^32 more: all 64 bits are bound
  reseal_section(pack);
  write_file(dir.path() / "q.pack", pack);
  const Result q = light(dir.path(), {"-i", "q.pack", "-o", "out2"}, 1, "pw\n");
  EXPECT_EQ(q.status, 1);
  EXPECT_NE(q.err.find(error_frame("Authentication failed (chunk 1 of 17): big.bin")), std::string::npos) << q.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out2" / "big.bin"));
  EXPECT_EQ(read_file(dir.path() / "out2" / "sub" / "small.txt"), "hello hello hello\n");
}

TEST(WideFiles, AHeaderWrittenBackByADestructionKeepsAWideFile) {
  // one self-destructs (a lock set in the user mode); the header written back after a wrong
  // password keeps big's record as it was, so its W record still binds it.
  TempDir dir("vorc-wide");
  fs::create_directories(dir.path() / "d");
  write_file(dir.path() / "d" / "big", make_data(Kind::kText, kBig, 5));
  write_file(dir.path() / "d" / "one", std::string(300, 'q') + "one self-destructing file");
  std::string input = "n\n";  // the root's lock question, then each file's menu in the walk's order
  for (const auto& entry : fs::directory_iterator(dir.path() / "d")) {
    input += entry.path().filename() == "one" ? "2\nabc\nabc\ny\n3\n" : "3\n";
  }
  ASSERT_EQ(light(dir.path(), {"-x", "-i", "d", "-o", "p.pack"}, 1, input).status, 0);
  const Bytes before = read_bytes(dir.path() / "p.pack");
  const Result wrong = light(dir.path(), {"-i", "p.pack", "-o", "out"}, 1, "wrong\nwrong\n");
  EXPECT_EQ(wrong.status, 1) << wrong.err;  // one is denied
  const Bytes after = read_bytes(dir.path() / "p.pack");
  ASSERT_NE(after, before);
  const test_support::Packfile header = read_header(after);
  ASSERT_TRUE(header.ok);
  ASSERT_NE(header.file("[destroyed]"), nullptr);
  EXPECT_EQ(header.file("big")->size, kWideSize);
  EXPECT_EQ(be64(payload_of(after, 'W'), 0), kBig);
  EXPECT_EQ(read_file(dir.path() / "out" / "big"), read_file(dir.path() / "d" / "big"));
  const Result again = light(dir.path(), {"-i", "p.pack", "-o", "out2"});
  EXPECT_EQ(read_file(dir.path() / "out2" / "big"), read_file(dir.path() / "d" / "big")) << again.err;
  const Result t = light(dir.path(), {"-t", "-i", "p.pack"});
  EXPECT_NE(t.out.find("big: OK"), std::string::npos) << t.out;
}

TEST(WideFiles, ThePlainLayoutKeepsEverySizeItsFieldHolds) {
  TempDir dir("vorc-wide");
  make_tree(dir.path() / "in", Kind::kText);
  ASSERT_EQ(light(dir.path(), {"-i", "in", "-o", "p.pack", "-p"}).status, 0);
  const test_support::Packfile header = read_header(read_bytes(dir.path() / "p.pack"));
  ASSERT_TRUE(header.ok);
  EXPECT_EQ(header.file("big.bin")->size, kBig);
  EXPECT_EQ(header.file("big.bin")->flags & kCodeMask, 2);
}

TEST(WideFiles, AWideSizeOnAFileThatIsNotWideIsDamage) {
  // The W record moved onto another entry's bind: the section no longer fits the tree.
  TempDir dir("vorc-wide");
  make_tree(dir.path() / "in", Kind::kText);
  ASSERT_EQ(light(dir.path(), {"-i", "in", "-o", "p.pack"}).status, 0);
  Bytes pack = read_bytes(dir.path() / "p.pack");
  const std::size_t wide_at = wide_record(pack);
  const auto bind_at = [&](std::size_t at) { return pack.begin() + static_cast<std::ptrdiff_t>(at + 2); };
  // The bind of another entry than the root (the first record's) and the wide file.
  std::size_t other = 0;
  for (const std::size_t at : section_records(pack)) {
    if (at != section_records(pack).front() && !std::equal(bind_at(at), bind_at(at) + 8, bind_at(wide_at))) other = at;
  }
  ASSERT_NE(other, 0u);
  std::copy_n(bind_at(other), 8, bind_at(wide_at));
  reseal_section(pack);
  write_file(dir.path() / "q.pack", pack);
  const Result u = light(dir.path(), {"-i", "q.pack", "-o", "out"});
  EXPECT_EQ(u.status, 1);
  EXPECT_NE(u.err.find("a wide size for an entry that is not a wide file"), std::string::npos) << u.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "big.bin"));
}

TEST(WideFiles, AWideSizeLargerThanItsDataIsAFaultOfItsEntryAlone) {
  // 2^63 bytes asked of 3 MiB of LZSS data: the entry fails as it decodes, nothing is taken for
  // the size beforehand, and the other entries are extracted.
  TempDir dir("vorc-wide");
  make_tree(dir.path() / "in", Kind::kText);
  ASSERT_EQ(light(dir.path(), {"-i", "in", "-o", "p.pack"}).status, 0);
  Bytes pack = read_bytes(dir.path() / "p.pack");
  pack[wide_record(pack) + kRecordHeadSize] = 0x80;
  reseal_section(pack);
  write_file(dir.path() / "q.pack", pack);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-i", "q.pack", "-o", "out", "-F"}, std::vector<std::string>{"-t", "-i", "q.pack"}}) {
    const Result u = light(dir.path(), args, 8);
    EXPECT_EQ(u.status, 1) << args[0];
    EXPECT_NE((u.err + u.out).find("big.bin"), std::string::npos) << u.err << u.out;  // -t says it on standard output
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "big.bin"));
  EXPECT_EQ(read_file(dir.path() / "out" / "sub" / "small.txt"), "hello hello hello\n");
}

// ---- a real file of 5 GiB ------------------------------------------------------------

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs s {};
  if (::statvfs(dir.c_str(), &s) != 0) return 0;
  return std::uint64_t{s.f_bavail} * s.f_frsize;
}

TEST(WideFiles, ASparseFileOfFiveGiBRoundTrips) {
#ifdef VORC_WIDE_REAL_SKIPPED
  GTEST_SKIP() << "5 GiB are packed in the Release build only";
#endif
  TempDir dir("vorc-wide");
  constexpr std::uint64_t kSize = std::uint64_t{5} << 30;
  // The packfile's data (LZSS of zeros, about a seventh) and the extracted file, written whole.
  if (free_bytes(dir.path()) < kSize + (kSize / 4) + (std::uint64_t{2} << 30)) GTEST_SKIP() << "not enough free space";
  fs::create_directories(dir.path() / "in");
  const fs::path image = dir.path() / "in" / "disk.img";
  {
    std::ofstream out(image, std::ios::binary);
    const std::string start = "the start", middle = "the middle", end = "the end";
    out.write(start.data(), static_cast<std::streamsize>(start.size()));
    out.seekp(static_cast<std::streamoff>(kSize / 2));
    out.write(middle.data(), static_cast<std::streamsize>(middle.size()));
    out.seekp(static_cast<std::streamoff>(kSize - end.size()));
    out.write(end.data(), static_cast<std::streamsize>(end.size()));
  }
  ASSERT_EQ(fs::file_size(image), kSize);
  write_file(dir.path() / "in" / "note.txt", std::string("beside it\n"));
  const Result p = run_with(VORC_BINARY, dir.path(), {"-i", "in", "-o", "p.pack"}, 15);
  ASSERT_EQ(p.status, 0) << p.err;
  const Bytes head = [&] {
    std::ifstream in(dir.path() / "p.pack", std::ios::binary);
    Bytes b(8);
    in.read(reinterpret_cast<char*>(b.data()), 8);
    return b;
  }();
  EXPECT_LT(fs::file_size(dir.path() / "p.pack"), std::uint64_t{1} << 32);
  EXPECT_EQ(head[3], 2);
  const Result v = run_with(VORC_BINARY, dir.path(), {"-v", "-i", "p.pack"});
  EXPECT_NE(v.out.find("disk.img size: " + std::to_string(kSize) + " "), std::string::npos) << v.out;
  const Result f = run_with(VORC_BINARY, dir.path(), {"-f", "-i", "p.pack"});
  EXPECT_NE(f.out.find(" " + std::to_string(kSize) + " "), std::string::npos) << f.out;
  const Result t = run_with(VORC_BINARY, dir.path(), {"-t", "-i", "p.pack"}, 15);
  EXPECT_EQ(t.status, 0) << t.err;
  fs::remove_all(dir.path() / "in" / "note.txt");
  const Result u = run_with(VORC_BINARY, dir.path(), {"-i", "p.pack", "-o", "out"}, 15);
  ASSERT_EQ(u.status, 0) << u.err;
  fs::remove(dir.path() / "p.pack");
  const fs::path back = dir.path() / "out" / "disk.img";
  ASSERT_EQ(fs::file_size(back), kSize);
  const Result cmp = run_program("/usr/bin/cmp", {image.string(), back.string()});
  EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
}

}  // namespace
}  // namespace vorc::e2e
