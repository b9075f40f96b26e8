// The tests' own reader of packfile headers (tests/support/header_reader.h) against the
// program's: on the documented example, on what the format allows (trailing bytes, unknown tags,
// deep nesting) and on each form it refuses, both readers must agree on whether the header
// reads and where it ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec_data.h"
#include "header_reader.h"
#include "packfile/header.h"
#include "packfile_writer.h"

namespace vorc {
namespace {

using test_support::PackfileWriter;
using Bytes = std::vector<std::uint8_t>;

// The program's verdict on image: ok, and where the header ended.
std::pair<bool, std::size_t> program_reads(const Bytes& image) {
  // The image is const and the stream reads and writes, so it gets a copy; the tests' reader is
  // then given the same untouched bytes.
  Bytes copy = image;
  STREAM_RW packfile(copy);
  HUFF_DIR root("root");
  const PackfileCheck check = read_packfile(packfile, root);
  return {check.status == PackfileStatus::ok, check.header_end};
}

// Each dir() opens a directory inside the one before it, so nested(3) is d/d/d, and as many end()
// calls close them from the innermost out.
Bytes nested(int levels) {
  PackfileWriter w;
  for (int i = 0; i < levels; ++i) w.dir("d");
  for (int i = 0; i < levels; ++i) w.end();
  return w.bytes();
}

TEST(TestHeaderReader, ReadsTheDocumentedExample) {
  const Bytes image = testdata::from_hex(
      "48 55 46 02 00 00 00 0E 00 68 65 6C 6C 6F 46 61 2E 74 78 74 00 00 00 00 05 00 00 00 08 00 00 00 07 02 "
      "44 64 00 00 2A 2A 00");
  const test_support::Packfile p = test_support::read_header(image);
  ASSERT_TRUE(p.ok);
  // A prologue of 8 bytes and 6 bytes of data, from 8 to 13, put the header at 14.
  EXPECT_EQ(p.header_offset, 14u);
  // The record of a.txt takes 20 bytes (14 to 33), d with its end mark 5 (34 to 38) and the root's
  // stat 2 (39 and 40), so the header ends at 41.
  EXPECT_EQ(p.header_end, 41u);
  ASSERT_EQ(p.root.children.size(), 2u);
  const test_support::Record& a = p.root.children[0];
  EXPECT_EQ(a.tag, 'F');
  EXPECT_EQ(a.name, "a.txt");
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.offset, 8u);
  // The packed field is one more than the number of bytes stored: 7 for the 6 bytes of data.
  EXPECT_EQ(a.packed, 7u);
  EXPECT_EQ(a.flags, 2);
  EXPECT_EQ(p.root.children[1].tag, 'D');
  EXPECT_EQ(p.root.children[1].name, "d");
  // The addresses are compared because file() must point into the parsed tree, not at a copy.
  EXPECT_EQ(p.file("a.txt"), &a);
}

TEST(TestHeaderReader, AgreesWithTheProgram) {
  PackfileWriter valid;
  // A directory and the root carry a hash here, so the truncations below also cut through records
  // that have one.
  valid.lzss_file("a.txt", "hello").dir("d", 0x80, 0x1234).lzss_file("b", "bb").end().root(0x80, 3014);
  const Bytes valid_bytes = valid.bytes();
  Bytes trailing = valid_bytes;
  // The first of these bytes is a file's tag, so a reader that ran on past the root's stat would
  // start another record and miss the program's end.
  trailing.insert(trailing.end(), {'F', 'j', 'u', 'n', 'k', 0, 0xFF});
  const struct {
    const char* what;
    Bytes image;
  } cases[] = {
      {"valid", valid_bytes},
      {"bytes after the root's stat", trailing},
      {"an unknown tag ends the root's list",
       PackfileWriter().lzss_file("a", "a").raw({'X', 'z', 'z', 0}).stat(0).bytes_as_written()},
      {"an unknown tag ends a directory's list", PackfileWriter().dir("d").raw({'Q', 0}).lzss_file("a", "a").bytes()},
      {"an unknown tag without a name's end", PackfileWriter().raw({'X', 'a', 'b'}).bytes_as_written()},
      {"1024 levels", nested(1024)},
      {"1025 levels", nested(1025)},
      {"a name of 63 bytes", PackfileWriter().lzss_file(std::string(63, 'n'), "x").bytes()},
      {"a name of 64 bytes", PackfileWriter().lzss_file(std::string(64, 'n'), "x").bytes()},
      {"header offset 7", PackfileWriter().set_header_offset(7).bytes()},
      {"header offset at the end", PackfileWriter().set_header_offset(10).bytes()},
      {"packed size 0", PackfileWriter().record("a", 5, 8, 0, 2).bytes()},
      {"data in the prologue", PackfileWriter().record("a", 0, 4, 1, 2).bytes()},
      {"data past the header offset", PackfileWriter().record("a", 5, 8, 7, 2).bytes()},
      {"overlapping data",
       [] {
         PackfileWriter w;
         w.file("a", 8, Bytes(6, 0));
         // A packed size of 4 stands for 3 bytes, 10 to 12, which fall inside the six bytes of a.
         w.record("b", 8, 10, 4, 2);
         return w.bytes();
       }()},
      {"empty files share an offset", PackfileWriter().record("a", 0, 8, 1, 2).record("b", 0, 8, 1, 2).bytes()},
      {"wrong magic", Bytes{'H', 'U', 'X', 2, 0, 0, 0, 8, '*', 0}},
      {"version 3", Bytes{'H', 'U', 'F', 3, 0, 0, 0, 8, '*', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [ok, end] = program_reads(c.image);
    const test_support::Packfile p = test_support::read_header(c.image);
    EXPECT_EQ(p.ok, ok);
    // The ends are compared only when both readers accept; a split verdict has already failed the
    // check above.
    if (ok && p.ok) {
      EXPECT_EQ(p.header_end, end);
    }
  }
  // Every truncation of the valid packfile, as the program sees it too.
  for (std::size_t n = 0; n < valid_bytes.size(); ++n) {
    // The cuts run from an empty image to one byte short of the whole, which the first case
    // covers. Only agreement is asked for, not refusal.
    const Bytes cut(valid_bytes.begin(), valid_bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(test_support::read_header(cut).ok, program_reads(cut).first) << "cut at " << n;
  }
}

TEST(TestHeaderReader, ReadsLocksAndLeavesOutUnknownTags) {
  PackfileWriter w;
  // No end() closes d here. The raw tag Q does it, so b belongs to d while c falls to the root.
  w.lzss_file("a.txt", "hello").dir("d", 0x80, 0x1234).lzss_file("b", "bb").raw({'Q', 0}).lzss_file("c", "c");
  const test_support::Packfile p = test_support::read_header(w.root(0x80, 3014).bytes());
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.root.flags, 0x80);
  EXPECT_EQ(p.root.hash, 3014);
  ASSERT_EQ(p.root.children.size(), 3u);
  EXPECT_EQ(p.root.children[1].hash, 0x1234);
  ASSERT_EQ(p.root.children[1].children.size(), 1u) << "the unknown tag ended d's list";
  EXPECT_EQ(p.root.children[2].name, "c");
  // These are a.txt, b and c, gathered from every level. The root also has three children, but
  // there d stands in place of b.
  EXPECT_EQ(p.files().size(), 3u);
}

// One line per record, for comparing two readings.
std::string describe(const test_support::Record& r, const std::string& indent = "") {
  // A missing hash prints as "-", so it cannot pass for a hash of 0.
  std::string text = indent + r.tag + " " + r.name + " " + std::to_string(r.size) + " " + std::to_string(r.offset) +
                     " " + std::to_string(r.packed) + " " + std::to_string(r.flags) + " " +
                     (r.hash ? std::to_string(*r.hash) : "-") + "\n";
  // Each level indents by two more spaces, so a record that moved to another directory changes the
  // text even if its fields are the same.
  for (const auto& c : r.children) text += describe(c, indent + "  ");
  return text;
}

TEST(TestHeaderReader, ReadsAPackfileWithATrailerAsWithout) {
  // The trailer follows the root's stat; a reader of the documented format stops before it.
  PackfileWriter w;
  // The end() after b puts e beside d, not in it. The loop below relies on the root's children
  // being a.txt, d and e, in that order.
  w.lzss_file("a.txt", "hello").dir("d", 0x80, 0x1234).lzss_file("b", "bb").end().lzss_file("e", "");
  const Bytes without = w.root(0x80, 3014).bytes();
  Bytes copy = without;
  STREAM_RW packfile(copy);
  HUFF_DIR root("root");
  const PackfileCheck check = read_packfile(packfile, root);
  ASSERT_EQ(check.status, PackfileStatus::ok);
  std::uint64_t sum = 1;
  for (HUFF_ENTRY* e :
       {root.children[0].get(), root.children[1]->as_dir()->children[0].get(), root.children[2].get()}) {
    // The files get 1, 2 and 3, values the plain header has no field for, so only the trailer can
    // carry them.
    e->as_file()->checksum = sum++;
  }
  // Only the prologue and the data are copied; the header is written anew behind them, at the same
  // offset as before.
  Bytes with(without.begin(), without.begin() + check.header_offset);
  {
    // The inner block ends the stream's life before the bytes are compared, so nothing depends on
    // output it might still hold.
    STREAM_WRITE out(with);
    // The result is the offset where the whole packfile ends: the old size, 8 bytes for each of
    // the three files and 20 more.
    EXPECT_EQ(write_header_and_trailer(root, check.header_offset, out), without.size() + 3 * 8 + 20);
  }
  ASSERT_EQ(Bytes(with.begin(), with.begin() + static_cast<std::ptrdiff_t>(without.size())), without);

  const test_support::Packfile a = test_support::read_header(without);
  const test_support::Packfile b = test_support::read_header(with);
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.header_offset, a.header_offset);
  // The plain image stops at its root's stat, so its size is where the header must end even with
  // 44 bytes behind it.
  EXPECT_EQ(b.header_end, without.size());
  EXPECT_EQ(describe(b.root), describe(a.root));
}

}  // namespace
}  // namespace vorc
