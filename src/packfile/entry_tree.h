// The entry tree: what a packfile holds, as directory and file nodes under one root. Packing
// builds it from the input directory; reading builds it from the header.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codecs/algo_code.h"
#include "fs/source_open.h"
#include "packfile/records.h"
#include "support/pattern.h"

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
  EntryExtension records;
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

  std::uint32_t size = 0;         // unpacked size
  std::uint32_t packed_size = 0;  // bytes of packed data plus one
  std::uint32_t offset = 0;       // where the packed data begin in the packfile
  std::string file;               // while packing: the source file's path
  SourcePlace place;              // while packing: what the scan saw at that path
  // The checksum of the content (packfile/trailer.h): made while packing, or read from the
  // trailer; none when the packfile has none to give.
  std::optional<std::uint64_t> checksum;
};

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

// What building a tree from disk leaves out without a word: the packfile being written (its
// temporary file, by device and inode) and the one it replaces (the target's name in the
// directory it lies in, by that directory's device and inode: other names of the file the
// target names, hard links or links to it, are packed as any file is).
// Beside them, the entries the user leaves out (patterns, by their path below the top): no
// frame, and nothing below a directory left out is read.
struct BuildExclusions {
  std::set<std::pair<dev_t, ino_t>> files;
  std::set<std::pair<std::pair<dev_t, ino_t>, std::string>> names;
  const PatternSet* patterns = nullptr;
};

// Fills dir from the directory at path (shown in messages as shown_path), recursively, in the
// order the system lists it. What cannot be packed faithfully is reported with an error frame
// naming its path and left out: an unreadable directory, a name of 64 bytes or more, a file of
// 4 GiB or more, a socket (and without records a FIFO or device), a dangling link or a link to
// a directory, a tree deeper than kMaxDepth. With records a FIFO or device is an empty file
// node whose kind (and device number) are in its records. A link to a regular file becomes a file node of the target's
// size. With records (the extension, packfile/extension.h), every node's mode and time, the root's included, go into
// its records; a name of 64 to 255 bytes is packed under its alias (packfile/alias.h) with its full name in the
// records; a symbolic link is packed as a link: a file node whose size is its target's length, the target (read, never
// followed) in the records. path itself is followed when it is a link. With workers (the run's, support/threads.h: none
// with few descriptors to spare, since each holds a directory open), up to a few helper threads read the tree ahead of
// the walk; what it reports, and in which order, is the same. Returns how many entries the patterns left out.
std::uint64_t build_from(HUFF_DIR& dir, const std::string& path, const std::string& shown_path,
                         const BuildExclusions& exclude, unsigned workers = 0, bool with_records = false);

}  // namespace vorc
