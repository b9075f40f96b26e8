#include "entries/content_index.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorc {
namespace {

constexpr std::size_t kCompareChunk = std::size_t{1} << 16;

}  // namespace

bool read_whole_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ContentIndex::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
  return read_whole_at(fd_, offset, into);
}

template <class Read>
const HUFF_FILE* ContentIndex::find_by(const ContentKey& key, std::uint64_t length, Read&& read) const {
  if (!has_checksum(key.checksum)) return nullptr;
  std::vector<std::uint8_t> theirs(static_cast<std::size_t>(std::min<std::uint64_t>(length, kCompareChunk)));
  std::vector<std::uint8_t> ours(theirs.size());
  const HUFF_FILE* found = nullptr;
  each_of(key.checksum, [&](const ContentKey& other, const HUFF_FILE* owner) {
    if (!(other == key) || owner->packed_size - 1 != length) return false;
    bool same = true;
    for (std::uint64_t at = 0; same && at < length;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCompareChunk, length - at));
      same = read_at(owner->offset + at, std::span(theirs).first(n)) && read(at, std::span(ours).first(n)) &&
             std::memcmp(theirs.data(), ours.data(), n) == 0;
      at += n;
    }
    if (same) found = owner;
    return same;
  });
  return found;
}

const HUFF_FILE* ContentIndex::find(const ContentKey& key, std::span<const std::uint8_t> data) const {
  return find_by(key, data.size(), [&](std::uint64_t at, std::span<std::uint8_t> into) {
    std::memcpy(into.data(), data.data() + at, into.size());
    return true;
  });
}

const HUFF_FILE* ContentIndex::find(const ContentKey& key, std::uint64_t at, std::uint64_t length) const {
  return find_by(key, length,
                 [&](std::uint64_t from, std::span<std::uint8_t> into) { return read_at(at + from, into); });
}

void ContentIndex::add(const ContentKey& key, const HUFF_FILE& owner) {
  const auto at = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(Entry{key, &owner, kNone});
  const auto [it, added] = by_checksum_.try_emplace(key.checksum, at, at);
  if (added) return;
  entries_[it->second.second].next = at;
  it->second.second = at;
}

const HUFF_FILE* ContentIndex::first_name(const FileId& id, const HUFF_FILE& name) {
  const auto [it, added] = names_.try_emplace(id, &name);
  return added ? nullptr : it->second;
}

ContentSeen::Noted ContentSeen::note(const ContentKey& key, std::uint64_t seq,
                                     std::shared_ptr<const std::vector<std::uint8_t>> content) {
  const std::lock_guard<std::mutex> hold(mutex_);
  auto& [first_seq, first] = first_[{key.size, key.checksum, key.locks, key.coder}];
  if (first && first_seq < seq) return {first, nullptr};
  first_seq = seq;
  first = std::make_shared<SeenContent>(std::move(content));
  return {nullptr, first};
}

std::shared_ptr<const std::vector<std::uint8_t>> ContentSeen::place(SeenContent& first,
                                                                    std::optional<PlacedData> placed) {
  const std::lock_guard<std::mutex> hold(mutex_);
  first.placed = std::move(placed);
  return std::move(first.content);
}

}  // namespace vorc
