// The extension section: golden bytes of a small section, a round trip of every kind through a
// whole packfile image and the header reader, every single-byte change of a section found, a
// header rewritten by a program that knows only the format leaving the other entries' records
// in force, and the records and sections a reader refuses (each named after its fault).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec_data.h"
#include "codecs/algorithms.h"
#include "header_images.h"
#include "header_reader.h"
#include "packfile/extension.h"
#include "packfile/header.h"
#include "streams/checksum.h"

namespace vorc {
namespace {

using testdata::add_dir;
using testdata::add_file;
using testdata::from_hex;
using testdata::to_hex;
using testdata::write_packfile;
using Bytes = std::vector<std::uint8_t>;

// Reads an image as a reading run does: the header, then the section.
struct ImageRead {
  HUFF_DIR root{"root"};
  ExtensionRead extension;
};
std::unique_ptr<ImageRead> read_image(Bytes& image) {
  auto read = std::make_unique<ImageRead>();
  STREAM_RW rw(image);
  const PackfileCheck check = read_packfile(rw, read->root);
  EXPECT_EQ(check.status, PackfileStatus::ok) << check.problem;
  read->extension = read_extension(rw, read->root, check.header_offset);
  return read;
}

// What a read extension says, by the path of each node ("" for the root).
void by_path(const HUFF_DIR& dir, const std::string& prefix, std::map<std::string, EntryExtension>& out) {
  for (const auto& child : dir.children) {
    const std::string path = prefix + child->name;
    if (const EntryExtension* e = records_of(*child)) out[path] = *e;
    if (const HUFF_DIR* sub = child->as_dir()) by_path(*sub, path + "/", out);
  }
}
std::map<std::string, EntryExtension> by_path(const HUFF_DIR& root) {
  std::map<std::string, EntryExtension> out;
  if (const EntryExtension* e = records_of(root)) out[""] = *e;
  by_path(root, "", out);
  return out;
}

Metadata meta(std::uint16_t mode, std::int64_t seconds, std::uint32_t ns = 0) { return {mode, seconds, ns, {}}; }
Metadata owned(Metadata m, Owner owner) {
  m.owner = std::move(owner);
  return m;
}

// ---- golden bytes -----------------------------------------------------------------------

// The example of docs/format.md: a.txt ("hello", LZSS) and the empty directory d, each with its
// mode and time, and the root's; the header and the trailer follow the section.
TEST(ExtensionSection, GoldenBytesOfTheFormatExample) {
  HUFF_DIR root("root");
  HUFF_FILE& a = add_file(root, "a.txt", 5, 8, 7);
  a.checksum = 0x9555E8555C62DCFDu;  // XXH3-64 of "hello"
  HUFF_DIR& d = add_dir(root, "d");
  Extension ext;
  root.records = EntryExtension{.metadata = meta(0755, 1767225600)};
  a.records = EntryExtension{.metadata = meta(0644, 1767225600, 123456789)};
  d.records = EntryExtension{.metadata = meta(0750, 1767225600)};
  const Bytes section = extension_bytes(root, ext);
  // The binds, recomputed from their definition: the place of the entry's directory, then the
  // bytes of its record in the header (the root's: its stat; d's: without its list); the place
  // of the root is 0.
  const auto binds = entry_binds(root);
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_EQ(binds[0].second, Checksum::of(from_hex("00 00 00 00 00 00 00 00 00")));
  EXPECT_EQ(binds[1].second, Checksum::of(from_hex("00 00 00 00 00 00 00 00 46 61 2E 74 78 74 00 "
                                                   "00 00 00 05 00 00 00 08 00 00 00 07 02")));
  EXPECT_EQ(binds[2].second, Checksum::of(from_hex("00 00 00 00 00 00 00 00 44 64 00 00")));
  Bytes image;
  {
    STREAM_WRITE out(image);
    write_prologue(out);
    out.write(from_hex("00 68 65 6C 6C 6F"));
    out.write(section);
    write_header_and_trailer(root, static_cast<std::uint32_t>(out.current_offset()), out);
    ASSERT_TRUE(out.flush());
  }
  EXPECT_EQ(to_hex(image),
            "48 55 46 02 00 00 00 7E "                                      // prologue, header at 126
            "00 68 65 6C 6C 6F "                                            // a.txt's data
            "48 55 46 2E 65 78 74 01 "                                      // head: "HUF.ext", version 1
            "4D 00 34 49 95 69 F0 39 18 57 00 00 00 0E "                    // 'M', flags 0, bind of the root, 14 bytes
            "01 ED 00 00 00 00 69 55 B9 00 00 00 00 00 "                    // mode 0755, 2026-01-01T00:00:00Z, 0 ns
            "4D 00 46 9C 16 C1 2A 27 B1 B4 00 00 00 0E "                    // 'M', bind of a.txt
            "01 A4 00 00 00 00 69 55 B9 00 07 5B CD 15 "                    // mode 0644, the same second, 123456789 ns
            "4D 00 99 C0 5D A4 FC F9 1C D5 00 00 00 0E "                    // 'M', bind of d
            "01 E8 00 00 00 00 69 55 B9 00 00 00 00 00 "                    // mode 0750
            "00 00 00 70 "                                                  // the section's length: 112
            "FA 8E A9 20 BB 2A EF 32 "                                      // XXH3-64 of the 96 bytes before it
            "48 55 46 2E 65 78 74 01 "                                      // tail: "HUF.ext", version 1
            "46 61 2E 74 78 74 00 00 00 00 05 00 00 00 08 00 00 00 07 02 "  // the header, as without
            "44 64 00 00 2A 2A 00 "                                         // the section
            "95 55 E8 55 5C 62 DC FD 97 AE 4A 1F 1A 08 38 3D "              // the trailer
            "00 00 00 1C 48 55 46 2E 73 75 6D 01");
  for (HUFF_ENTRY* node :
       {static_cast<HUFF_ENTRY*>(&root), static_cast<HUFF_ENTRY*>(&a), static_cast<HUFF_ENTRY*>(&d)}) {
    node->records = {};
  }
  EXPECT_TRUE(extension_bytes(root, Extension{}).empty()) << "nothing to keep: no section";
}

// ---- round trip -------------------------------------------------------------------------

// A tree with every kind: metadata on the root, a directory and files; a long name under its
// alias; a link; a sealed lock; a stored and a zstd entry; a dictionary; a record of a kind this
// program does not know.
struct Fixture {
  HUFF_DIR root{"root"};
  Bytes data = from_hex("00 68 65 6C 6C 6F  68 69  28 B5 2F FD");
  Extension ext;

  Fixture() {
    HUFF_FILE& a = add_file(root, "a.txt", 5, 8, 7);
    HUFF_DIR& d = add_dir(root, "d", 0x80);
    d.password_hash = 0x1234;
    HUFF_FILE& link = add_file(d, "l", 5, 14, 1, kExtensionCode);
    HUFF_FILE& stored = add_file(d, "s", 2, 14, 3, kExtensionCode);
    HUFF_FILE& longname = add_file(root, std::string(49, 'n') + "~0123abcd.txt", 0, 16, 1, 2);
    HUFF_FILE& z = add_file(root, "z", 100, 16, 5, kExtensionCode);
    HUFF_DIR& empty = add_dir(root, "e");
    HUFF_FILE& device = add_file(root, "null", 0, 16, 1, 3);
    device.records = EntryExtension{.special = Special{'c', 1, 3}};
    const Owner root_owner{0, 0, "root", "root"};
    root.records = EntryExtension{.metadata = owned(meta(0755, 1, 2), root_owner)};
    a.records = EntryExtension{.metadata = owned(meta(04755, -5, 999999999), {1000, 50, "alice", "staff"})};
    LockRecord lock{kKdfArgon2id13, {3, 262144}, {}, {}, kLockSelfDestructs};
    lock.salt.fill(0xA5);
    lock.check.fill(0x5A);
    d.records = EntryExtension{.metadata = owned(meta(0700, 1 << 30), root_owner), .lock = lock};
    link.records = EntryExtension{.metadata = owned(meta(0777, 7), {65534, 65534, "", ""}), .link_target = "../a.t"};
    stored.records = EntryExtension{.coding = Coding{CodingMethod::stored}};
    longname.records = EntryExtension{.full_name = std::string(200, 'n') + ".txt"};
    z.records = EntryExtension{.coding = Coding{CodingMethod::zstd, 7, 23}};
    empty.records =
        EntryExtension{.metadata = owned(meta(0750, 0), root_owner), .others = {{'Q', kRecordCritical, {1, 2, 3}}}};
    ext.dictionaries.push_back({7, Bytes(40, 0x37)});
    ext.others.push_back({'P', kRecordUnbound, {9}});
  }
};

TEST(ExtensionSection, EveryKindReadsBackThroughAWholePackfile) {
  Fixture f;
  const Bytes section = extension_bytes(f.root, f.ext);
  Bytes image = write_packfile(f.root, f.data, section);
  const auto read = read_image(image);
  ASSERT_EQ(read->extension.status, ExtensionStatus::ok) << read->extension.problem;
  EXPECT_EQ(read->extension.unbound, 0u);
  EXPECT_EQ(by_path(read->root), by_path(f.root));
  EXPECT_EQ(read->extension.extension.dictionaries, f.ext.dictionaries);
  EXPECT_EQ(read->extension.extension.others, f.ext.others);
  ASSERT_NE(read->extension.extension.dictionary(7), nullptr);
  EXPECT_EQ(read->extension.extension.dictionary(8), nullptr);
  // The record of a kind this program does not know is critical: its entry must not be extracted.
  const auto paths = by_path(read->root);
  EXPECT_TRUE(paths.at("e").unknown_critical());
  EXPECT_FALSE(paths.at("d").unknown_critical());
  // Written again from what was read, the section is the same bytes.
  EXPECT_EQ(extension_bytes(read->root, read->extension.extension), section);
}

// The owners are one table, the most common first; only an entry owned otherwise has a record.
TEST(ExtensionSection, OwnersAreOneTableAndARecordForEachExceptionOnly) {
  HUFF_DIR root("root");
  HUFF_FILE& a = add_file(root, "a", 5, 8, 7);
  HUFF_FILE& b = add_file(root, "b", 0, 14, 1);
  const Owner mine{1000, 1000, "me", "us"};
  root.records = EntryExtension{.metadata = owned(meta(0755, 0), {0, 0, "root", "root"})};
  a.records = EntryExtension{.metadata = owned(meta(0644, 0), mine)};
  b.records = EntryExtension{.metadata = owned(meta(0644, 0), mine)};
  const Bytes section = extension_bytes(root, Extension{});
  const std::string hex = to_hex(section);
  // 'U', unbound, bind 0, 36 bytes: two owners, "me"/"us" (two of three entries) first.
  EXPECT_NE(hex.find("55 02 00 00 00 00 00 00 00 00 00 00 00 24 00 00 00 02 "
                     "00 00 03 E8 00 00 03 E8 02 6D 65 02 75 73 "
                     "00 00 00 00 00 00 00 00 04 72 6F 6F 74 04 72 6F 6F 74"),
            std::string::npos)
      << hex;
  const auto binds = entry_binds(root);
  const SectionRead read = parse_section(section);
  ASSERT_EQ(read.status, ExtensionStatus::ok) << read.problem;
  int owner_records = 0;
  for (std::size_t at = hex.find("4F 00 "); at != std::string::npos; at = hex.find("4F 00 ", at + 1)) ++owner_records;
  EXPECT_EQ(owner_records, 1) << hex;  // the root's alone
  for (const auto& [bind, e] : read.records.entries) {
    ASSERT_TRUE(e.metadata && e.metadata->owner);
    const Owner expected = bind == binds[0].second ? Owner{0, 0, "root", "root"} : mine;
    EXPECT_EQ(*e.metadata->owner, expected);
  }
}

TEST(ExtensionSection, APackfileWithoutOneHasNone) {
  HUFF_DIR root("root");
  add_file(root, "a.txt", 5, 8, 7);
  Bytes image = write_packfile(root, from_hex("00 68 65 6C 6C 6F"), {});
  EXPECT_EQ(read_image(image)->extension.status, ExtensionStatus::none);
  // Bytes before the header that are no section (left by another program) are left alone.
  Bytes slack = write_packfile(root, from_hex("00 68 65 6C 6C 6F"), Bytes(40, 0x11));
  EXPECT_EQ(read_image(slack)->extension.status, ExtensionStatus::none);
}

TEST(ExtensionSection, TheDataEndCountsTheOffsetOfAFileWithoutData) {
  // Found by fuzzing: an empty file's offset may lie past every file's data, and the header
  // reader allows it up to the header offset; a section must not begin before it.
  HUFF_DIR root("root");
  EXPECT_EQ(data_end(root), 8u);
  add_file(root, "a", 5, 8, 7);
  EXPECT_EQ(data_end(root), 14u);
  add_file(add_dir(root, "d"), "e", 0, 40, 1);
  EXPECT_EQ(data_end(root), 40u);
}

TEST(ExtensionSection, BytesBeforeTheSectionAreLeftAlone) {
  // Data of files a rewrite dropped from the header stay before the section.
  Fixture f;
  Bytes data = f.data;
  data.insert(data.end(), 33, 0x44);
  Bytes image = write_packfile(f.root, data, extension_bytes(f.root, f.ext));
  EXPECT_EQ(read_image(image)->extension.status, ExtensionStatus::ok);
}

TEST(ExtensionSection, ReadersThatKnowOnlyTheFormatOrTheTrailerReadThePackfileAsBefore) {
  // With the trailer after the header: the section moves the header, nothing else.
  Fixture f;
  for (const auto& child : f.root.children) {
    if (HUFF_FILE* file = child->as_file()) file->checksum = 0x1111;
    if (HUFF_DIR* dir = child->as_dir()) {
      for (const auto& sub : dir->children) {
        if (HUFF_FILE* file = sub->as_file()) file->checksum = 0x2222;
      }
    }
  }
  const Bytes section = extension_bytes(f.root, f.ext);
  Bytes image;
  {
    STREAM_WRITE out(image);
    write_prologue(out);
    out.write(f.data);
    out.write(section);
    write_header_and_trailer(f.root, static_cast<std::uint32_t>(out.current_offset()), out);
    ASSERT_TRUE(out.flush());
  }
  // A reader of docs/format.md alone sees every record where it was, data and all.
  const test_support::Packfile plain = test_support::read_header(image);
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.header_offset, kPrologueSize + f.data.size() + section.size());
  ASSERT_NE(plain.file("a.txt"), nullptr);
  EXPECT_EQ(plain.file("a.txt")->offset, 8u);
  EXPECT_EQ(plain.file("a.txt")->flags, 2u);
  // A reader that knows the trailer but not the section verifies the header.
  HUFF_DIR root("root");
  STREAM_RW rw(image);
  const PackfileCheck check = read_packfile(rw, root);
  ASSERT_EQ(check.status, PackfileStatus::ok) << check.problem;
  EXPECT_EQ(check.integrity, Integrity::verified);
  EXPECT_EQ(read_extension(rw, root, check.header_offset).status, ExtensionStatus::ok);
}

// ---- damage -----------------------------------------------------------------------------

TEST(ExtensionSection, EverySingleByteChangeIsFound) {
  Fixture f;
  const Bytes section = extension_bytes(f.root, f.ext);
  const Bytes image = write_packfile(f.root, f.data, section);
  const std::size_t start = kPrologueSize + f.data.size();
  HUFF_DIR root("root");
  {
    Bytes copy = image;
    STREAM_RW rw(copy);
    ASSERT_EQ(read_packfile(rw, root).status, PackfileStatus::ok);
  }
  const auto header_offset = static_cast<std::uint32_t>(start + section.size());
  std::size_t missed = 0;
  for (std::size_t at = start; at < header_offset; ++at) {
    for (int value = 0; value < 256; ++value) {
      if (value == image[at]) continue;
      Bytes changed = image;
      changed[at] = static_cast<std::uint8_t>(value);
      STREAM_RW rw(changed);
      const ExtensionRead read = read_extension(rw, root, header_offset);
      if (read.status != ExtensionStatus::damaged) {
        ++missed;
        if (missed <= 5) {
          ADD_FAILURE() << "byte " << at - start << " set to " << value << " was not found";
        }
      }
      EXPECT_TRUE(read.status != ExtensionStatus::damaged || !read.problem.empty());
    }
  }
  EXPECT_EQ(missed, 0u);
}

// ---- binding ----------------------------------------------------------------------------

TEST(ExtensionBinding, ARewrittenEntryLosesItsRecordsAlone) {
  struct Case {
    const char* name;
    void (*rewrite)(HUFF_DIR& root);
    std::vector<std::string> gone;  // the paths whose records no longer apply
  };
  const Case cases[] = {
      {"a file destroyed (renamed, flags 0)",
       [](HUFF_DIR& root) {
         root.children[0]->name = "[destroyed]";
         root.children[0]->flags = 0;
       },
       {"a.txt"}},
      {"a directory's lock taken off", [](HUFF_DIR& root) { root.children[1]->flags = 0; }, {"d"}},
      {"the root locked",
       [](HUFF_DIR& root) {
         root.flags = kLocked;
         root.password_hash = 3014;
       },
       {""}},
      {"a denied directory written back without its entries",
       [](HUFF_DIR& root) { root.children[1]->as_dir()->children.clear(); },
       {"d/l", "d/s"}},
      {"an entry moved to another directory",
       [](HUFF_DIR& root) {
         auto moved = std::move(root.children[3]);  // z
         root.children.erase(root.children.begin() + 3);
         root.children[1]->as_dir()->add_entry(std::move(moved));
       },
       {"z"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    const Bytes section = extension_bytes(f.root, f.ext);
    std::map<std::string, EntryExtension> expected = by_path(f.root);
    for (const std::string& path : c.gone) expected.erase(path);
    c.rewrite(f.root);
    Bytes image = write_packfile(f.root, f.data, section);
    const auto read = read_image(image);
    ASSERT_EQ(read->extension.status, ExtensionStatus::ok) << c.name << ": " << read->extension.problem;
    EXPECT_EQ(by_path(read->root), expected) << c.name;
    EXPECT_EQ(read->extension.unbound, c.gone.size()) << c.name;
  }
}

TEST(ExtensionBinding, SiblingsWithTheSameRecordBytesBindNeither) {
  // Two empty directories "x" in one directory (a damaged header) share a bind; "x" elsewhere
  // does not, since the place of its directory differs.
  HUFF_DIR root("root");
  HUFF_DIR& x1 = add_dir(root, "x");
  HUFF_DIR& x2 = add_dir(root, "x");
  HUFF_DIR& y = add_dir(root, "y");
  HUFF_DIR& yx = add_dir(y, "x");
  const auto binds = entry_binds(root);
  EXPECT_EQ(binds[1].second, binds[2].second);
  EXPECT_NE(binds[1].second, binds[4].second);
  Extension ext;
  x1.records = EntryExtension{.metadata = meta(0700, 1)};
  yx.records = EntryExtension{.metadata = meta(0700, 2)};
  (void)x2;
  SectionRead section = parse_section(extension_bytes(root, ext));
  ASSERT_EQ(section.status, ExtensionStatus::ok);
  x1.records = {};
  yx.records = {};
  const ExtensionRead read = attach_section(root, std::move(section.records));
  ASSERT_EQ(read.status, ExtensionStatus::ok);
  EXPECT_EQ(records_of(x1), nullptr);
  EXPECT_EQ(records_of(x2), nullptr);
  ASSERT_NE(records_of(yx), nullptr);
  EXPECT_EQ(yx.records->metadata, meta(0700, 2));
}

// ---- refusals ---------------------------------------------------------------------------

// A section made of raw records, framed by the layout's own rules (head, length, checksum, tail).
struct Raw {
  std::uint8_t kind, flags;
  std::uint64_t bind;
  Bytes payload;
  std::uint32_t length = 0xFFFFFFFF;  // the payload's own unless given
};
Bytes frame(const std::vector<Raw>& records) {
  Bytes s(kExtensionMagic.begin(), kExtensionMagic.end());
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const Raw& r : records) {
    s.push_back(r.kind);
    s.push_back(r.flags);
    put(r.bind, 8);
    put(r.length == 0xFFFFFFFF ? r.payload.size() : r.length, 4);
    s.insert(s.end(), r.payload.begin(), r.payload.end());
  }
  put(s.size() + kSectionTailSize, 4);
  put(Checksum::of(s), 8);
  s.insert(s.end(), kExtensionMagic.begin(), kExtensionMagic.end());
  return s;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes lock_payload(std::uint8_t kdf, std::uint32_t ops, std::uint32_t kib, std::uint8_t flags = 0) {
  Bytes p{kdf,
          static_cast<std::uint8_t>(ops >> 24),
          static_cast<std::uint8_t>(ops >> 16),
          static_cast<std::uint8_t>(ops >> 8),
          static_cast<std::uint8_t>(ops),
          static_cast<std::uint8_t>(kib >> 24),
          static_cast<std::uint8_t>(kib >> 16),
          static_cast<std::uint8_t>(kib >> 8),
          static_cast<std::uint8_t>(kib)};
  p.resize(41, 0x33);
  p.push_back(flags);
  return p;
}

TEST(ExtensionSection, RecordsAReaderRefuses) {
  const Bytes m14 = from_hex("01 A4 00 00 00 00 00 00 00 01 00 00 00 00");
  struct Case {
    const char* name;
    std::vector<Raw> records;
    const char* problem;  // a part of the problem's text
  };
  const Case cases[] = {
      {"a record cut off by the tail", {{'M', 0, 1, m14, 100}}, "runs past"},
      {"a length of 4 GiB", {{'M', 0, 1, m14, 0xFFFFFFF0}}, "runs past"},
      {"a metadata record of 13 bytes", {{'M', 0, 1, Bytes(13, 0)}}, "13 bytes"},
      {"mode bits past 07777", {{'M', 0, 1, from_hex("81 A4 00 00 00 00 00 00 00 01 00 00 00 00")}}, "mode"},
      {"10^9 nanoseconds", {{'M', 0, 1, from_hex("01 A4 00 00 00 00 00 00 00 01 3B 9A CA 00")}}, "nanoseconds"},
      {"two metadata records for one entry", {{'M', 0, 1, m14}, {'M', 0, 1, m14}}, "two"},
      {"an unbound metadata record", {{'M', kRecordUnbound, 0, m14}}, "unbound"},
      {"an unbound record with a bind", {{'Z', kRecordUnbound, 5, Bytes(9, 1)}}, "bind"},
      {"a long name of 63 bytes", {{'N', 0, 1, text(std::string(63, 'x'))}}, "64 to 255"},
      {"a long name of 256 bytes", {{'N', 0, 1, text(std::string(256, 'x'))}}, "64 to 255"},
      {"a long name holding /", {{'N', 0, 1, text(std::string(70, 'x') + "/y")}}, "/"},
      {"an empty link target", {{'L', kRecordCritical, 1, {}}}, "1 to 4095"},
      {"a link target of 4096 bytes", {{'L', kRecordCritical, 1, text(std::string(4096, 'x'))}}, "1 to 4095"},
      {"a link target holding a zero byte", {{'L', kRecordCritical, 1, from_hex("61 00 62")}}, "zero"},
      {"a lock asking for 4 GiB", {{'K', kRecordCritical, 1, lock_payload(1, 3, 4u << 20)}}, "KiB"},
      {"a lock asking for 17 passes", {{'K', kRecordCritical, 1, lock_payload(1, 17, 65536)}}, "passes"},
      {"a lock asking for no pass", {{'K', kRecordCritical, 1, lock_payload(1, 0, 65536)}}, "passes"},
      {"a lock with unknown flags", {{'K', kRecordCritical, 1, lock_payload(1, 3, 65536, 2)}}, "flags"},
      {"a zstd window of 2^31", {{'C', kRecordCritical, 1, from_hex("02 00 00 00 00 1F")}}, "window"},
      {"a zstd window of 2^9", {{'C', kRecordCritical, 1, from_hex("02 00 00 00 00 09")}}, "window of 2^9 bytes"},
      {"a zstd coding of 5 bytes", {{'C', kRecordCritical, 1, from_hex("02 00 00 00 00")}}, "zstd coding record of 5"},
      {"a stored coding with more bytes", {{'C', kRecordCritical, 1, from_hex("01 00")}}, "stored"},
      {"a format coding without its code", {{'C', kRecordCritical, 1, from_hex("04")}}, "format"},
      {"a wide size of 7 bytes", {{'W', kRecordCritical, 1, Bytes(7, 1)}}, "wide size"},
      {"two wide sizes for one entry", {{'W', 1, 1, Bytes(8, 1)}, {'W', 1, 1, Bytes(8, 1)}}, "two wide size"},
      {"a wide extent of 15 bytes", {{'E', kRecordCritical, 1, Bytes(15, 1)}}, "wide extent record of 15"},
      {"a wide extent of no byte",
       {{'E', kRecordCritical, 1, from_hex("00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00")}},
       "wide extent of 0 bytes"},
      {"a wide extent past 2^64",
       {{'E', kRecordCritical, 1, from_hex("FF FF FF FF FF FF FF F0 00 00 00 00 00 00 00 20")}},
       "wide extent of 32 bytes"},
      {"a self-destruction with a payload", {{'A', 0, 1, Bytes(1, 1)}}, "self-destruction record of 1"},
      {"two self-destructions for one entry", {{'A', 0, 1, {}}, {'A', 0, 1, {}}}, "two self-destruction"},
      {"a dictionary of 1 MiB and one byte", {{'Z', kRecordUnbound, 0, Bytes((1u << 20) + 5, 1)}}, "dictionary"},
      {"a dictionary of id 0", {{'Z', kRecordUnbound, 0, Bytes(9, 0)}}, "id 0"},
      {"two dictionaries of one id",
       {{'Z', kRecordUnbound, 0, Bytes(9, 1)}, {'Z', kRecordUnbound, 0, Bytes(9, 1)}},
       "two"},
      {"a dictionary bound to an entry", {{'Z', 0, 1, Bytes(9, 1)}}, "bound"},
      {"a table of owners bound to an entry",
       {{'U', 0, 1, from_hex("00 00 00 01 00 00 00 00 00 00 00 00 00 00")}},
       "bound"},
      {"a table of no owner", {{'U', kRecordUnbound, 0, from_hex("00 00 00 00")}}, "0 owners"},
      {"a table claiming more owners than it holds",
       {{'U', kRecordUnbound, 0, from_hex("00 00 00 02 00 00 00 00 00 00 00 00 00 00")}},
       "2 owners"},
      {"a name running past the table",
       {{'U', kRecordUnbound, 0, from_hex("00 00 00 01 00 00 00 00 00 00 00 00 05 61 00 00 00")}},
       "name"},
      {"a name holding /",
       {{'U', kRecordUnbound, 0, from_hex("00 00 00 01 00 00 00 00 00 00 00 00 01 2F 00")}},
       "name"},
      {"bytes after the last owner",
       {{'U', kRecordUnbound, 0, from_hex("00 00 00 01 00 00 00 00 00 00 00 00 00 00 00")}},
       "after"},
      {"two tables of owners",
       {{'U', kRecordUnbound, 0, from_hex("00 00 00 01 00 00 00 00 00 00 00 00 00 00")},
        {'U', kRecordUnbound, 0, from_hex("00 00 00 01 00 00 00 00 00 00 00 00 00 00")}},
       "two tables"},
      {"an owner past the table",
       {{'U', kRecordUnbound, 0, from_hex("00 00 00 01 00 00 00 00 00 00 00 00 00 00")},
        {'M', 0, 1, m14},
        {'O', 0, 1, from_hex("00 00 00 01")}},
       "past"},
      {"an owner without a table", {{'M', 0, 1, m14}, {'O', 0, 1, from_hex("00 00 00 01")}}, "without a table"},
      {"an owner without metadata",
       {{'U', kRecordUnbound, 0, from_hex("00 00 00 01 00 00 00 00 00 00 00 00 00 00")},
        {'O', 0, 1, from_hex("00 00 00 01")}},
       "without metadata"},
      {"two owner records for one entry",
       {{'M', 0, 1, m14}, {'O', 0, 1, from_hex("00 00 00 01")}, {'O', 0, 1, from_hex("00 00 00 01")}},
       "two owner"},
      {"an owner record of 2 bytes", {{'O', 0, 1, from_hex("00 01")}}, "2 bytes"},
      {"a special file record of 8 bytes", {{'S', 0, 1, from_hex("70 00 00 00 00 00 00 00")}}, "8 bytes"},
      {"a FIFO with a device number", {{'S', 0, 1, from_hex("70 00 00 00 01 00 00 00 03")}}, "device number"},
      {"two special file records",
       {{'S', 0, 1, from_hex("70 00 00 00 00 00 00 00 00")}, {'S', 0, 1, from_hex("70 00 00 00 00 00 00 00 00")}},
       "two"},
      // the first problem in section order, whether or not its bind is kept
      {"two before a bad one", {{'L', 1, 1, text("t")}, {'L', 1, 1, text("t")}, {'M', 0, 2, Bytes(13, 0)}}, "two link"},
      {"a bad one before two", {{'L', 1, 1, text("t")}, {'M', 0, 2, Bytes(13, 0)}, {'L', 1, 1, text("t")}}, "13 bytes"},
  };
  // Records of binds not kept are checked as those kept are, though only counted.
  const std::vector<std::uint64_t> none, first = {1};
  for (const Case& c : cases) {
    const SectionRead read = parse_section(frame(c.records));
    EXPECT_EQ(read.status, ExtensionStatus::damaged) << c.name;
    EXPECT_NE(read.problem.find(c.problem), std::string::npos) << c.name << ": " << read.problem;
    for (const auto* kept : {&none, &first}) {
      const SectionRead partly = parse_section(frame(c.records), kept);
      EXPECT_EQ(partly.status, ExtensionStatus::damaged) << c.name;
      EXPECT_EQ(partly.problem, read.problem) << c.name << ", " << kept->size() << " kept";
    }
  }
}

TEST(ExtensionSection, OnlyTheRecordsOfTheBindsKeptAreKeptAndTheOthersCounted) {
  const Bytes m14 = from_hex("01 A4 00 00 00 00 00 00 00 01 00 00 00 00");
  const Bytes section = frame({{'M', 0, 7, m14},
                               {'X', 0, 7, {1}},
                               {'X', 0, 7, {2}},
                               {'M', 0, 2, m14},
                               {'N', 0, 2, text(std::string(70, 'n'))},
                               {'M', 0, 9, m14},
                               {'Z', kRecordUnbound, 0, Bytes(9, 1)}});
  const std::vector<std::uint64_t> kept = {2, 5};
  const SectionRead read = parse_section(section, &kept);
  ASSERT_EQ(read.status, ExtensionStatus::ok) << read.problem;
  ASSERT_EQ(read.records.entries.size(), 1u);
  EXPECT_EQ(read.records.entries[0].first, 2u);
  EXPECT_TRUE(read.records.entries[0].second.metadata && read.records.entries[0].second.full_name);
  EXPECT_EQ(read.records.binds_not_kept, 2u);  // 7 and 9
  EXPECT_EQ(read.records.dictionaries.size(), 1u);
  // Two records of one kind for a bind not kept: damaged all the same.
  const SectionRead twice = parse_section(frame({{'M', 0, 7, m14}, {'X', 0, 7, {1}}, {'M', 0, 7, m14}}), &kept);
  EXPECT_EQ(twice.status, ExtensionStatus::damaged);
  EXPECT_EQ(twice.problem, "two metadata records for one entry");
}

TEST(ExtensionSection, WhatAReaderDoesNotKnowItKeeps) {
  const Bytes m14 = from_hex("01 A4 00 00 00 00 00 00 00 01 00 00 00 00");
  const SectionRead read = parse_section(frame({
      {'X', kRecordCritical, 1, {1}},                        // a kind it does not know, critical
      {'Y', 0, 2, {}},                                       // one that is not
      {'M', 0x04, 3, m14},                                   // a known kind with a flag bit it does not know
      {'K', kRecordCritical, 4, lock_payload(9, 3, 65536)},  // a derivation it does not know
      {'C', kRecordCritical, 5, {9, 1, 2}},                  // a coding it does not know
      {'C', kRecordCritical, 6, {4, 5}},                     // a format codec of no code: 5
  }));
  ASSERT_EQ(read.status, ExtensionStatus::ok) << read.problem;
  ASSERT_EQ(read.records.entries.size(), 6u);
  const bool critical[] = {true, false, false, true, true, true};
  for (std::size_t i = 0; i < 6; ++i) {
    const EntryExtension& e = read.records.entries[i].second;
    EXPECT_EQ(e.others.size(), 1u) << i;
    EXPECT_FALSE(e.metadata || e.lock || e.coding) << i;
    EXPECT_EQ(e.unknown_critical(), critical[i]) << i;
  }
}

TEST(ExtensionSection, FramesAReaderRefuses) {
  HUFF_DIR root("root");
  add_file(root, "a", 5, 8, 7);
  const Bytes data = from_hex("00 68 65 6C 6C 6F");
  const Bytes good = frame({{'M', 0, 1, from_hex("01 A4 00 00 00 00 00 00 00 01 00 00 00 00")}});
  const auto with_tail_length = [&](std::uint32_t length) {
    Bytes s = good;
    const std::size_t at = s.size() - kSectionTailSize;
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return s;
  };
  Bytes version2 = good;
  version2.back() = 2;
  Bytes tail_alone(good.end() - kSectionTailSize, good.end());
  tail_alone[3] = kSectionTailSize;
  Bytes no_tail = good;
  no_tail.resize(no_tail.size() - kSectionTailSize);
  struct Case {
    const char* name;
    Bytes gap;
    ExtensionStatus status;
    const char* problem;
  };
  const Case cases[] = {
      {"a length of 4 GiB", with_tail_length(0xFFFFFFF0), ExtensionStatus::damaged, "claims"},
      {"a length past the gap", with_tail_length(static_cast<std::uint32_t>(good.size() + 1)), ExtensionStatus::damaged,
       "claims more"},
      {"a length shorter than the section", with_tail_length(30), ExtensionStatus::damaged, "magic"},
      {"a later version", version2, ExtensionStatus::damaged, "version 2"},
      {"a head without a tail", no_tail, ExtensionStatus::damaged, "end"},
      {"a tail alone", tail_alone, ExtensionStatus::damaged, "shorter"},
  };
  for (const Case& c : cases) {
    Bytes image = write_packfile(root, data, c.gap);
    const auto read = read_image(image);
    EXPECT_EQ(read->extension.status, c.status) << c.name;
    EXPECT_NE(read->extension.problem.find(c.problem), std::string::npos) << c.name << ": " << read->extension.problem;
  }
}

TEST(ExtensionBinding, RecordsThatDoNotFitTheirEntry) {
  HUFF_DIR root("root");
  HUFF_DIR& d = add_dir(root, "d");
  HUFF_FILE& lzss = add_file(root, "a", 5, 8, 7, 2);
  HUFF_FILE& ext_file = add_file(root, "b", 0, 14, 1, kExtensionCode);
  HUFF_FILE& ciphered = add_file(root, "c", 1, 14, 2, 3);
  // A link and a stored file have the cipher's code (their data decode as the format's), or as
  // an earlier release wrote them, code 5.
  for (HUFF_FILE* file : {&ciphered, &ext_file}) {
    for (const EntryExtension& e : {EntryExtension{.link_target = "x"}, EntryExtension{.coding = Coding{}}}) {
      Extension ext;
      file->records = e;
      SectionRead section = parse_section(extension_bytes(root, ext));
      file->records = {};
      EXPECT_EQ(attach_section(root, std::move(section.records)).status, ExtensionStatus::ok) << file->name;
      file->records = {};
    }
  }
  struct Case {
    const char* name;
    HUFF_ENTRY* node;
    EntryExtension e;
  };
  const Case cases[] = {
      {"a long name for the root", &root, {.full_name = std::string(70, 'x')}},
      {"a link for the root", &root, {.link_target = "x"}},
      {"a link for a directory", &d, {.link_target = "x"}},
      {"a coding for a directory", &d, {.coding = Coding{}}},
      {"a link for a file coded by LZSS", &lzss, {.link_target = "x"}},
      {"a coding for a file coded by LZSS", &lzss, {.coding = Coding{}}},
      {"a link with a coding", &ext_file, {.link_target = "x", .coding = Coding{}}},
      {"a special file for a directory", &d, {.special = Special{}}},
      {"a special file for the root", &root, {.special = Special{}}},
      {"a special file of 5 bytes", &lzss, {.special = Special{}}},
      {"a special file with a link", &ext_file, {.link_target = "x", .special = Special{}}},
      {"a zstd coding for a file of the cipher", &ciphered, {.coding = Coding{CodingMethod::zstd, 0, 22}}},
      {"a sealed coding for a file of the cipher", &ciphered, {.coding = Coding{CodingMethod::sealed}}},
  };
  for (const Case& c : cases) {
    Extension ext;
    d.records = EntryExtension{.metadata = meta(0700, 1)};  // fits, and is not taken either
    c.node->records = c.e;
    SectionRead section = parse_section(extension_bytes(root, ext));
    ASSERT_EQ(section.status, ExtensionStatus::ok) << c.name;
    c.node->records = {};
    d.records = {};
    const ExtensionRead read = attach_section(root, std::move(section.records));
    EXPECT_EQ(read.status, ExtensionStatus::damaged) << c.name;
    EXPECT_TRUE(by_path(root).empty()) << c.name;
  }
}

TEST(ExtensionBinding, AWideSizeFitsAWideFileAlone) {
  HUFF_DIR root("root");
  HUFF_DIR& d = add_dir(root, "d");
  HUFF_FILE& lzss = add_file(root, "a", 5, 8, 7, 2);
  HUFF_FILE& narrow = add_file(root, "b", 0, 14, 1, kExtensionCode);
  HUFF_FILE& wide = add_file(root, "w", kWideSize, 14, 3, kExtensionCode);
  constexpr std::uint64_t kFiveGiB = std::uint64_t{5} << 30;
  const Coding lzss_coding{CodingMethod::format, 0, 0, 2};
  // The wide file, read back: its size from its record, the header's field as it was.
  wide.records = EntryExtension{.coding = lzss_coding, .wide_size = kFiveGiB};
  wide.size = kFiveGiB;
  const Bytes section = extension_bytes(root, {});
  Bytes image = write_packfile(root, from_hex("00 68 65 6C 6C 6F 00 61"), section);
  const auto read = read_image(image);
  ASSERT_EQ(read->extension.status, ExtensionStatus::ok) << read->extension.problem;
  const HUFF_FILE& back = *read->root.children.back()->as_file();
  EXPECT_EQ(back.size, kFiveGiB);
  EXPECT_EQ(header_size(back), kWideSize);
  EXPECT_EQ(extension_bytes(read->root, {}), section);
  wide.records = {};
  wide.size = kWideSize;

  // A W or E record, a format coding without W, or an A record, on each entry it does not fit
  // (the E extents themselves are checked against the wide area by read_extension): records made for
  // the entry's own bind (as a packfile written by hand would have them).
  struct Case {
    const char* name;
    HUFF_ENTRY* node;
    EntryExtension e;
  };
  const Case cases[] = {
      {"a wide size for a directory", &d, {.wide_size = kFiveGiB}},
      {"a wide size for a file coded by LZSS", &lzss, {.wide_size = kFiveGiB}},
      {"a wide size for a file whose header holds its size", &narrow, {.coding = lzss_coding, .wide_size = kFiveGiB}},
      {"a wide size for a link", &wide, {.link_target = "x", .wide_size = kFiveGiB}},
      {"a format coding for a file that is not wide", &wide, {.coding = lzss_coding}},
      {"a wide extent for a file with data of its own",
       &wide,
       {.coding = lzss_coding, .wide_size = kFiveGiB, .wide_extent = WideExtent{100, 10}}},
      {"a wide extent for a directory", &d, {.wide_extent = WideExtent{100, 10}}},
      {"an LZW coding for a file of 4 GiB or more",
       &wide,
       {.coding = Coding{CodingMethod::format, 0, 0, 4}, .wide_size = kFiveGiB}},
      {"a self-destruction for an entry without a lock", &lzss, {.destructs = true}},
  };
  for (const Case& c : cases) {
    c.node->records = EntryExtension{.metadata = meta(0700, 1)};
    SectionRead parsed = parse_section(extension_bytes(root, {}));
    ASSERT_EQ(parsed.status, ExtensionStatus::ok) << c.name;
    c.node->records = {};
    ASSERT_EQ(parsed.records.entries.size(), 1u);
    parsed.records.entries[0].second = c.e;
    const ExtensionRead attached = attach_section(root, std::move(parsed.records));
    EXPECT_EQ(attached.status, ExtensionStatus::damaged) << c.name;
    EXPECT_EQ(wide.size, kWideSize) << c.name;
  }
}

// Files of code 5 that share data (identical contents stored once) share their coding: the
// same data read as zstd by one and as stored by the other is damage.
TEST(ExtensionBinding, SharedDataOfCodeFiveHaveOneCoding) {
  HUFF_DIR root("root");
  HUFF_FILE& a = add_file(root, "a", 4, 8, 5, kExtensionCode);
  HUFF_FILE& b = add_file(root, "b", 4, 8, 5, kExtensionCode);
  for (const bool same : {true, false}) {
    Extension ext;
    a.records = EntryExtension{.coding = Coding{CodingMethod::zstd, 0, 22}};
    b.records = EntryExtension{.coding = same ? Coding{CodingMethod::zstd, 0, 22} : Coding{CodingMethod::stored}};
    SectionRead section = parse_section(extension_bytes(root, ext));
    ASSERT_EQ(section.status, ExtensionStatus::ok);
    a.records = {};
    b.records = {};
    EXPECT_EQ(attach_section(root, std::move(section.records)).status,
              same ? ExtensionStatus::ok : ExtensionStatus::damaged);
  }
}

// Every extension codec describes the C record of what it codes: its pair of rows names one
// method, the encoder's record names it, costs what the encoder says (a file is stored by that
// figure) and reads back as it was written, with a dictionary and without.
TEST(ExtensionCodecRows, EachDescribesTheRecordItsFilesGet) {
  for (const AlgorithmRow& row : kExtensionAlgorithms) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.code, AlgoCode::extension);
    ASSERT_NE(row.coding_method, 0);
    ASSERT_NE(find_coding(row.coding_method, Direction::packing), nullptr);
    ASSERT_NE(find_coding(row.coding_method, Direction::unpacking), nullptr);
    if (row.direction != Direction::packing) continue;
    const std::unique_ptr<Codec> codec = row.make_codec();
    for (const std::uint32_t dictionary : {0u, 7u}) {
      const std::optional<CodingDescription> described = codec->coding_of(FileSettings{dictionary});
      ASSERT_TRUE(described.has_value());
      EXPECT_EQ(described->method, row.coding_method);
      HUFF_DIR root("root");
      HUFF_FILE& file = add_file(root, "f", 4, 8, 5, kExtensionCode);
      Extension ext;
      ext.dictionaries.push_back({7, Bytes(40, 0x37)});
      const std::size_t without = extension_bytes(root, ext).size();
      const Coding coding{static_cast<CodingMethod>(described->method), described->dictionary, described->window_log};
      file.records = EntryExtension{.coding = coding};
      const Bytes section = extension_bytes(root, ext);
      EXPECT_EQ(section.size() - without, kRecordHeadSize + codec->record_payload_size());
      SectionRead read = parse_section(section);
      ASSERT_EQ(read.status, ExtensionStatus::ok) << read.problem;
      file.records = {};
      ASSERT_EQ(attach_section(root, std::move(read.records)).status, ExtensionStatus::ok);
      ASSERT_TRUE(file.records->coding.has_value());
      EXPECT_EQ(*file.records->coding, coding);
    }
  }
}

}  // namespace
}  // namespace vorc
