// The packfile layout: an 8-byte prologue ("HUF", version 2, the header offset as u32), the
// packed data of every file back to back from offset 8, and the header, which describes the
// tree and runs to the end of the file. All integers are big-endian.
//
//   header     = entry list of the root, stat of the root
//   entry list = records, then '*'
//   record     = 'D' name stat entry-list  |  'F' name size offset packed-size stat
//   stat       = flags (u8), then the password hash (u16) when bit 7 of flags is set
//   name       = its bytes and a zero byte (at most 63 bytes)
//
// A trailer of checksums may follow the header (packfile/trailer.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "packfile/entry_tree.h"
#include "packfile/wide_area.h"
#include "streams/stream.h"

namespace vorc {

inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint32_t kPrologueSize = 8;

// Writes "HUF", the version and a zero header offset, to be patched once the header is written.
void write_prologue(STREAM_WRITE& out);
// Writes the record of one node (a directory with everything below it).
void write_header_into(const HUFF_ENTRY& node, STREAM_WRITE& out);
void write_stat(const HUFF_ENTRY& node, STREAM_WRITE& out);
// Writes the whole header of a root: its children's records, '*', its stat.
void write_header(const HUFF_DIR& root, STREAM_WRITE& out);

// Writes the header of root from header_offset on, then the trailer when every file of root
// carries a checksum, then header_offset into bytes 4 to 7. Returns the offset just past the
// header or the trailer: where the packfile ends. out must not carry a checksum. wide: the
// packfile goes on with a wide area (packfile/trailer.h: wide_header_checksum).
std::uint64_t write_header_and_trailer(const HUFF_DIR& root, std::uint32_t header_offset, STREAM_WRITE& out,
                                       bool wide = false);
// As write_header_and_trailer, leaving bytes 4 to 7 as they are: an update points them at the
// new header (point_header_at) only once everything before it is on the disk.
std::uint64_t write_header_block(const HUFF_DIR& root, std::uint32_t header_offset, STREAM_WRITE& out,
                                 bool wide = false);
// Points bytes 4 to 7 at the header at offset in one 4-byte write and forces it to disk;
// false on failure (errno tells why).
bool point_header_at(STREAM_RW& packfile, std::uint32_t offset);

// The prologue of a packfile whose header begins at header_offset.
std::array<std::uint8_t, 8> prologue_bytes(std::uint32_t header_offset);

// How a header rewrite ended: whether the new header is in place, where it begins, and the
// errno of the step that failed.
struct HeaderRewrite {
  bool ok = false;
  std::uint32_t offset = 0;  // where the header now begins
  int err = 0;
};

// Writes the header of root in place of the packfile's header, which begins at offset, followed
// by the trailer when every file of root carries a checksum (the header block), in an order of
// writes that never tears it: a spare copy is written past everything the file holds
// and forced to disk, the offset in bytes 4 to 7 is pointed at it in one 4-byte write, the
// header is written again at offset, the offset pointed back, and the spare copy cut off. At
// every moment bytes 4 to 7 name a complete header, the old one or the new one. When there is
// no room for the spare copy (a full disk, a file-size limit), nothing of the packfile changes
// (not ok, err says why). When the last steps fail, the spare copy stays the header (ok, at
// its offset). The packfile ends with the header block afterwards, whose trailer's header
// checksum is made for the offset the header then has.
HeaderRewrite rewrite_header(STREAM_RW& packfile, const HUFF_DIR& root, std::uint32_t offset);

enum class PackfileStatus { ok, invalid_magic, bad_version, damaged };

// What the trailer lets a reading run check.
enum class Integrity {
  none,            // no trailer (no tail at the end of the file): nothing to check against
  verified,        // the header matches its checksum; every file record carries its checksum
  header_damaged,  // the trailer begins where the header ends, but the header does not match its
                   // checksum; its file records pair with the trailer's and carry their checksums
  unverified,      // a tail, but the trailer does not begin where the header ends (a header
                   // rewritten by a program that does not keep the trailer, or damage)
  tail_damaged,    // the last bytes are the tail's magic but for one byte (damage, or another
                   // trailer version): whatever checksums there are cannot be read
};

struct PackfileCheck {
  PackfileStatus status = PackfileStatus::ok;
  std::string problem;  // for damaged: what is wrong
  std::uint32_t header_offset = 0;
  std::uint64_t header_end = 0;  // offset just past the root's stat
  Integrity integrity = Integrity::none;
  // Just past the trailer that vouches for the header (verified), else end. Bytes after it are
  // what an interrupted update or write-back left behind.
  std::uint64_t block_end = 0;
  // The end of the plain part: the file's size, or where the wide area begins.
  std::uint64_t end = 0;
  std::optional<WideArea> wide;  // the wide area, when the file ends with its tail
};

// Reads the prologue and the header of a packfile into root (which must be empty) and checks
// them: the header offset lies inside the file, the header is complete, names are shorter than
// 64 bytes, directories nest at most kMaxDepth deep, and every file record has a packed size of
// at least 1 and data inside the data area (from 8 up to the header offset) that overlap no
// other record's, but those that name the very same data and may share them
// (packfile/shared_data.h). Bytes after the root's stat are allowed. On any problem root is left empty.
// A wide tail at the end of the file (packfile/wide_area.h) is read first: the rest is read as
// if the file ended where the wide area begins, and a damaged tail is damage.
// Then the trailer, when the file ends with a tail: the integrity says what it gave. A header
// that does not match its checksum and whose file records do not pair with the trailer's (not
// as many) is damaged: nothing of it can be trusted.
PackfileCheck read_packfile(const STREAM_RW& packfile, HUFF_DIR& root);

// The text of the frame that reports a packfile that is not ok.
std::string packfile_problem_text(const PackfileCheck& check);

}  // namespace vorc
