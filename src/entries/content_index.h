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
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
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
  // Adds a file whose data are its own (its offset and packed size set).
  void add(const ContentKey& key, const HUFF_FILE& owner);

  // The first name packed of the file id, when one was; then remembers name as its first.
  const HUFF_FILE* first_name(const FileId& id, const HUFF_FILE& name);

 private:
  using Entries = std::vector<std::pair<ContentKey, const HUFF_FILE*>>;
  const Entries& with_checksum(std::uint64_t checksum) const;
  // The owner of key's data whose bytes equal those read by read(offset, buffer).
  template <class Read>
  const HUFF_FILE* find_by(const ContentKey& key, std::uint64_t length, Read&& read) const;
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> into) const;

  int fd_;
  Entries no_entries_;
  std::unordered_map<std::uint64_t, Entries> by_checksum_;
  std::map<FileId, const HUFF_FILE*> names_;
};

template <class Decode>
std::pair<const HUFF_FILE*, const ContentKey*> ContentIndex::find_content(const ContentKey& key,
                                                                          std::span<const std::uint8_t> content,
                                                                          Decode&& decode) const {
  for (const auto& [other, owner] : with_checksum(key.checksum)) {
    if (other.size != key.size || other.locks != key.locks || other.coder != key.coder) continue;
    std::vector<std::uint8_t> data(owner->packed_size - 1);
    if (!read_at(owner->offset, data)) continue;
    std::vector<std::uint8_t> decoded;
    decoded.reserve(content.size());
    if (decode(std::span<const std::uint8_t>(data), other, decoded) && decoded.size() == content.size() &&
        std::equal(decoded.begin(), decoded.end(), content.begin())) {
      return {owner, &other};
    }
  }
  return {nullptr, nullptr};
}

// What the jobs have read so far, for a job to tell that a file before it in the walk has, most
// likely, its content (the same size, checksum, locks and coder): it then leaves its coding to
// its finish, which proves the equality or codes it. Whatever a job decides, the packfile is
// the same. Any thread.
class ContentSeen {
 public:
  // Notes the content of the file at seq (in the walk's order), and whether one before it was
  // noted with the same.
  bool earlier(const ContentKey& key, std::uint64_t seq);

 private:
  std::mutex mutex_;
  std::map<std::tuple<std::uint32_t, std::uint64_t, std::string, const void*>, std::uint64_t> first_;
};

}  // namespace vorc
