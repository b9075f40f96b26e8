// The checksums through the real program: a damaged file is named and left out, a damaged
// header is reported before anything is extracted, a packfile without a trailer reads as it
// always did, one whose header was written back without the trailer reads unchecked with a
// line that says so, and -t checks everything while it touches nothing.
#include <sys/stat.h>

#include <algorithm>

#include "e2e_support.h"
#include "header_reader.h"

namespace vorc::e2e {
namespace {

class Integrity : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    fs::create_directories(work_ / "d" / "sub");
    write_file(work_ / "d" / "a.txt", "hello hello hello");
    write_file(work_ / "d" / "sub" / "b.txt", "world");
  }

  Bytes pack(const std::vector<std::string>& extra = {}, const std::string& input = "") {
    std::vector<std::string> args = {"-i", "d", "-o", "p.pack"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.input = input;
    const Result r = run(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_bytes(work_ / "p.pack");
  }

  // Where a file's data begin, by the header as the tests read it.
  static std::size_t data_of(const Bytes& image, const std::string& name) {
    const Packfile p = read_header(image);
    EXPECT_TRUE(p.ok);
    const Record* r = p.file(name);
    EXPECT_NE(r, nullptr) << name;
    return r == nullptr ? 0 : r->offset;
  }

  Result unpack(const Bytes& image, const std::string& input = "") {
    write_file(work_ / "p.pack", image);
    RunOptions options;
    options.input = input;
    return run({"-i", "p.pack", "-o", "out"}, options);
  }
  Result test(const Bytes& image) {
    write_file(work_ / "p.pack", image);
    return run({"-t", "-i", "p.pack"});
  }
};

TEST_F(Integrity, ADamagedFileIsNamedAndLeftOutAndTheOthersAreExtracted) {
  Bytes image = pack({"-a", "CRYPT"});  // every byte of cipher data decodes: only the checksum sees
  image[data_of(image, "a.txt")] ^= 0x01;

  const Result r = unpack(image);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(error_frame("Checksum mismatch: a.txt")), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "out" / "a.txt"));
  EXPECT_EQ(read_file(work_ / "out" / "sub" / "b.txt"), "world");

  const Result t = test(image);
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find("\na.txt: Checksum mismatch\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\nsub/b.txt: OK\n"), std::string::npos) << t.out;
  EXPECT_TRUE(t.out.ends_with("\n1 files verified, 1 damaged, 0 without checksum\n")) << t.out;
}

TEST_F(Integrity, TestModeAsksNothingWritesNothingAndReadsAReadOnlyPackfile) {
  const Bytes image = pack({"-l"}, "abc\nabc\n");  // the whole packfile locked
  ASSERT_EQ(::chmod((work_ / "p.pack").c_str(), 0444), 0);
  const Snapshot before = snapshot(work_);

  const Result t = run({"-t", "-i", "p.pack"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, kBanner) << "no prompt, no progress line";
  std::vector<std::string> lines;
  const Packfile header = read_header(image);
  for (const Record* f : header.files()) {
    lines.push_back((f->name == "b.txt" ? "sub/" : "") + f->name + ": OK");
  }
  EXPECT_EQ(t.out, "\n" + lines[0] + "\n" + lines[1] + "\n2 files verified, 0 damaged, 0 without checksum\n");
  EXPECT_EQ(snapshot(work_), before);
  EXPECT_EQ(read_bytes(work_ / "p.pack"), image);

  // Whatever action follows -t on the line, the run tests, and writes nothing.
  const std::vector<std::vector<std::string>> after = {
      {"-a", "DECODE_LZSS"}, {"-a", "DECODE_HUFFMAN", "-o", "out"}, {"-x"}, {"-v"}, {"-a", "ENCODE_LZW"}};
  for (const auto& words : after) {
    std::vector<std::string> args = {"-i", "p.pack", "-t"};
    args.insert(args.end(), words.begin(), words.end());
    SCOPED_TRACE(args.back());
    RunOptions options;
    options.input = "abc\nabc\n";
    const Result r = run(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t.out);
    EXPECT_EQ(snapshot(work_), before);
    EXPECT_EQ(read_bytes(work_ / "p.pack"), image);
  }

  // Not a packfile: the same frames as a reading run, and a directory cannot be opened.
  EXPECT_EQ(run({"-t", "-i", "d"}).status, 1);
  EXPECT_EQ(run({"-t", "-i", "missing"}).err,
            kBanner + error_frame("Can't find file: missing (No such file or directory)"));
}

// A name that holds a line break cannot forge a line of -t's report: in a pipe it is escaped
// as the full listing escapes it.
TEST_F(Integrity, TestLinesEscapeNamesAsTheFullListingDoes) {
  write_file(work_ / "n" / "n\nfake.txt: OK", "x");
  write_file(work_ / "n" / "back\\slash\nfake.txt: Checksum mismatch", "y");
  ASSERT_EQ(run({"-i", "n", "-o", "p.pack"}).status, 0);
  const Result t = run({"-t", "-i", "p.pack"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out,
            "\nback\\\\slash\\nfake.txt: Checksum mismatch: OK\nn\\nfake.txt: OK: OK\n2 files verified, 0 damaged, 0 "
            "without checksum\n");
  const Result f = run({"-f", "-i", "p.pack"});
  EXPECT_NE(f.out.find(" back\\\\slash\\nfake.txt: Checksum mismatch\n"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find(" n\\nfake.txt: OK\n"), std::string::npos) << f.out;
}

TEST_F(Integrity, APackfileWithoutTrailerReadsAsBefore) {
  const Bytes image = pack();
  const Result whole = unpack(image);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(read_header(image).header_end));
  ASSERT_LT(cut.size(), image.size());

  const Result r = unpack(cut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, whole.err);
  EXPECT_EQ(r.out, "\n");
  expect_same_trees(work_ / "d", work_ / "out");

  const Result t = test(cut);
  EXPECT_EQ(t.status, 0);
  EXPECT_NE(t.out.find("\na.txt: decoded, no checksum\n"), std::string::npos) << t.out;
  EXPECT_TRUE(t.out.ends_with("\n0 files verified, 0 damaged, 2 without checksum\n")) << t.out;
}

TEST_F(Integrity, ADamagedHeaderIsReportedFirstAndEachFileIsStillChecked) {
  Bytes image = pack({"-a", "CRYPT"});
  const std::string name = "a.txt";
  const auto at = std::search(image.begin() + read_header(image).header_offset, image.end(), name.begin(), name.end());
  ASSERT_NE(at, image.end());
  *at = 'c';                                   // the header now names c.txt: same length, other bytes
  image[data_of(image, "b.txt") + 1] ^= 0x80;  // and the data of b.txt are damaged too

  const Result r = unpack(image);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(kBanner + error_frame("Checksum mismatch: the header of p.pack"))) << r.err;
  EXPECT_NE(r.err.find(error_frame("Checksum mismatch: sub/b.txt")), std::string::npos) << r.err;
  EXPECT_EQ(read_file(work_ / "out" / "c.txt"), "hello hello hello") << "its content matches its own checksum";
  EXPECT_FALSE(fs::exists(work_ / "out" / "sub" / "b.txt"));

  // -t's own report names the damaged header too: its names and places are vouched for by
  // nothing, so no file is plain "OK" and the count says so.
  const Result t = test(image);
  EXPECT_EQ(t.status, 1);
  EXPECT_TRUE(t.err.starts_with(kBanner + error_frame("Checksum mismatch: the header of p.pack"))) << t.err;
  EXPECT_NE(t.out.find("\nc.txt: content OK, the header is damaged\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\nsub/b.txt: Checksum mismatch\n"), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find(": OK"), std::string::npos) << t.out;
  EXPECT_TRUE(t.out.ends_with("\n1 files verified by content, 1 damaged, 0 without checksum; the header is damaged\n"))
      << t.out;

  // Names swapped by the damage: every content still matches, the header does not.
  Bytes swapped = pack({"-a", "CRYPT"});
  const std::size_t header = read_header(swapped).header_offset;
  const std::string a = "a.txt", b = "b.txt";
  const auto at_a = std::search(swapped.begin() + header, swapped.end(), a.begin(), a.end());
  const auto at_b = std::search(swapped.begin() + header, swapped.end(), b.begin(), b.end());
  ASSERT_NE(at_a, swapped.end());
  ASSERT_NE(at_b, swapped.end());
  std::swap(*at_a, *at_b);
  const Result s = test(swapped);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out,
            "\nsub/a.txt: content OK, the header is damaged\nb.txt: content OK, the header is damaged"
            "\n2 files verified by content, 0 damaged, 0 without checksum; the header is damaged\n");
}

TEST_F(Integrity, AHeaderWrittenBackWithoutTheTrailerIsReadUncheckedAndSaysSo) {
  Bytes image = pack();
  // What a program that does not know the trailer does when it locks the root in a header
  // rewrite: the header, two bytes longer, is written in place over the trailer's start.
  const std::size_t end = read_header(image).header_end;
  ASSERT_EQ(image[end - 1], 0x00);
  image[end - 1] = 0x80;
  image[end] = 0x0B;
  image[end + 1] = 0xC6;  // the hash of "abc"

  const Result r = unpack(image, "abc\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nNot verified: p.pack: its header does not end where its checksums begin"), std::string::npos)
      << r.err;
  expect_same_trees(work_ / "d", work_ / "out");

  const Result t = test(image);
  EXPECT_EQ(t.status, 1);
  EXPECT_TRUE(t.out.ends_with("\n0 files verified, 0 damaged, 2 without checksum; the header is not verified\n"))
      << t.out;
}

TEST_F(Integrity, ATailOneByteOffTheMagicIsNotVerifiedThoughEverythingElseReads) {
  // One byte of the magic, or the trailer's version, damaged; then a byte of a file's data too:
  // neither may pass unnoticed.
  const Bytes packed = pack({"-a", "CRYPT"});
  for (const std::size_t from_end : {1u, 4u, 8u}) {
    SCOPED_TRACE("byte " + std::to_string(from_end) + " from the end");
    Bytes image = packed;
    image[image.size() - from_end] ^= 0x01;
    image[data_of(image, "a.txt")] ^= 0x01;

    const Result r = unpack(image);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nNot verified: p.pack: the tail of its checksums is damaged, or of another version\n"),
              std::string::npos)
        << r.err;
    const Result t = test(image);
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(t.out.ends_with("\n0 files verified, 0 damaged, 2 without checksum; the header is not verified\n"))
        << t.out;
  }
}

}  // namespace
}  // namespace vorc::e2e
