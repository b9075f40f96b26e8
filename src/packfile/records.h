// What the extension section (packfile/extension.h) says of one entry: its records, each
// parsed once into its own type. The entry holds them (HUFF_ENTRY::records) as it holds its
// checksum.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/attributes.h"
#include "streams/seal.h"

namespace vorc {

class HUFF_FILE;

// M: the attributes (fs/attributes.h) of a file, directory, link or the root.
using Metadata = Attributes;

// C: how the data of an entry with kExtensionCode are coded. Stored: the content itself (with
// code 3 instead: the content under the shift cipher, which coding would have grown). Sealed:
// the data are sealed (streams/seal.h), under the locks above the entry. Those two are the
// method byte alone; an extension codec's (zstd) is its row's to write and read (codecs/
// algorithms.h): the dictionary of that id (0: none) and a window of at most 2^window_log.
// Format: the data of one of the format's codecs (format_code: Huffman, LZSS or the cipher), for
// an entry whose size only its W record holds.
enum class CodingMethod : std::uint8_t { stored = 1, zstd = 2, sealed = 3, format = 4 };
struct Coding {
  CodingMethod method = CodingMethod::stored;
  std::uint32_t dictionary = 0;  // an extension codec's only
  std::uint8_t window_log = 0;   // an extension codec's only
  std::uint8_t format_code = 0;  // format only: the codec's algorithm code, 1 to 3
  bool operator==(const Coding&) const = default;
};

// S: a FIFO ('p'), character device ('c') or block device ('b'): a file record of size 0 whose
// data (none) a reader of the format extracts as an empty file.
struct Special {
  char kind = 'p';
  std::uint32_t major = 0;  // devices only
  std::uint32_t minor = 0;
  bool operator==(const Special&) const = default;
};

// E: where the data of a file in the wide area lie (past the reach of the header's 32-bit
// offsets, after the trailer): its first byte and its length, from the start of the packfile.
struct WideExtent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const WideExtent&) const = default;
};

// A record this program does not know (its kind, or a flag bit), kept as it was read.
struct OtherRecord {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const OtherRecord&) const = default;
};

// Everything the section says of one entry.
struct EntryExtension {
  std::optional<Metadata> metadata{};
  std::optional<std::string> full_name{};    // N: 64 to 255 bytes; the header holds an alias
  std::optional<std::string> link_target{};  // L: 1 to kMaxLinkTarget bytes, no zero byte
  std::optional<LockRecord> lock{};          // K: a sealed lock (streams/seal.h), its payload its bytes
  std::optional<Coding> coding{};
  // W: the size of a wide file, one whose header record holds kWideSize in place of its size.
  std::optional<std::uint64_t> wide_size{};
  std::optional<WideExtent> wide_extent{};  // E: the data lie in the wide area
  // A: the lock of the header's stat self-destructs, in a packfile with a wide area, whose header
  // never holds that bit (the write-back of a reader that knows only the header would cut the
  // wide area off).
  bool destructs = false;
  std::optional<Special> special{};
  std::optional<std::uint64_t> holes{};  // G: the bytes of holes the file had when packed
  // H: another name of one file, the earlier file whose data it shares (packfile/shared_data.h),
  // a node of the same tree; its bind as read, until the section is matched to a tree.
  const HUFF_FILE* hard_link_of = nullptr;
  std::optional<std::uint64_t> hard_link_bind{};
  std::vector<OtherRecord> others{};

  bool empty() const {
    return !metadata && !full_name && !link_target && !lock && !coding && !wide_size && !wide_extent && !destructs &&
           !special && !holes && hard_link_of == nullptr && !hard_link_bind && others.empty();
  }
  // A critical record this program does not know: the entry must not be extracted.
  bool unknown_critical() const;
  bool operator==(const EntryExtension&) const = default;
};

// The records of one entry as its node holds them: apart, so that an entry without records costs
// one pointer; copied whole with the node. Read through ->, written through edit().
class EntryRecords {
 public:
  EntryRecords() = default;
  EntryRecords(EntryExtension records) {  // implicit: a value of records is the records
    if (!records.empty()) held_ = std::make_unique<EntryExtension>(std::move(records));
  }
  EntryRecords(const EntryRecords& other)
      : held_(other.held_ ? std::make_unique<EntryExtension>(*other.held_) : nullptr) {}
  EntryRecords& operator=(const EntryRecords& other) {
    if (this != &other) held_ = other.held_ ? std::make_unique<EntryExtension>(*other.held_) : nullptr;
    return *this;
  }
  EntryRecords(EntryRecords&&) noexcept = default;
  EntryRecords& operator=(EntryRecords&&) noexcept = default;

  const EntryExtension& operator*() const { return held_ ? *held_ : none(); }
  const EntryExtension* operator->() const { return &**this; }
  // The records to change, made empty when there were none.
  EntryExtension& edit() {
    if (!held_) held_ = std::make_unique<EntryExtension>();
    return *held_;
  }
  bool empty() const { return !held_ || held_->empty(); }

 private:
  static const EntryExtension& none() {
    static const EntryExtension kNone;
    return kNone;
  }
  std::unique_ptr<EntryExtension> held_;
};

}  // namespace vorc
