// The trailer of checksums: its bytes, the checksum fed in pieces, the streams that feed it as
// bytes pass, and what the header reader makes of a trailer that fits its header, of one left
// behind by a rewrite that did not keep it, and of a header that no longer matches it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec_data.h"
#include "packfile/header.h"
#include "packfile/trailer.h"
#include "streams/checksum.h"

namespace vorc {
namespace {

using testdata::from_hex;
using testdata::to_hex;
using Bytes = std::vector<std::uint8_t>;

// The bytes carry no terminating zero, so text("hello") is 5 bytes long, the size that example()
// records for a.txt.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- the checksum ---------------------------------------------------------------------

TEST(Xxh3, IsXxh3Of64Bits) {
  // The published value of XXH3-64 for no input, and of "hello".
  EXPECT_EQ(Checksum().value(), 0x2D06800538D394C2u);
  // Hashing an empty span must agree with a Checksum that was never fed: value() needs no add()
  // before it.
  EXPECT_EQ(Checksum::of({}), 0x2D06800538D394C2u);
  EXPECT_EQ(Checksum::of(text("hello")), 0x9555E8555C62DCFDu);
}

// Checks that the checksum depends on the bytes and not on how they are cut. Of the sizes tried,
// 240 divides 300000 evenly (1250 pieces), while the other sizes above 1 leave a short last piece:
// 7 leaves 1 byte and 4096 leaves 992.
TEST(Xxh3, PiecesOfAnySizeGiveTheWhole) {
  const Bytes data = testdata::make_data(testdata::Kind::kText, 300000, 5);
  for (const std::size_t piece : {1u, 7u, 240u, 4096u, 65537u}) {
    Checksum sum;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // The minimum clips the last piece, since a subspan reaching past the end of the data would
      // be undefined.
      sum.add(std::span<const std::uint8_t>(data).subspan(at, std::min(piece, data.size() - at)));
    }
    EXPECT_EQ(sum.value(), Checksum::of(data)) << "pieces of " << piece;
  }
}

// ---- streams that feed it -------------------------------------------------------------

class FileOf {
 public:
  // Makes a real file holding content, for the readers that work on a descriptor. A failed write
  // is reported with EXPECT, because a fatal ASSERT cannot be used in a constructor, so the test
  // goes on after it. The write leaves the descriptor's own offset at the end of the content.
  explicit FileOf(const Bytes& content) {
    // A TMPDIR that is set but empty counts as unset. Otherwise the path would start at the root
    // directory.
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorc-trailer-XXXXXX";
    // mkstemp overwrites the six X's in place, so it needs the writable buffer of path_, which
    // afterwards holds the real name for the destructor to unlink.
    fd_ = ::mkstemp(path_.data());
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~FileOf() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Makes three passes over one file: 1000 bytes, then all of it in blocks, then all of it byte by
// byte. The sum must come out as if the 200000 bytes had passed once, so bytes below the furthest
// point already read are not added again.
TEST(StreamChecksum, AReaderAddsEveryByteOnceThoughItRewinds) {
  // As the Huffman encoder does: count the bytes, rewind, code them.
  const Bytes data = testdata::make_data(testdata::Kind::kText, 200000, 9);
  const FileOf file(data);
  Checksum sum;
  STREAM_READ in(file.fd(), 0, data.size(), /*probe_past_end=*/true);
  // Attached before the first read, so that no byte passes without being added.
  in.add_to(sum);
  Bytes first(1000);
  ASSERT_EQ(in.read(first.data(), first.size()), first.size());
  in.rewind();
  // An empty block marks the end of the input, so the loop needs no count of its own.
  while (!in.next_block(4096).empty()) {
  }
  in.rewind();
  while (in.get() >= 0) {
  }
  EXPECT_EQ(sum.value(), Checksum::of(data));
}

// Rewinds after a first reading of varying length, sometimes with the file rewritten in between,
// and checks that a difference is reported only where both readings covered the changed byte.
TEST(StreamChecksum, BytesReadAgainAreComparedWithTheFirstReading) {
  const Bytes data = testdata::make_data(testdata::Kind::kText, 200000, 9);
  Bytes other = data;
  // The one differing byte is at 150000. A first reading of all 200000 bytes has seen it, so the
  // second reading disagrees; a first reading of 100000 has not, so there is nothing to disagree
  // with and changed stays false.
  other[150000] ^= 0x01;
  struct Case {
    const char* what;
    std::size_t first;  // bytes read before the rewind
    bool rewrite;       // the file rewritten in place (same size) meanwhile
    bool changed;
  };
  const Case cases[] = {
      {"read twice, unchanged", data.size(), false, false},
      {"rewritten between the readings", data.size(), true, true},
      {"rewritten past what the first reading took", 100000, true, false},
      {"a short first reading, unchanged", 1000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileOf file(data);
    Checksum sum;
    STREAM_READ in(file.fd(), 0, data.size(), /*probe_past_end=*/true);
    in.add_to(sum);
    Bytes first(c.first);
    ASSERT_EQ(in.read(first.data(), first.size()), first.size());
    if (c.rewrite) {
      // Rewrites through the same descriptor at offset 0 and at the same length, so only the
      // content can differ and the checks for a file that shrank or grew must stay false.
      ASSERT_EQ(::pwrite(file.fd(), other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    }
    in.rewind();
    // Reads to the end, so that everything the first reading took has been read again before
    // changed_on_reread() is asked.
    while (!in.next_block(4096).empty()) {
    }
    EXPECT_EQ(in.changed_on_reread(), c.changed);
    EXPECT_FALSE(in.ended_early());
    EXPECT_FALSE(in.extends_past_end());
  }
}

// No read takes place between add_to() and value(): a reader over memory adds its bytes without
// waiting for them to be consumed.
TEST(StreamChecksum, AMemoryReaderAddsItsBytes) {
  const Bytes data = text("abracadabra");
  Checksum sum;
  STREAM_READ in(data);
  in.add_to(sum);
  EXPECT_EQ(sum.value(), Checksum::of(data));
}

// Sends the same 150005 bytes (1 + 150000 + 4) through a writer into memory and through a sink.
// Both checksums must match the expected bytes, although only the first stream leaves anything to
// compare.
TEST(StreamChecksum, AWriterAddsWhatItWritesAndASinkKeepsNothing) {
  const Bytes big = testdata::make_data(testdata::Kind::kText, 150000, 3);
  Bytes expected;
  Bytes image;
  Checksum to_image, to_sink;
  {
    STREAM_WRITE out(image);
    STREAM_WRITE sink = STREAM_WRITE::sink();
    out.add_to(to_image);
    sink.add_to(to_sink);
    for (STREAM_WRITE* s : {&out, &sink}) {
      s->put('x');
      s->write(big);  // past the buffer: written around it
      // Integers are written with the high byte first, so this adds 01 02 03 04, the order in
      // which the expected bytes are built below.
      s->put_integer(0x01020304);
      EXPECT_TRUE(s->flush());
    }
  }
  expected.push_back('x');
  expected.insert(expected.end(), big.begin(), big.end());
  for (const std::uint8_t b : {1, 2, 3, 4}) expected.push_back(b);
  EXPECT_EQ(image, expected);
  EXPECT_EQ(to_image.value(), Checksum::of(expected));
  EXPECT_EQ(to_sink.value(), Checksum::of(expected));
}

// ---- the trailer's bytes --------------------------------------------------------------

TEST(TrailerBytes, ChecksumsThenTheTail) {
  Trailer t;
  t.files = {0x0102030405060708u, 0x1112131415161718u};
  t.header = 0xA1A2A3A4A5A6A7A8u;
  const Bytes bytes = trailer_bytes(t);
  EXPECT_EQ(to_hex(bytes),
            "01 02 03 04 05 06 07 08 "   // the first file's checksum
            "11 12 13 14 15 16 17 18 "   // the second's
            "A1 A2 A3 A4 A5 A6 A7 A8 "   // the header's
            "00 00 00 24 "               // the trailer's length: 36
            "48 55 46 2E 73 75 6D 01");  // "HUF.sum", version 1
  const auto back = parse_trailer(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files, t.files);
  EXPECT_EQ(back->header, t.header);
  // The length can be had from the last kTailSize bytes alone, without the checksums before them.
  EXPECT_EQ(tail_length(std::span<const std::uint8_t>(bytes).last(kTailSize)), 36u);
}

TEST(TrailerBytes, WhatIsNotATrailer) {
  // One file gives 8 + 8 + 4 + 8 = 28 bytes. The first two damaged variants are made from this
  // one.
  const Bytes good = trailer_bytes(Trailer{{7}, 9});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes wrong_magic = good;
  wrong_magic.back() = 0x02;
  Bytes longer = good;
  // Now 29 bytes, while the length field still says 28.
  longer.insert(longer.begin(), 0);  // the length no longer says where it begins
  // With the three zeros added below, the length field 0x1B is true to the 27 bytes and the magic
  // is right. Only the count can refuse it: 27 - 20 leaves 7 bytes, which is no whole number of
  // checksums.
  Bytes odd = from_hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 1B 48 55 46 2E 73 75 6D 01");
  odd.insert(odd.begin(), 3, 0);  // 27 bytes: not 8 per file + 20
  // The too short row also states its own length truly, 12, but even a trailer for no files needs
  // 20 bytes, because the header's checksum is present regardless.
  const std::vector<Case> cases = {
      {"too short", from_hex("00 00 00 0C 48 55 46 2E 73 75 6D 01")},
      {"another magic", wrong_magic},
      {"a length not its own", longer},
      {"a length between files", odd},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_trailer(c.bytes)) << c.what;
}

TEST(TrailerBytes, ATailOneByteOffTheMagicIsKnownAsOne) {
  const Bytes good = trailer_bytes(Trailer{{7}, 9});
  // The span returned points into the vector passed in, so callers must pass one that outlives it,
  // not a temporary.
  const auto tail_of = [](const Bytes& b) { return std::span<const std::uint8_t>(b).last(kTailSize); };
  EXPECT_FALSE(tail_one_byte_off(tail_of(good)));
  // Walks the eight bytes of the magic, here 20 to 27. None of the three flips is zero, so each
  // copy differs from the magic in exactly one byte: such a tail yields no length, yet is
  // recognised as nearly one.
  for (std::size_t at = good.size() - 8; at < good.size(); ++at) {
    for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes damaged = good;
      damaged[at] ^= flip;
      EXPECT_FALSE(tail_length(tail_of(damaged))) << at;
      EXPECT_TRUE(tail_one_byte_off(tail_of(damaged))) << at << " ^ " << int{flip};
    }
  }
  // The ends of headers without a trailer: unlocked, locked, after an unknown tag's name.
  for (const char* end : {"48 55 46 2E 73 75 2A 00", "48 55 46 2E 2A 80 0B C6", "48 55 46 2E 73 75 00 00"}) {
    // Four bytes in front of the eight make the buffer long enough for tail_of(). The first and
    // third endings agree with the magic in six bytes and differ in two, so a tolerance of two
    // bytes would mistake a plain header for a damaged tail.
    Bytes file = from_hex("00 00 00 14");
    const Bytes last = from_hex(end);
    file.insert(file.end(), last.begin(), last.end());
    EXPECT_FALSE(tail_one_byte_off(tail_of(file))) << end;
  }
}

// ---- the header reader and the trailer ------------------------------------------------

HUFF_FILE& add_file(HUFF_DIR& dir, const std::string& name, std::uint32_t size, std::uint32_t offset,
                    std::uint32_t packed_size, std::uint64_t checksum) {
  auto file = std::make_unique<HUFF_FILE>(name);
  file->size = size;
  file->offset = offset;
  file->packed_size = packed_size;
  file->flags = 2;
  file->checksum = checksum;
  // The directory now owns the entry. The cast only restores the type known from the line that
  // made it, and the reference lets a caller alter the record afterwards, as by resetting its
  // checksum.
  return static_cast<HUFF_FILE&>(dir.add_entry(std::move(file)));
}

// The example of docs/format.md: a.txt ("hello", LZSS) and an empty directory d, with or
// without the trailer.
Bytes example(bool with_checksums) {
  HUFF_DIR root("root");
  add_file(root, "a.txt", 5, 8, 7, Checksum::of(text("hello")));
  root.add_entry(std::make_unique<HUFF_DIR>("d"));
  // a.txt was added first, so it is child 0. Taking away its checksum is enough to keep the
  // trailer from being written.
  if (!with_checksums) root.children[0]->as_file()->checksum.reset();
  Bytes image;
  {
    STREAM_WRITE out(image);
    write_prologue(out);
    // These six bytes follow the 8-byte prologue and fill offsets 8 to 13, which is why the header
    // is placed at 14.
    out.write(from_hex("00 68 65 6C 6C 6F"));
    // The return value is where the packfile ends: the header takes bytes 14 to 40, and the
    // trailer for one file adds 8 + 8 + 4 + 8 = 28.
    EXPECT_EQ(write_header_and_trailer(root, 14, out), with_checksums ? 41u + 28u : 41u);
  }
  return image;
}

// Takes the image by value, so the stream works on a copy and the caller's bytes can be used
// again.
PackfileCheck read_image(Bytes image, HUFF_DIR& root) {
  STREAM_RW rw(image);
  return read_packfile(rw, root);
}

TEST(HeaderAndTrailer, TheExampleGainsATrailerAndKeepsEveryByteBeforeIt) {
  const Bytes plain = example(false);
  const Bytes with = example(true);
  ASSERT_EQ(with.size(), plain.size() + 28);
  EXPECT_EQ(Bytes(with.begin(), with.begin() + 41), plain);
  EXPECT_EQ(to_hex(Bytes(with.begin() + 41, with.end())),
            "95 55 E8 55 5C 62 DC FD "   // XXH3-64 of "hello"
            "A7 4F 49 6F DA 5A D0 81 "   // XXH3-64 of bytes 0-7 and 14-40
            "00 00 00 1C "               // the trailer's length: 28
            "48 55 46 2E 73 75 6D 01");  // the magic
  // The header's checksum covers the prologue and the header but skips bytes 8 to 13, the packed
  // data. The content of the file is covered by its own checksum, taken over the unpacked bytes.
  Bytes covered(with.begin(), with.begin() + 8);
  covered.insert(covered.end(), with.begin() + 14, with.begin() + 41);
  EXPECT_EQ(parse_trailer(Bytes(with.begin() + 41, with.end()))->header, Checksum::of(covered));
}

TEST(HeaderAndTrailer, AFittingTrailerGivesEachFileItsChecksum) {
  HUFF_DIR root("root");
  const PackfileCheck check = read_image(example(true), root);
  ASSERT_EQ(check.status, PackfileStatus::ok) << check.problem;
  EXPECT_EQ(check.integrity, Integrity::verified);
  // The header ends where the trailer begins, not at the end of the 69-byte image.
  EXPECT_EQ(check.header_end, 41u);
  // The left side is optional: an absent checksum compares unequal, so this also proves that one
  // was set.
  EXPECT_EQ(root.children[0]->as_file()->checksum, Checksum::of(text("hello")));
}

TEST(HeaderAndTrailer, WhatTheReaderMakesOfEachTrailer) {
  struct Case {
    const char* what;
    Bytes image;
    PackfileStatus status;
    // Compared only in rows whose status is ok; in the damaged rows it merely fills the place.
    Integrity integrity;
    bool checksums;  // the file records carry theirs
  };
  const Bytes with = example(true);
  Bytes name_changed = with;
  // Byte 14 opens the record and byte 15 is the first letter of its name. The length is unchanged,
  // so the trailer still begins where the header ends and the files still pair with their
  // checksums; only the header's checksum disagrees.
  name_changed[15] = 'b';  // "b.txt": the header ends where it did, but differs
  Bytes root_locked_by_rewrite = example(false);
  root_locked_by_rewrite.back() = 0x80;  // a rewrite that did not keep the trailer: 2 bytes longer
  root_locked_by_rewrite.insert(root_locked_by_rewrite.end(), {0x0B, 0xC6});
  {
    const Bytes old_trailer(with.begin() + 41, with.end());
    // Drops the 2 trailer bytes that the longer header overwrote, so the image stays at 69 bytes.
    // The tail still places the trailer at 69 - 28 = 41, but the header now ends at 43.
    root_locked_by_rewrite.insert(root_locked_by_rewrite.end(), old_trailer.begin() + 2, old_trailer.end());
  }
  Bytes shorter_rewrite = with;  // d's record dropped in place: the old tail and trailer stay
  // These 22 bytes end the header at 36, while the tail still points to 41. The five bytes between
  // are left from the old header.
  const Bytes shorter_header = from_hex("46 61 2E 74 78 74 00 00 00 00 05 00 00 00 08 00 00 00 07 02 2A 00");
  std::copy(shorter_header.begin(), shorter_header.end(), shorter_rewrite.begin() + 14);
  Bytes bad_length = with;
  // The last byte of the length field goes from 0x1C to 0x1D, so the trailer would begin at 40,
  // one byte inside the header.
  bad_length[with.size() - 9] = 0x1D;
  // The trailer of a packfile without files after the header of one with a file.
  Bytes unpaired = example(false);
  // Gathered before any trailer is appended, because the range runs to the end of the image. The
  // copy below must be taken that early for the same reason.
  Bytes covered(unpaired.begin(), unpaired.begin() + 8);
  covered.insert(covered.end(), unpaired.begin() + 14, unpaired.end());
  Bytes unpaired_but_matching = unpaired;
  // A trailer for no files is 20 bytes and starts right at 41, so its position fits, but it has no
  // checksum for a.txt. The two images differ only in whether the header's checksum matches, and
  // both must be refused.
  for (const std::uint8_t b : trailer_bytes(Trailer{{}, 1})) unpaired.push_back(b);
  for (const std::uint8_t b : trailer_bytes(Trailer{{}, Checksum::of(covered)})) unpaired_but_matching.push_back(b);

  Bytes other_version = with;
  other_version.back() = 0x02;
  Bytes magic_off = with;
  magic_off[with.size() - 8] = 'h';
  Bytes magic_two_off = magic_off;  // too far from the magic to be taken for a tail
  // Two bytes of the magic now differ, one at each end, so the reader sees no trailer, whereas one
  // wrong byte is reported as a damaged tail.
  magic_two_off.back() = 0x02;

  const std::vector<Case> cases = {
      {"no trailer", example(false), PackfileStatus::ok, Integrity::none, false},
      {"a trailer of another version", other_version, PackfileStatus::ok, Integrity::tail_damaged, false},
      {"a magic one byte off", magic_off, PackfileStatus::ok, Integrity::tail_damaged, false},
      {"a magic two bytes off", magic_two_off, PackfileStatus::ok, Integrity::none, false},
      {"a trailer that fits", with, PackfileStatus::ok, Integrity::verified, true},
      {"a header changed in place", name_changed, PackfileStatus::ok, Integrity::header_damaged, true},
      {"a longer header written over the trailer's start", root_locked_by_rewrite, PackfileStatus::ok,
       Integrity::unverified, false},
      {"a shorter header written in place", shorter_rewrite, PackfileStatus::ok, Integrity::unverified, false},
      {"a tail whose length is damaged", bad_length, PackfileStatus::ok, Integrity::unverified, false},
      {"a changed header that does not pair with the checksums", unpaired, PackfileStatus::damaged, Integrity::none,
       false},
      {"a header that does not pair with the checksums", unpaired_but_matching, PackfileStatus::damaged,
       Integrity::none, false},
  };
  for (const Case& c : cases) {
    HUFF_DIR root("root");
    const PackfileCheck check = read_image(c.image, root);
    EXPECT_EQ(check.status, c.status) << c.what << ": " << check.problem;
    if (check.status != PackfileStatus::ok) {
      // A refused packfile must leave the directory empty, so there is no child 0 for the checks
      // below.
      EXPECT_TRUE(root.children.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(check.integrity, c.integrity) << c.what;
    EXPECT_EQ(root.children[0]->as_file()->checksum.has_value(), c.checksums) << c.what;
  }
}

TEST(HeaderAndTrailer, ATrailerIsWrittenOnlyWhenEveryFileHasAChecksum) {
  HUFF_DIR root("root");
  add_file(root, "a", 0, 8, 1, 5);
  // One file without a checksum is enough to leave out the whole trailer, even though the other
  // has one.
  add_file(root, "b", 0, 8, 1, 6).checksum.reset();
  Bytes image;
  {
    STREAM_WRITE out(image);
    write_prologue(out);
    // 8 bytes of prologue, two 16-byte records and 2 closing bytes make 42. A record is 1 + 2 for
    // the name "a" and its zero + 3 * 4 + 1.
    EXPECT_EQ(write_header_and_trailer(root, 8, out), 8u + 16u + 16u + 2u);
  }
  HUFF_DIR back("root");
  EXPECT_EQ(read_image(image, back).integrity, Integrity::none);
  // The last four bytes hold the header's offset, 8, which was given to write_header_and_trailer()
  // and not to write_prologue().
  EXPECT_EQ(to_hex(Bytes(image.begin(), image.begin() + 8)), "48 55 46 02 00 00 00 08");
}

}  // namespace
}  // namespace vorc
