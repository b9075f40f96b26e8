// The entry tree: what a packfile holds, as directory and file nodes under one root. Packing
// builds it from the input directory (packfile/disk_scan.h); reading builds it from the header.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/algo_code.h"
#include "fs/source_open.h"
#include "packfile/records.h"

namespace vorc {

class HUFF_DIR;
class HUFF_FILE;

// Bits of an entry's flags byte.
inline constexpr std::uint8_t kLocked = 0x80;
inline constexpr std::uint8_t kSelfDestruct = 0x40;
inline constexpr std::uint8_t kCodeMask = 0x07;

// A directory tree deeper than this is refused, when packing and when reading.
inline constexpr int kMaxDepth = 1024;
// Names are stored with a terminating zero and read back up to 64 bytes.
inline constexpr std::size_t kMaxNameLength = 63;

// An entry's stat, as the header stores it: its flags and, while locked, its password hash. It
// is copied as one value (HUFF_ENTRY::stat).
struct EntryStat {
  std::uint8_t flags = 0;
  std::uint32_t password_hash = 0;  // meaningful while locked
};

class HUFF_ENTRY : public EntryStat {
 public:
  explicit HUFF_ENTRY(std::string entry_name) : name(std::move(entry_name)) {}
  HUFF_ENTRY(const HUFF_ENTRY&) = default;
  HUFF_ENTRY& operator=(const HUFF_ENTRY&) = default;
  virtual ~HUFF_ENTRY() = default;

  virtual HUFF_DIR* as_dir() { return nullptr; }
  virtual const HUFF_DIR* as_dir() const { return nullptr; }
  virtual HUFF_FILE* as_file() { return nullptr; }
  virtual const HUFF_FILE* as_file() const { return nullptr; }
  // A deep copy of the node and everything below it.
  virtual std::unique_ptr<HUFF_ENTRY> clone() const = 0;

  bool locked() const { return (flags & kLocked) != 0; }
  bool self_destructs() const { return (flags & kSelfDestruct) != 0; }
  AlgoCode algo_code() const { return static_cast<AlgoCode>(flags & kCodeMask); }

  EntryStat& stat() { return *this; }
  const EntryStat& stat() const { return *this; }

  std::string name;
  // What the extension section says of the entry (packfile/extension.h): recorded by the build
  // from disk, or read from the section. A copy of the node copies them; a destruction drops
  // them.
  EntryRecords records;
};

// What a destruction leaves of an entry in the header: this name, and flags 0.
inline constexpr char kDestroyedName[] = "[destroyed]";

// Whether node reads as destroyed: named kDestroyedName, with flags 0. A file packed under that
// name never does (no codec has code 0); a directory of that name without a lock does, so only
// a change from one header to the next tells that a directory was destroyed.
bool reads_destroyed(const HUFF_ENTRY& node);

// Whether the entry was (in a header read before) has been destroyed in is (the same entry in
// a later header): is reads destroyed and was did not.
bool destroyed_since(const HUFF_ENTRY& was, const HUFF_ENTRY& is);

class HUFF_FILE final : public HUFF_ENTRY {
 public:
  using HUFF_ENTRY::HUFF_ENTRY;
  HUFF_FILE* as_file() override { return this; }
  const HUFF_FILE* as_file() const override { return this; }
  std::unique_ptr<HUFF_ENTRY> clone() const override { return std::make_unique<HUFF_FILE>(*this); }

  std::uint64_t size = 0;         // unpacked size (the header holds kWideSize when it is wide)
  std::uint32_t packed_size = 0;  // bytes of packed data plus one
  std::uint32_t offset = 0;       // where the packed data begin in the packfile
  std::string file;               // while packing: the source file's path
  SourcePlace place;              // while packing: what the scan saw at that path
  // The checksum of the content (packfile/trailer.h): made while packing, or read from the
  // trailer; none when the packfile has none to give.
  std::optional<std::uint64_t> checksum;
};

// The size field of a wide file's header record: the most the field holds. A wide file's size is
// in its W record (packfile/extension.h); a reader of the format sees this size with code 5, which
// it does not decode. A file of exactly this many bytes that is not wide keeps its size.
inline constexpr std::uint32_t kWideSize = 0xFFFFFFFFu;

// What the header records as a file's size: its size, or kWideSize for a wide file (one with a
// W record, or too large for the field).
inline std::uint32_t header_size(const HUFF_FILE& file) {
  return file.records->wide_size || file.size > kWideSize ? kWideSize : static_cast<std::uint32_t>(file.size);
}

// Where a file's packed data lie and how many bytes they are: from its offset, its packed size
// less one; for a file in the wide area (past the header's 32-bit reach), its E record's extent.
inline std::uint64_t data_offset(const HUFF_FILE& file) {
  return file.records->wide_extent ? file.records->wide_extent->offset : file.offset;
}
inline std::uint64_t data_length(const HUFF_FILE& file) {
  if (file.records->wide_extent) return file.records->wide_extent->length;
  return file.packed_size > 0 ? file.packed_size - 1 : 0;
}

class HUFF_DIR final : public HUFF_ENTRY {
 public:
  using HUFF_ENTRY::HUFF_ENTRY;
  HUFF_DIR* as_dir() override { return this; }
  const HUFF_DIR* as_dir() const override { return this; }
  std::unique_ptr<HUFF_ENTRY> clone() const override;

  // Appends a node; children keep the order they were added in.
  HUFF_ENTRY& add_entry(std::unique_ptr<HUFF_ENTRY> node);

  std::vector<std::unique_ptr<HUFF_ENTRY>> children;
};

}  // namespace vorc
