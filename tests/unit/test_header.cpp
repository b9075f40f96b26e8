// The packfile header: golden bytes from the writer, the reader's round trip, and every
// damaged form the reader must refuse (each built byte by byte and named after its fault).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec_data.h"
#include "header_images.h"
#include "packfile/header.h"

namespace vorc {
namespace {

using testdata::add_dir;
using testdata::add_file;
using testdata::from_hex;
using testdata::to_hex;
using testdata::write_packfile;
using Bytes = std::vector<std::uint8_t>;

// A readable form of a tree for comparisons: one line per node.
void describe(const HUFF_ENTRY& node, const std::string& indent, std::string& text) {
  text += indent + (node.as_dir() ? "D " : "F ") + node.name + " flags=" + std::to_string(node.flags);
  // The hash is compared only for locked nodes, since an unlocked record has no hash bytes and
  // whatever the field holds there doesn't survive a round trip.
  if (node.locked()) text += " hash=" + std::to_string(node.password_hash);
  if (const HUFF_FILE* f = node.as_file()) {
    text += " size=" + std::to_string(f->size) + " offset=" + std::to_string(f->offset) +
            " packed=" + std::to_string(f->packed_size);
  }
  text += "\n";
  if (const HUFF_DIR* d = node.as_dir()) {
    for (const auto& child : d->children) describe(*child, indent + "  ", text);
  }
}
std::string describe(const HUFF_DIR& root) {
  std::string text;
  describe(root, "", text);
  return text;
}

// The image is taken by value, so the stream works on this call's own copy: callers can pass
// temporaries, and a test that compares its image afterwards still has the bytes it started with.
PackfileCheck read_image(Bytes image, HUFF_DIR& root) {
  STREAM_RW rw(image);
  return read_packfile(rw, root);
}

// ---- the writer -----------------------------------------------------------------------

TEST(HeaderWriter, EmptyDirectoryIsTenBytes) {
  // Eight bytes of prologue and two of header: with no data the header offset is 8, and the root
  // needs just its closing '*' and its flags byte. The root's name is not written.
  const HUFF_DIR root("root");
  EXPECT_EQ(to_hex(write_packfile(root)), "48 55 46 02 00 00 00 08 2A 00");
}

TEST(HeaderWriter, LockedRootCarriesItsHashHighByteFirst) {
  HUFF_DIR root("root");
  root.flags = kLocked;
  // 3014 is 0x0BC6, so the two bytes after the flags must be 0B C6; a low-byte-first writer would
  // give C6 0B.
  root.password_hash = 3014;  // the hash of "abc"
  EXPECT_EQ(to_hex(write_packfile(root)), "48 55 46 02 00 00 00 08 2A 80 0B C6");
}

TEST(HeaderWriter, FileAndEmptyDirectoryExample) {
  HUFF_DIR root("root");
  // Packed size 7 goes with six stored bytes: the count is one higher than the bytes in the data
  // area. The data therefore fills offsets 8 to 13 and the header starts at 14.
  add_file(root, "a.txt", 5, 8, 7);
  add_dir(root, "d");
  const Bytes image = write_packfile(root, from_hex("00 68 65 6C 6C 6F"));
  EXPECT_EQ(to_hex(image),
            "48 55 46 02 00 00 00 0E "                 // "HUF", version, header offset 14
            "00 68 65 6C 6C 6F "                       // packed data of a.txt
            "46 61 2E 74 78 74 00 "                    // 'F' "a.txt"
            "00 00 00 05 00 00 00 08 00 00 00 07 02 "  // size, offset, packed size, flags
            "44 64 00 00 2A "                          // 'D' "d", flags, end of d
            "2A 00");                                  // end of the root, root flags
  // The sum is 8 bytes of prologue, 6 of data, 20 for the file record, 5 for the directory with
  // its end, and 2 for the root.
  EXPECT_EQ(image.size(), 41u);
}

TEST(HeaderWriter, LockedRecordsAreFollowedByTheirHash) {
  HUFF_DIR root("root");
  // The files differ just in the top bit, 0x83 against 0x03, so the hash must depend on that bit
  // and not on the low ones. The directory's 0xC0 has it too.
  HUFF_FILE& locked = add_file(root, "x", 1, 8, 1, 0x83);
  locked.password_hash = 0x1234;
  add_file(root, "y", 1, 8, 1, 0x03);
  HUFF_DIR& dir = add_dir(root, "s", 0xC0);
  dir.password_hash = 0xBEEF;
  // The hash is written as its low 16 bits.
  root.flags = kLocked;
  // 0x1FFFF doesn't fit in two bytes; the field must come out as FF FF, without a third byte and
  // without touching the flags before it.
  root.password_hash = 0x1FFFF;
  EXPECT_EQ(to_hex(write_packfile(root)),
            "48 55 46 02 00 00 00 08 "
            "46 78 00 00 00 00 01 00 00 00 08 00 00 00 01 83 12 34 "  // locked, cipher: hash follows
            "46 79 00 00 00 00 01 00 00 00 08 00 00 00 01 03 "        // not locked: next tag directly
            "44 73 00 C0 BE EF 2A "
            "2A 80 FF FF");
}

// ---- the reader -----------------------------------------------------------------------

TEST(HeaderReader, ReadsTheExampleBack) {
  HUFF_DIR root("root");
  const PackfileCheck check = read_image(from_hex("48 55 46 02 00 00 00 0E 00 68 65 6C 6C 6F "
                                                  "46 61 2E 74 78 74 00 00 00 00 05 00 00 00 08 00 00 00 07 02 "
                                                  "44 64 00 00 2A 2A 00"),
                                         root);
  ASSERT_EQ(check.status, PackfileStatus::ok) << check.problem;
  EXPECT_EQ(check.header_offset, 14u);
  // The end of the header is the position just after the root's flags, here the full 41 bytes of
  // the image.
  EXPECT_EQ(check.header_end, 41u);
  EXPECT_EQ(describe(root),
            "D root flags=0\n"
            "  F a.txt flags=2 size=5 offset=8 packed=7\n"
            "  D d flags=0\n");
}

TEST(HeaderReader, RoundTripOfADeepMixedTree) {
  HUFF_DIR root("root");
  root.flags = kLocked;
  root.password_hash = 3014;
  const std::string long_name(63, 'n');  // the longest name that reads back
  // The offsets follow the packed size rule: 3 at offset 8 takes bytes 8 and 9, 2 at offset 10
  // takes byte 10, and the empty file at 11 takes none. The last file fills byte 12, which makes
  // five data bytes and a header offset of 13.
  add_file(root, long_name, 3, 8, 3);
  HUFF_DIR& a = add_dir(root, "a");
  HUFF_DIR& b = add_dir(a, "b", 0x80);
  b.password_hash = 7;
  HUFF_FILE& locked = add_file(b, "c.txt", 2, 10, 2, 0xC3);
  // Hashes in this tree must stay within 16 bits. A larger value would be cut by the writer and
  // the two descriptions would then differ.
  locked.password_hash = 65534;
  add_file(b, "empty", 0, 11, 1, 0x02);  // no data: its offset is the next file's
  add_file(a, "after", 1, 11, 2, 0x04);
  add_dir(root, ".hidden");
  add_file(root, "back\\slash", 1, 12, 2, 0x01);
  const Bytes image = write_packfile(root, Bytes(5, 0xAA));

  HUFF_DIR back("root");
  const PackfileCheck check = read_image(image, back);
  ASSERT_EQ(check.status, PackfileStatus::ok) << check.problem;
  EXPECT_EQ(check.header_offset, 13u);
  EXPECT_EQ(check.header_end, image.size());
  EXPECT_EQ(describe(back), describe(root));
  // Writing the tree that was read must give the same bytes again, which also covers anything the
  // description leaves out.
  EXPECT_EQ(write_packfile(back, Bytes(5, 0xAA)), image);
}

// The tail starts like a file record named "zz". Reading has to stop at the root's flags, at byte
// 10, or that tail would be parsed as an entry cut short.
TEST(HeaderReader, BytesAfterTheRootStatAreAllowed) {
  // A header rewritten shorter leaves the old tail behind it.
  Bytes image = from_hex("48 55 46 02 00 00 00 08 2A 00 46 7A 7A 00 FF FF");
  HUFF_DIR root("root");
  const PackfileCheck check = read_image(image, root);
  EXPECT_EQ(check.status, PackfileStatus::ok) << check.problem;
  EXPECT_EQ(check.header_end, 10u);
  EXPECT_TRUE(root.children.empty());
}

TEST(HeaderReader, AnUnknownTagEndsItsListAfterItsName) {
  // In d's list: 'X' "zz" ends it; the root's list goes on with y.
  HUFF_DIR root("root");
  // The unknown record's name is consumed up to its zero byte, so the next byte read is the tag of
  // y. No separate '*' for d follows: the unknown tag has closed d, and the one '*' closes the
  // root.
  const PackfileCheck check = read_image(from_hex("48 55 46 02 00 00 00 08 "
                                                  "44 64 00 00 58 7A 7A 00 "
                                                  "46 79 00 00 00 00 00 00 00 00 08 00 00 00 01 02 "
                                                  "2A 00"),
                                         root);
  ASSERT_EQ(check.status, PackfileStatus::ok) << check.problem;
  EXPECT_EQ(describe(root),
            "D root flags=0\n"
            "  D d flags=0\n"
            "  F y flags=2 size=0 offset=8 packed=1\n");
}

TEST(HeaderReader, NestingUpToTheLimitIsRead) {
  HUFF_DIR root("root");
  HUFF_DIR* dir = &root;
  // Builds a chain of kMaxDepth directories below the root, each inside the one before. The
  // damaged cases build one level more, so together they fix the limit from both sides.
  for (int i = 0; i < kMaxDepth; ++i) dir = &add_dir(*dir, "d");
  const Bytes image = write_packfile(root);
  HUFF_DIR back("root");
  EXPECT_EQ(read_image(image, back).status, PackfileStatus::ok);
}

// ---- damaged packfiles ----------------------------------------------------------------

// Assembles a packfile by hand: the prologue with any header offset, data and header bytes.
struct HostilePackfile {
  std::uint32_t header_offset = 0;  // 0: just after the data
  Bytes data;
  Bytes header;
  Bytes image() const {
    Bytes b = {'H', 'U', 'F', 2};
    // Because 0 selects the computed offset, a real offset of 0 can't be asked for here; the case
    // that needs it patches the finished image.
    const std::uint32_t off = header_offset != 0 ? header_offset : static_cast<std::uint32_t>(8 + data.size());
    // The offset goes out high byte first: 14 becomes 00 00 00 0E. The shift must be signed, as
    // the loop ends when it drops below zero.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(off >> shift));
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), header.begin(), header.end());
    return b;
  }
};

// Builds an unlocked file's record in stored order: tag, name, zero byte, three big-endian
// numbers, flags. No hash is ever added, so a caller passing locked flags would have to append its
// two bytes itself.
Bytes file_record(const std::string& name, std::uint32_t size, std::uint32_t offset, std::uint32_t packed,
                  std::uint8_t flags = 2) {
  Bytes b = {'F'};
  for (const char c : name) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(0);
  for (const std::uint32_t v : {size, offset, packed}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  b.push_back(flags);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

struct DamagedCase {
  const char* fault;
  Bytes image;
  PackfileStatus status;
};

std::vector<DamagedCase> damaged_cases() {
  const Bytes end = {'*', 0};
  const Bytes data(6, 0x55);
  std::vector<DamagedCase> cases = {
      {"empty file", {}, PackfileStatus::invalid_magic},
      {"wrong magic", from_hex("48 55 47 02 00 00 00 08 2A 00"), PackfileStatus::invalid_magic},
      {"magic cut short", from_hex("48 55"), PackfileStatus::invalid_magic},
      {"version 3", from_hex("48 55 46 03 00 00 00 08 2A 00"), PackfileStatus::bad_version},
      {"version missing", from_hex("48 55 46"), PackfileStatus::bad_version},
      {"prologue cut short", from_hex("48 55 46 02 00 00"), PackfileStatus::damaged},
  };
  for (const std::uint32_t off : {0u, 4u, 7u}) {
    Bytes image = HostilePackfile{1, {}, end}.image();
    image[7] = static_cast<std::uint8_t>(off);
    cases.push_back({"header offset inside the prologue", image, PackfileStatus::damaged});
  }
  cases.push_back(
      {"header offset at the end of the file", HostilePackfile{10, {}, end}.image(), PackfileStatus::damaged});
  cases.push_back({"header offset past the end", HostilePackfile{1000, {}, end}.image(), PackfileStatus::damaged});
  cases.push_back({"no root stat", HostilePackfile{0, {}, {'*'}}.image(), PackfileStatus::damaged});
  cases.push_back({"no end of the root's list", HostilePackfile{0, data, file_record("a", 5, 8, 7)}.image(),
                   PackfileStatus::damaged});
  cases.push_back(
      {"record cut inside its size", HostilePackfile{0, data, {'F', 'a', 0, 0, 0}}.image(), PackfileStatus::damaged});
  cases.push_back(
      {"name without its zero byte", HostilePackfile{0, {}, {'F', 'a', 'b'}}.image(), PackfileStatus::damaged});
  cases.push_back({"locked record without its hash", HostilePackfile{0, {}, {'D', 'd', 0, 0x80, 0x01}}.image(),
                   PackfileStatus::damaged});
  cases.push_back(
      {"locked root without its hash", HostilePackfile{0, {}, {'*', 0x80, 0x0B}}.image(), PackfileStatus::damaged});
  cases.push_back({"directory without the end of its list",
                   HostilePackfile{0, {}, {'D', 'd', 0, 0, 'D', 'e', 0, 0, '*'}}.image(), PackfileStatus::damaged});
  Bytes long_name(64, 'n');
  long_name.insert(long_name.begin(), 'D');
  long_name.push_back(0);
  cases.push_back({"name of 64 bytes", HostilePackfile{0, {}, cat({long_name, {0, '*', '*', 0}})}.image(),
                   PackfileStatus::damaged});
  cases.push_back({"packed size 0", HostilePackfile{0, data, cat({file_record("a", 5, 8, 0), end})}.image(),
                   PackfileStatus::damaged});
  cases.push_back({"data inside the prologue", HostilePackfile{0, data, cat({file_record("a", 5, 7, 2), end})}.image(),
                   PackfileStatus::damaged});
  cases.push_back({"data at offset 0", HostilePackfile{0, data, cat({file_record("a", 5, 0, 2), end})}.image(),
                   PackfileStatus::damaged});
  cases.push_back({"data running into the header",
                   HostilePackfile{0, data, cat({file_record("a", 5, 8, 8), end})}.image(), PackfileStatus::damaged});
  cases.push_back({"data beyond the file",
                   HostilePackfile{0, data, cat({file_record("a", 5, 8, 0xFFFFFFFF), end})}.image(),
                   PackfileStatus::damaged});
  cases.push_back({"empty entry after the header offset",
                   HostilePackfile{0, data, cat({file_record("a", 0, 15, 1), end})}.image(), PackfileStatus::damaged});
  cases.push_back({"offset near 4 GiB",
                   HostilePackfile{0, data, cat({file_record("a", 1, 0xFFFFFFFF, 2), end})}.image(),
                   PackfileStatus::damaged});
  cases.push_back({"overlapping records",
                   HostilePackfile{0, data, cat({file_record("a", 5, 8, 5), file_record("b", 5, 11, 4), end})}.image(),
                   PackfileStatus::damaged});
  // The very same data may be shared only by records of one size and code.
  cases.push_back({"one extent for two sizes",
                   HostilePackfile{0, data, cat({file_record("a", 5, 8, 4), file_record("b", 6, 8, 4), end})}.image(),
                   PackfileStatus::damaged});
  cases.push_back(
      {"one extent for two codes",
       HostilePackfile{0, data, cat({file_record("a", 5, 8, 4), file_record("b", 5, 8, 4, 1), end})}.image(),
       PackfileStatus::damaged});
  cases.push_back(
      {"a partial overlap beside shared data",
       HostilePackfile{0, data,
                       cat({file_record("a", 5, 8, 4), file_record("b", 5, 8, 4), file_record("c", 2, 9, 3), end})}
           .image(),
       PackfileStatus::damaged});
  cases.push_back(
      {"overlap across directories",
       HostilePackfile{0, data,
                       cat({{'D', 'd', 0, 0}, file_record("a", 5, 10, 3), {'*'}, file_record("b", 5, 8, 4), end})}
           .image(),
       PackfileStatus::damaged});
  // Nesting one level deeper than the limit.
  Bytes deep;
  for (int i = 0; i <= kMaxDepth; ++i) deep.insert(deep.end(), {'D', 'd', 0, 0});
  deep.insert(deep.end(), static_cast<std::size_t>(kMaxDepth) + 2, '*');
  deep.push_back(0);
  cases.push_back({"nesting deeper than the limit", HostilePackfile{0, {}, deep}.image(), PackfileStatus::damaged});
  // Nesting that never closes, far deeper than the limit.
  Bytes endless;
  for (int i = 0; i < 100000; ++i) endless.insert(endless.end(), {'D', 0, 0});
  cases.push_back({"a hundred thousand levels", HostilePackfile{0, {}, endless}.image(), PackfileStatus::damaged});
  return cases;
}

TEST(HeaderReader, RefusesEachDamagedForm) {
  for (const DamagedCase& c : damaged_cases()) {
    SCOPED_TRACE(c.fault);
    HUFF_DIR root("root");
    const PackfileCheck check = read_image(c.image, root);
    EXPECT_EQ(check.status, c.status) << "problem: " << check.problem;
    if (c.status == PackfileStatus::damaged) {
      EXPECT_FALSE(check.problem.empty());
      // A reverse search starting at position 0 can match only there, so this tests that the text
      // begins with the prefix.
      EXPECT_EQ(packfile_problem_text(check).rfind("Damaged packfile: ", 0), 0u) << packfile_problem_text(check);
    }
    // Some faults, such as overlaps, involve records that are well formed one by one, so entries
    // may already have been parsed when the refusal comes. None of them may reach the caller's
    // tree.
    EXPECT_TRUE(root.children.empty()) << "a refused packfile leaves the tree empty";
    EXPECT_EQ(root.flags, 0);
  }
}

TEST(HeaderReader, FrameTextsOfTheWholeFileFaults) {
  PackfileCheck check;
  check.status = PackfileStatus::invalid_magic;
  EXPECT_EQ(packfile_problem_text(check), "Invalid File!");
  check.status = PackfileStatus::bad_version;
  EXPECT_EQ(packfile_problem_text(check), "Bad Version!");
}

TEST(HeaderReader, EveryTruncationOfAValidPackfileIsRefused) {
  HUFF_DIR root("root");
  add_file(root, "a.txt", 5, 8, 7);
  HUFF_DIR& d = add_dir(root, "d", 0x80);
  d.password_hash = 99;
  // The locked file has no data, so its offset equals the header offset, 14. Its hash and d's give
  // the cuts below more places to fall inside a field.
  add_file(d, "z", 0, 14, 1, 0x83);
  const Bytes image = write_packfile(root, from_hex("00 68 65 6C 6C 6F"));
  // The lengths run from zero to one byte short of the whole. The status changes along the way,
  // from bad magic to bad version to damaged, so the test asks just that it is not ok.
  for (std::size_t n = 0; n < image.size(); ++n) {
    SCOPED_TRACE(n);
    HUFF_DIR back("root");
    EXPECT_NE(read_image(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n)), back).status,
              PackfileStatus::ok);
    EXPECT_TRUE(back.children.empty());
  }
  // The full image must be accepted, otherwise the refusals above would prove nothing about the
  // cutting.
  HUFF_DIR whole("root");
  EXPECT_EQ(read_image(image, whole).status, PackfileStatus::ok);
}

TEST(HeaderReader, NamesTheEntriesAProblemConcerns) {
  const Bytes data(6, 0x55);
  HUFF_DIR root("root");
  const PackfileCheck check = read_image(
      HostilePackfile{0, data, cat({{'D', 's', 'u', 'b', 0, 0}, file_record("f", 5, 8, 0), {'*', '*', 0}})}.image(),
      root);
  ASSERT_EQ(check.status, PackfileStatus::damaged);
  EXPECT_NE(check.problem.find("sub/f"), std::string::npos) << check.problem;
}

// Records that name the very same data (identical contents stored once) are read, with a
// record a destruction left (code 0) beside them.
TEST(HeaderReader, IdenticalExtentsOfOneSizeAndCodeAreShared) {
  HUFF_DIR root("root");
  const PackfileCheck check = read_image(
      HostilePackfile{
          0, Bytes(3, 1),
          cat({file_record("a", 5, 8, 4), file_record("b", 5, 8, 4), file_record("[destroyed]", 5, 8, 4, 0), {'*', 0}})}
          .image(),
      root);
  EXPECT_EQ(check.status, PackfileStatus::ok) << check.problem;
  EXPECT_EQ(root.children.size(), 3u);
}

TEST(HeaderReader, EmptyEntriesShareAnOffsetWithoutOverlapping) {
  // Two empty files and a full one all at offset 8, as a packing run writes them.
  HUFF_DIR root("root");
  // Stored bytes run from the offset for packed size minus one: e1 and e2 take none, a takes 8 to
  // 10, and e3 sits at 11, which is also the header offset. An overlap check that gave empty
  // entries a length would refuse this.
  const PackfileCheck check = read_image(HostilePackfile{0, Bytes(3, 1),
                                                         cat({file_record("e1", 0, 8, 1),
                                                              file_record("e2", 0, 8, 1),
                                                              file_record("a", 3, 8, 4),
                                                              file_record("e3", 0, 11, 1),
                                                              {'*', 0}})}
                                             .image(),
                                         root);
  EXPECT_EQ(check.status, PackfileStatus::ok) << check.problem;
  EXPECT_EQ(root.children.size(), 4u);
}

}  // namespace
}  // namespace vorc
