// Identical contents stored once, while packing: the files packed so far whose data a later
// file may name instead of data of its own. A later file shares an earlier one's data when they
// have the same size, checksum, code, coding and locks above, and its packed bytes equal the
// earlier data byte for byte (read back from the packfile): the same coder and the same packed
// bytes mean the same content, since decoding is a function. The checksum alone never decides,
// so two contents of one XXH3 stay two. The first file in the walk's order owns the data, so the
// packfile is the same at every thread count. The index also keeps the first name of each file
// packed (by device and inode): the names of one hard-linked file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/file_system.h"
#include "packfile/entry_tree.h"
#include "packfile/extension.h"

namespace vorc {

// What two files must have in common to share data.
struct ContentKey {
  std::uint64_t size = 0;
  std::uint64_t checksum = 0;
  std::uint8_t code = 0;           // bits 0 to 2 of the flags
  std::optional<Coding> coding{};  // its C record, when it has one
  std::string locks{};             // the password hashes of the locks above and on it
  const void* coder = nullptr;     // the algorithm that coded it (its row)
  bool operator==(const ContentKey&) const = default;
};

class ContentIndex {
 public:
  // fd: the packfile being written, open for reading too; what the caller wrote is flushed to
  // it before a find.
  explicit ContentIndex(int fd) : fd_(fd) {}

  // The file packed earlier under key whose packed data equal data, or the length bytes at at
  // in the packfile; none when no earlier file has them.
  const HUFF_FILE* find(const ContentKey& key, std::span<const std::uint8_t> data) const;
  const HUFF_FILE* find(const ContentKey& key, std::uint64_t at, std::uint64_t length) const;
  // The file packed earlier with key's size, checksum, locks and coder (whatever its code and
  // coding came to) whose data decode to content, by decode (its data, its key, the content
  // out; false on a fault); none when no earlier file has it. Its key is given too.
  template <class Decode>
  std::pair<const HUFF_FILE*, const ContentKey*> find_content(const ContentKey& key,
                                                              std::span<const std::uint8_t> content,
                                                              Decode&& decode) const;
  // Whether a file of the checksum was added.
  bool has_checksum(std::uint64_t checksum) const { return by_checksum_.count(checksum) != 0; }
  // Adds a file whose data are its own (its offset and packed size set).
  void add(const ContentKey& key, const HUFF_FILE& owner);

  // The first name packed of the file id, when one was; then remembers name as its first.
  const HUFF_FILE* first_name(const FileId& id, const HUFF_FILE& name);

 private:
  // Calls f(key, owner) on the files added with the checksum, in the order added, until it
  // returns true.
  template <class F>
  void each_of(std::uint64_t checksum, F&& f) const;
  // The owner of key's data whose bytes equal those read by read(offset, buffer).
  template <class Read>
  const HUFF_FILE* find_by(const ContentKey& key, std::uint64_t length, Read&& read) const;
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> into) const;

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Entry {
    ContentKey key;
    const HUFF_FILE* owner;
    std::uint32_t next;  // the next entry of its checksum, or kNone
  };
  struct FileIdHash {
    std::size_t operator()(const FileId& id) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.first) * 0x9E3779B97F4A7C15u ^ id.second);
    }
  };

  int fd_;
  std::vector<Entry> entries_;                                                              // in the order added
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> by_checksum_;  // first and last
  std::unordered_map<FileId, const HUFF_FILE*, FileIdHash> names_;
};

template <class F>
void ContentIndex::each_of(std::uint64_t checksum, F&& f) const {
  const auto it = by_checksum_.find(checksum);
  if (it == by_checksum_.end()) return;
  for (std::uint32_t i = it->second.first; i != kNone; i = entries_[i].next) {
    if (f(entries_[i].key, entries_[i].owner)) return;
  }
}

template <class Decode>
std::pair<const HUFF_FILE*, const ContentKey*> ContentIndex::find_content(const ContentKey& key,
                                                                          std::span<const std::uint8_t> content,
                                                                          Decode&& decode) const {
  std::pair<const HUFF_FILE*, const ContentKey*> found{nullptr, nullptr};
  each_of(key.checksum, [&](const ContentKey& other, const HUFF_FILE* owner) {
    if (other.size != key.size || other.locks != key.locks || other.coder != key.coder) return false;
    std::vector<std::uint8_t> data(owner->packed_size - 1);
    if (!read_at(owner->offset, data)) return false;
    std::vector<std::uint8_t> decoded;
    decoded.reserve(content.size());
    if (decode(std::span<const std::uint8_t>(data), other, decoded) && decoded.size() == content.size() &&
        std::equal(decoded.begin(), decoded.end(), content.begin())) {
      found = {owner, &other};
      return true;
    }
    return false;
  });
  return found;
}

// Where a file's data stand in the packfile once they are written, and what decodes them.
struct PlacedData {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // the bytes of its data
  std::uint64_t size = 0;    // of the content they decode to
  std::uint8_t code = 0;
  std::optional<Coding> coding{};
};

// The first file of the walk noted with a content, as the jobs of later files that seem to
// have it prove that they do: byte for byte against its content while that is held, then
// against its data, decoded, once they are in the packfile. Its finish tells what it came to.
struct SeenContent {
  explicit SeenContent(std::shared_ptr<const std::vector<std::uint8_t>> c) : content(std::move(c)) {}
  // Under the lock of its ContentSeen.
  std::shared_ptr<const std::vector<std::uint8_t>> content;  // until its data are placed
  std::optional<PlacedData> placed;
  // Set by its finish and read by the finishes of later files: the calling thread's alone.
  const HUFF_FILE* owner = nullptr;  // whose data it names (itself, when it owns them); none: no sharing
  bool stored = false;               // its data are its content under the shift cipher
  std::string locks;                 // the locks above it and on it, as its sharing key has them
};

// What the jobs have read so far, for a job to tell that a file before it in the walk has, most
// likely, its content (the same size, checksum, locks and coder), and to prove it: its finish
// then names that file's data, and nothing is coded. Whatever a job decides, the packfile is
// the same. Any thread.
class ContentSeen {
 public:
  struct Noted {
    std::shared_ptr<SeenContent> earlier;  // the first file before it with the key: to compare with
    std::shared_ptr<SeenContent> own;      // else its own, the first so far, placed by its finish
  };
  // Notes the content of the file at seq (in the walk's order).
  Noted note(const ContentKey& key, std::uint64_t seq, std::shared_ptr<const std::vector<std::uint8_t>> content);
  // Whether content equals first's, byte for byte: its content while it is held, else its data
  // decoded by decode (the placed data, the content out; false on a fault); false when first
  // has neither (it was left out).
  template <class Decode>
  bool same(const SeenContent& first, std::span<const std::uint8_t> content, Decode&& decode);
  // First's data are in the packfile at placed (none: it has no data later files may name); its
  // content, which it no longer holds, is given to the caller to let go.
  std::shared_ptr<const std::vector<std::uint8_t>> place(SeenContent& first, std::optional<PlacedData> placed);

 private:
  struct Key {
    std::uint64_t size;
    std::uint64_t checksum;
    std::string locks;
    const void* coder;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.checksum ^ k.size); }
  };
  std::mutex mutex_;
  std::unordered_map<Key, std::pair<std::uint64_t, std::shared_ptr<SeenContent>>, KeyHash> first_;
};

template <class Decode>
bool ContentSeen::same(const SeenContent& first, std::span<const std::uint8_t> content, Decode&& decode) {
  std::shared_ptr<const std::vector<std::uint8_t>> held;
  std::optional<PlacedData> placed;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    held = first.content;
    placed = first.placed;
  }
  if (held) return held->size() == content.size() && std::equal(held->begin(), held->end(), content.begin());
  if (!placed || placed->size != content.size()) return false;
  std::vector<std::uint8_t> decoded;
  decoded.reserve(content.size());
  return decode(*placed, decoded) && decoded.size() == content.size() &&
         std::equal(decoded.begin(), decoded.end(), content.begin());
}

// Reads into from the descriptor at offset, whole; false on a fault or an early end.
bool read_whole_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into);

}  // namespace vorc
