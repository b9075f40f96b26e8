// The decoded contents of a mount's files, kept while there is room: a file read twice is not
// decoded twice, and what is kept stays under two bounds whatever the packfile's size. Small
// contents are kept in memory; a large one is decoded into an unlinked temporary file (in
// TMPDIR) and read from there, so that memory holds none of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fs/owned_fd.h"

namespace vorc {

// One file's decoded content, or the error a read of it gives (EIO for damaged data).
struct Content {
  int error = 0;                    // an errno value; 0 when the content is sound
  std::vector<std::uint8_t> bytes;  // in memory, or
  OwnedFd spool;                    // in an unlinked temporary file
  std::uint64_t size = 0;

  // Copies up to n bytes from offset into buf; the count, or -errno.
  long read(char* buf, std::size_t n, std::uint64_t offset) const;
  std::uint64_t memory() const { return bytes.capacity(); }
  bool spooled() const { return spool.get() >= 0; }
};

// Keys are the data's place in the packfile (offset, packed size): two entries naming the same
// data share one content.
class ContentCache {
 public:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  using Decode = std::function<std::shared_ptr<const Content>()>;

  // memory_bound: bytes of contents kept in memory; spool_bound: bytes kept in temporary files.
  ContentCache(std::uint64_t memory_bound, std::uint64_t spool_bound)
      : memory_bound_(memory_bound), spool_bound_(spool_bound) {}

  // The content of key: kept, being decoded by another thread (waited for), or decoded now by
  // decode, on this thread, with no lock held.
  std::shared_ptr<const Content> get(const Key& key, const Decode& decode);

  // How many times a content was decoded (each miss), for the tests and the figures.
  std::uint64_t decodes() const;

 private:
  struct Slot {
    std::shared_ptr<const Content> content;  // none while it is decoded
    std::list<Key>::iterator use;            // its place in the order of use
  };
  void keep(const Key& key, std::shared_ptr<const Content> content);
  void evict();

  const std::uint64_t memory_bound_, spool_bound_;
  mutable std::mutex mutex_;
  std::condition_variable decoded_;
  std::map<Key, Slot> slots_;
  std::list<Key> uses_;  // most recent first; only slots with a content
  std::uint64_t memory_ = 0, spooled_ = 0, decodes_ = 0;
};

}  // namespace vorc
