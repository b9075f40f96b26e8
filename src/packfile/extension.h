// The extension section: what a packfile keeps beyond the format's own fields (modes and
// times, symbolic links, long names, sealed locks, other codings), in the bytes between the
// last file's data and the header, which no reader of the format looks at. It is written only
// when there is something to keep; a packfile without it is the format's plain layout.
//
//   section = head, record*, tail
//   head    = "HUF.ext" 01 (the section's version)
//   record  = kind u8, flags u8, bind u64, length u32, payload[length]
//   tail    = section length u32 (head to tail, inclusive), checksum u64, "HUF.ext" 01
//
// The checksum is XXH3-64 of every byte before it. The tail ends exactly at the header offset,
// so the section is found from the header. A record is bound to its entry by a hash of the
// entry's own record bytes in the header and the names of the directories above it (see
// entry_binds): a program that rewrites an entry's record without knowing the section leaves
// that entry's records unbound, and they are ignored for it alone. docs/format.md gives every
// kind's payload with an example.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packfile/entry_tree.h"
#include "streams/seal.h"
#include "streams/stream.h"

namespace vorc {

// The algorithm code of an entry whose data are described by its records (zstd, sealed data;
// links and stored files written by earlier releases): one code for every extension, so the
// last free codes stay free. A reader of the format has no decoder for it and stops there
// ("Unknown algorithm"), so only what the user opts into has it.
inline constexpr std::uint8_t kExtensionCode = 5;

inline constexpr std::array<std::uint8_t, 8> kExtensionMagic = {0x48, 0x55, 0x46, 0x2E, 0x65, 0x78, 0x74, 0x01};
inline constexpr std::size_t kSectionHeadSize = 8;
inline constexpr std::size_t kSectionTailSize = 20;
inline constexpr std::size_t kRecordHeadSize = 14;

// Limits a reader refuses before it allocates anything.
inline constexpr std::uint32_t kMaxSectionSize = 256u << 20;
inline constexpr std::size_t kMaxLinkTarget = 4095;  // PATH_MAX less its zero byte
inline constexpr std::size_t kMinLongName = 64;      // shorter names fit the header
inline constexpr std::size_t kMaxLongName = 255;     // NAME_MAX
inline constexpr std::size_t kMaxDictionarySize = 1u << 20;

// Record kinds, as their ASCII letters.
enum class RecordKind : std::uint8_t {
  metadata = 'M',
  long_name = 'N',
  link = 'L',
  lock = 'K',
  coding = 'C',
  dictionary = 'Z',
  wide = 'W',
  wide_extent = 'E',  // where the data of a file in the wide area lie
  destructs = 'A',    // the entry's lock self-destructs (a packfile with a wide area)
  owners = 'U',       // the packfile's table of owners (unbound); its first is every entry's default
  owner = 'O',        // the entry's owner when it is not the table's first: its index in the table
  special = 'S',
  holes = 'G',  // a sparse file: its bytes of holes
  hard_link = 'H',
};

// Owners a table holds at most, and the longest name of a user or group it keeps.
inline constexpr std::uint32_t kMaxOwners = 1u << 20;
inline constexpr std::size_t kMaxOwnerName = 255;

// Record flags. Critical: a reader that does not know the record's kind must not extract its
// entry. Unbound: the record belongs to the packfile, not to an entry (its bind is 0). Other
// bits are never set by this program; a record with one set is read as a kind it does not know.
inline constexpr std::uint8_t kRecordCritical = 0x01;
inline constexpr std::uint8_t kRecordUnbound = 0x02;

// Z: a dictionary of the packfile (unbound), named by its id (1 or more) in C records.
struct Dictionary {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> bytes;  // 1 to kMaxDictionarySize
  bool operator==(const Dictionary&) const = default;
};

// What the section says of the packfile: the records bound to no entry. What it says of each
// entry is on the entry (HUFF_ENTRY::records).
struct Extension {
  std::vector<Dictionary> dictionaries;  // in section order
  std::vector<OtherRecord> others;       // unbound records of kinds this program does not know

  const Dictionary* dictionary(std::uint32_t id) const;
};

// What the section says of node; none when nothing.
inline const EntryExtension* records_of(const HUFF_ENTRY& node) {
  return node.records.empty() ? nullptr : &*node.records;
}

// The bind of every node of root, in header order, the root first: XXH3-64 of the place of the
// node's directory (u64) followed by the node's record bytes in the header ('F' name 0 size
// offset packed-size stat; 'D' name 0 stat, without its list; the root's stat alone). The
// place of the root is 0; the place of a directory is XXH3-64 of its parent's place (u64)
// followed by its name. So two nodes share a bind only when they are siblings with the same
// record bytes.
std::vector<std::pair<const HUFF_ENTRY*, std::uint64_t>> entry_binds(const HUFF_DIR& root);

// Where the data area ends: the end of the last file's data (the offset of a file without
// data counts as its end), or 8 when there is no file. The section lies between it and the
// header offset.
std::uint64_t data_end(const HUFF_DIR& root);

// The bytes of the section that holds extension for the tree root (whose records must be final:
// names, offsets, packed sizes, flags, hashes), records in header order, the packfile's own
// first; empty when extension holds nothing. Nodes of extension that are not in root are
// left out. Every record must keep its kind's rules (parse_section); a section over
// kMaxSectionSize is not read back, so the caller writes none (the plain layout) then.
std::vector<std::uint8_t> extension_bytes(const HUFF_DIR& root, const Extension& extension);

// A section's records, by bind (before they are matched to a tree).
struct SectionRecords {
  std::vector<std::pair<std::uint64_t, EntryExtension>> entries;  // one per bind, in section order
  std::vector<Dictionary> dictionaries;
  std::vector<OtherRecord> others;
  std::size_t binds_not_kept = 0;  // binds of records that were checked but not kept (parse_section)
};

enum class ExtensionStatus {
  none,     // no section: the plain layout (or bytes that are no section, left alone)
  ok,       // read and matched to the tree
  damaged,  // a section that does not read: the packfile is to be read without it
};

struct SectionRead {
  ExtensionStatus status = ExtensionStatus::none;
  std::string problem;  // for damaged: what is wrong
  SectionRecords records;
};

// Reads the bytes of one whole section, head to tail: the magic and version at both ends, the
// length, the checksum, every record within bounds, each payload by its kind's rules (sizes,
// name rules, the limits above), no kind twice for one bind, no dictionary id twice, unbound
// records with bind 0 and only they. ok or damaged. When kept (sorted) is given, only the records
// of its binds are kept; the others are checked all the same, counted by their binds, and cost
// some bytes each rather than an entry's extension.
SectionRead parse_section(std::span<const std::uint8_t> section, const std::vector<std::uint64_t>* kept = nullptr);

// The length of the section whose last kSectionTailSize bytes are tail, when they are a
// section's tail (its magic, and a length from a head and a tail to kMaxSectionSize).
std::optional<std::uint32_t> section_length(std::span<const std::uint8_t> tail);

// Zeroes, in the bytes of one whole section, the payloads of the records bound to one of binds
// (sorted), and makes its checksum again; false when no record is.
bool zero_records_bound(std::vector<std::uint8_t>& section, std::span<const std::uint64_t> binds);

struct ExtensionRead {
  ExtensionStatus status = ExtensionStatus::none;
  std::string problem;      // for damaged: what is wrong
  Extension extension;      // for ok: the packfile's own records
  std::size_t unbound = 0;  // binds of records that match no node: one for each entry rewritten
};

// Matches records to root by their binds, giving each node its records (none when damaged). A record whose bind matches
// no node is left out and counted; one whose bind two nodes share is left out. Damaged (extension empty) when a record
// does not fit the node it names: a long name or a link on the root, a link or a coding on a
// directory, a link or a coding on a file whose code is not kExtensionCode (a link or a stored
// coding may also have code 3, the shift cipher), both on one file.
ExtensionRead attach_section(HUFF_DIR& root, SectionRecords records);
// The same with the tree's entry_binds already made (they cost a pass over the tree).
ExtensionRead attach_section(HUFF_DIR& root, SectionRecords records,
                             const std::vector<std::pair<const HUFF_ENTRY*, std::uint64_t>>& binds);

// Finds, reads and matches the section of a packfile whose header (read into root, checked by
// read_packfile) begins at header_offset. The gap from data_end(root) to the header offset:
// empty, no section; ending with the magic, the section of the length its tail gives, ending
// at the header offset (bytes before it in the gap are left alone); beginning with the magic
// but not ending with it, the section its records lead to from its head (a header written back
// stopped at its spare copy, after the old header), else damaged; neither, no section. At most 28 bytes are read before
// the length has been checked against the gap and kMaxSectionSize.
ExtensionRead read_extension(const STREAM_RW& packfile, HUFF_DIR& root, std::uint32_t header_offset);

}  // namespace vorc
