/*
 * Serves decoded file contents from a cache that decodes each missing one once. A caller of get
 * either takes a kept content, waits for the thread already decoding it, or claims the key with an
 * empty slot and decodes without the lock; keep then fills that slot, adds up its cost and evicts
 * from the old end. The slots, the order of use and the totals are shared under one mutex.
 */
#include "mount/content_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorc {

long Content::read(char* buf, std::size_t n, std::uint64_t offset) const {
  if (error != 0) return -error;
  // This must come before the subtraction below, which would wrap round for an offset past the
  // end.
  if (offset >= size) return 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset));
  if (!spooled()) {
    std::memcpy(buf, bytes.data() + offset, take);
    return static_cast<long>(take);
  }
  std::size_t done = 0;
  while (done < take) {
    const ssize_t r = ::pread(spool.get(), buf + done, take - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    // The size promised more bytes, so an early end of the temporary file is an error, not a short
    // read.
    if (r == 0) return -EIO;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<long>(done);
}

std::shared_ptr<const Content> ContentCache::get(const Key& key, const Decode& decode) {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Looked up afresh after each wait, since the slot may have been filled, evicted or erased
      // meanwhile.
      auto it = slots_.find(key);
      if (it == slots_.end()) break;
      if (it->second.content) {
        uses_.splice(uses_.begin(), uses_, it->second.use);
        return it->second.content;
      }
      decoded_.wait(lock);  // another thread decodes it
    }
    slots_.emplace(key, Slot{nullptr, uses_.end()});
    ++decodes_;
  }
  std::shared_ptr<const Content> content;
  try {
    content = decode();
  } catch (...) {
    std::lock_guard lock(mutex_);
    // The empty slot has to go, or the waiters would sleep on; once woken, one of them claims the
    // key and tries again.
    slots_.erase(key);
    decoded_.notify_all();
    throw;
  }
  keep(key, content);
  return content;
}

void ContentCache::keep(const Key& key, std::shared_ptr<const Content> content) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_.at(key);
  slot.content = std::move(content);
  uses_.push_front(key);
  slot.use = uses_.begin();
  memory_ += slot.content->memory();
  if (slot.content->spooled()) spooled_ += slot.content->size;
  evict();
  decoded_.notify_all();
}

// Drops the least recently used contents until both bounds hold; the newest always stays, and a
// content still being read by a caller lives until that caller lets it go.
void ContentCache::evict() {
  while ((memory_ > memory_bound_ || spooled_ > spool_bound_) && uses_.size() > 1) {
    const Key oldest = uses_.back();
    uses_.pop_back();
    auto it = slots_.find(oldest);
    // Contents are const, so what is subtracted here equals what keep added.
    memory_ -= it->second.content->memory();
    if (it->second.content->spooled()) spooled_ -= it->second.content->size;
    slots_.erase(it);
  }
}

std::uint64_t ContentCache::decodes() const {
  std::lock_guard lock(mutex_);
  return decodes_;
}

}  // namespace vorc
