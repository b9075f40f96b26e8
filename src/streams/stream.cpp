/*
 * Moves bytes between callers and a file, a memory image, a source or a sink. On the reading side,
 * calls consume the window from pos_ to end_, and refill() replaces it once empty, feeding the
 * checksum and the progress count on the way. On the writing side, bytes gather before pos_ until
 * spill() passes them to emit(), which sums them and picks the destination. In both, the first
 * error sticks and stops later transfers, so a writer's caller learns of it from flush().
 * STREAM_RW owns the descriptor that the streams it hands out merely borrow.
 */
#include "streams/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/channels.h"

namespace vorc {

// ---- STREAM_READ ------------------------------------------------------------------------

STREAM_READ::STREAM_READ(std::span<const std::uint8_t> bytes)
    : length_(bytes.size()), delivered_(bytes.size()), memory_(bytes) {
  // The whole image counts as delivered from the start: the window is the image itself, refill()
  // has nothing to fetch, and current_offset() still begins at 0.
  pos_ = memory_.data();
  end_ = memory_.data() + memory_.size();
}

STREAM_READ::STREAM_READ(int fd, std::uint64_t start, std::uint64_t length, bool probe_past_end)
    : fd_(fd), start_(start), length_(length), probe_(probe_past_end) {}

STREAM_READ::STREAM_READ(ReadSource& source, std::uint64_t length) : source_(&source), length_(length) {}

// Call it only with an empty window. Until delivered_ is advanced near the end, it is the region
// offset of buffer_[0], and the steps before rely on that. Bytes read ahead of an error are still
// delivered; the next call then returns false.
bool STREAM_READ::refill() {
  if ((fd_ < 0 && source_ == nullptr) || delivered_ >= length_ || failed() || ended_early_) return false;
  check_interrupt();
  if (!buffer_) {
    // The extra byte is room for the probe: a region of 100 bytes gets a buffer of 101, want is
    // 100, and a probing read asks for 101.
    buffer_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, length_)) + 1;
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size_);
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size_ - 1, length_ - delivered_));
  if (source_ != nullptr) return refill_from_source(want);
  // The read that reaches the end of the region may ask for the byte after it.
  const std::size_t ask = want + (probe_ && delivered_ + want == length_ ? 1 : 0);
  std::size_t got = 0;
  while (got < ask) {
    const ssize_t n = ::pread(fd_, buffer_.get() + got, ask - got, static_cast<off_t>(start_ + delivered_ + got));
    if (n < 0) {
      if (errno == EINTR) {
        check_interrupt();
        continue;
      }
      fail(errno);
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Only the probe can bring more than want. Its byte is cut off here, before the sums, so it is
  // neither summed nor delivered.
  if (got > want) {
    extends_past_end_ = true;
    got = want;
  } else if (got < want && !failed()) {
    ended_early_ = true;
  }
  // After a rewind over 100000 summed bytes, blocks of 65536 and 34464 go into reread_, and the
  // second reaches reread_until_ and settles the comparison. A second reading that stops sooner is
  // not compared.
  if (reread_ && delivered_ < reread_until_) {
    const auto again = static_cast<std::size_t>(std::min<std::uint64_t>(got, reread_until_ - delivered_));
    reread_->add(std::span<const std::uint8_t>(buffer_.get(), again));
    if (delivered_ + again == reread_until_) {
      changed_on_reread_ = changed_on_reread_ || reread_->value() != first_reading_;
      reread_.reset();
    }
  }
  if (checksum_ != nullptr && delivered_ + got > summed_) {
    // After a rewind the first bytes were added already.
    const std::size_t skip = static_cast<std::size_t>(summed_ - delivered_);
    // With 50 bytes summed earlier and a block of 80 read from offset 0, skip is 50 and the last
    // 30 are added.
    checksum_->add(std::span<const std::uint8_t>(buffer_.get() + skip, got - skip));
    summed_ = delivered_ + got;
  }
  delivered_ += got;
  if (delivered_ > counted_) {  // a second reading after a rewind is not progress
    count_progress_bytes(delivered_ - counted_);
    counted_ = delivered_;
  }
  pos_ = buffer_.get();
  end_ = buffer_.get() + got;
  return got > 0;
}

// No loop is needed, as produce() gives less than want only when it has no more. Without a rewind
// nothing passes twice, so summed_ is not kept.
bool STREAM_READ::refill_from_source(std::size_t want) {
  const std::size_t got = source_->produce(buffer_.get(), want);
  if (got < want) ended_early_ = true;
  if (checksum_ != nullptr) checksum_->add(std::span<const std::uint8_t>(buffer_.get(), got));
  delivered_ += got;
  pos_ = buffer_.get();
  end_ = buffer_.get() + got;
  return got > 0;
}

int STREAM_READ::refill_and_get() {
  if (!refill()) return -1;
  return *pos_++;
}

std::size_t STREAM_READ::read(std::uint8_t* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == end_ && !refill()) break;
    const std::size_t take = std::min<std::size_t>(n - done, static_cast<std::size_t>(end_ - pos_));
    std::memcpy(dst + done, pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

// The view points into the stream's own buffer (or the image), so for a file or a source it holds
// only until the next refill overwrites it.
std::span<const std::uint8_t> STREAM_READ::next_block(std::size_t n) {
  if (pos_ == end_ && !refill()) return {};
  const std::size_t take = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - pos_));
  const std::span<const std::uint8_t> block(pos_, take);
  pos_ += take;
  return block;
}

void STREAM_READ::rewind() {
  assert(source_ == nullptr);  // what a source made is gone
  // For an image, end_ and delivered_ never change, so moving pos_ back is enough to bring the
  // offset to 0.
  if (fd_ < 0) {
    pos_ = memory_.data();
    return;
  }
  delivered_ = 0;
  ended_early_ = false;
  extends_past_end_ = false;
  // The window is emptied even if the first block is still buffered, so the bytes really come from
  // the file again. An earlier read error is not cleared and still stops refill().
  pos_ = end_ = buffer_.get();
  // The checksum holds what the first reading gave (a codec that counts the bytes, then codes
  // them); the file may have been rewritten in place since.
  if (checksum_ != nullptr && summed_ > 0) {
    first_reading_ = checksum_->value();
    reread_until_ = summed_;
    reread_ = std::make_unique<Checksum>();
  }
}

void STREAM_READ::add_to(Checksum& sum) {
  assert(checksum_ == nullptr && current_offset() == 0);
  checksum_ = &sum;
  // An image never passes through refill(), where a file's bytes are summed, so its bytes are
  // added here.
  if (fd_ < 0) {
    sum.add(memory_);
    summed_ = memory_.size();
  }
}

// ---- STREAM_WRITE -----------------------------------------------------------------------

STREAM_WRITE::STREAM_WRITE(std::vector<std::uint8_t>& image, std::uint64_t start)
    : image_(&image), base_(start), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {
  pos_ = buffer_.get();
  end_ = pos_ + kBufferSize;
}

STREAM_WRITE::STREAM_WRITE(int fd, std::uint64_t start)
    : fd_(fd), base_(start), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {
  pos_ = buffer_.get();
  end_ = pos_ + kBufferSize;
}

STREAM_WRITE::STREAM_WRITE(WriteSink& sink)
    : sink_(&sink), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {
  pos_ = buffer_.get();
  end_ = pos_ + kBufferSize;
}

STREAM_WRITE::STREAM_WRITE() : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {
  pos_ = buffer_.get();
  end_ = pos_ + kBufferSize;
}

STREAM_WRITE STREAM_WRITE::sink() { return STREAM_WRITE(); }

STREAM_WRITE::STREAM_WRITE(STREAM_WRITE&& other) noexcept
    : STREAM(std::move(other)),
      fd_(other.fd_),
      image_(other.image_),
      sink_(other.sink_),
      checksum_(other.checksum_),
      base_(other.base_),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      end_(other.end_) {
  // The buffer has moved away, so pos_ must be null too: the old stream's destructor then finds
  // zero pending bytes to spill.
  other.fd_ = -1;
  other.image_ = nullptr;
  other.sink_ = nullptr;
  other.checksum_ = nullptr;
  other.pos_ = other.end_ = nullptr;
}

STREAM_WRITE::~STREAM_WRITE() { flush(); }

// Places n bytes at base_ without moving it; the callers advance base_ afterwards. After a failure
// the bytes are dropped silently.
void STREAM_WRITE::emit(const std::uint8_t* src, std::size_t n) {
  if (n == 0 || failed()) return;
  if (checksum_ != nullptr) checksum_->add(std::span<const std::uint8_t>(src, n));
  if (sink_ != nullptr) {
    sink_->consume(std::span<const std::uint8_t>(src, n));
    return;
  }
  if (fd_ < 0 && image_ == nullptr) return;  // keeps nothing
  if (image_ != nullptr) {
    if (image_->size() == base_) {  // appended without zeroing the room first
      image_->insert(image_->end(), src, src + n);
      return;
    }
    // With an image of 10 bytes, base_ 16 and n 4, it grows to 20 and bytes 10 to 15 read as
    // zeros. A write inside the image leaves its size alone.
    if (image_->size() < base_ + n) image_->resize(static_cast<std::size_t>(base_ + n));
    std::memcpy(image_->data() + base_, src, n);
    return;
  }
  if (!holes_) {
    write_out(src, n, base_);
    return;
  }
  // Runs of bytes to write, between the whole zero blocks passed over.
  const std::uint64_t end = base_ + n;
  // Example: base_ 4000 and n 9000 end at 13000. If block 4096 to 8192 is all zeros, 96 bytes are
  // written at 4000, the run restarts at 8192, and the last call writes 4808 bytes there.
  std::uint64_t run = base_;  // where the run to write begins
  std::uint64_t at = base_;
  while (at < end && !failed()) {
    const std::uint64_t block_end = (at / kHoleBlock + 1) * kHoleBlock;
    const std::uint8_t* p = src + (at - base_);
    // This must be tested before the scan for zeros, which would otherwise read past the end of
    // src. A zero block split between two calls is therefore written as data.
    const bool whole = at % kHoleBlock == 0 && block_end <= end;
    if (whole && std::all_of(p, p + kHoleBlock, [](std::uint8_t b) { return b == 0; })) {
      write_out(src + (run - base_), static_cast<std::size_t>(at - run), run);
      run = block_end;
    }
    at = std::min(block_end, end);
  }
  write_out(src + (run - base_), static_cast<std::size_t>(end - run), run);
  written_end_ = std::max(written_end_, end);
}

void STREAM_WRITE::write_out(const std::uint8_t* src, std::size_t n, std::uint64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd_, src + done, n - done, static_cast<off_t>(at + done));
    if (w < 0) {
      if (errno == EINTR) {
        check_interrupt();
        continue;
      }
      fail(errno);
      return;
    }
    // A write that takes nothing sets no errno and would repeat forever, so it is turned into an
    // error.
    if (w == 0) {
      fail(ENOSPC);
      return;
    }
    done += static_cast<std::size_t>(w);
  }
}

// base_ moves on even when emit() failed, so current_offset() keeps counting what the caller
// handed over.
void STREAM_WRITE::spill() {
  check_interrupt();
  const std::size_t n = static_cast<std::size_t>(pos_ - buffer_.get());
  emit(buffer_.get(), n);
  base_ += n;
  pos_ = buffer_.get();
}

void STREAM_WRITE::write(const std::uint8_t* src, std::size_t n) {
  while (n > 0) {
    if (pos_ == end_) spill();
    const std::size_t room = static_cast<std::size_t>(end_ - pos_);
    // Bypassing is allowed only with nothing pending, or the bytes would go out of order. With 10
    // pending and 200000 to write, 65526 fill the buffer, it spills, and the remaining 134474 go
    // straight out.
    if (pos_ == buffer_.get() && n >= room) {  // large writes bypass the buffer
      check_interrupt();
      emit(src, n);
      base_ += n;
      return;
    }
    const std::size_t take = std::min(room, n);
    std::memcpy(pos_, src, take);
    pos_ += take;
    src += take;
    n -= take;
  }
}

// The spill comes first because it brings written_end_ up to date. If 8192 zero bytes at offset 0
// were all passed over, only the ftruncate makes the file that long.
bool STREAM_WRITE::flush() {
  spill();
  // A hole at the end: the file is given its length.
  if (holes_ && !failed() && ::ftruncate(fd_, static_cast<off_t>(written_end_)) != 0) fail(errno);
  return !failed();
}

void STREAM_WRITE::seek(std::uint64_t offset) {
  // Seeking to the current position is allowed even with a checksum or a sink, since the order of
  // bytes is not disturbed.
  if (offset == current_offset()) return;
  assert(checksum_ == nullptr && sink_ == nullptr);
  spill();
  base_ = offset;
}

// Bytes are summed when they leave the buffer, so any still pending here would be counted although
// written before the call.
void STREAM_WRITE::add_to(Checksum& sum) {
  assert(checksum_ == nullptr && pos_ == buffer_.get());
  checksum_ = &sum;
}

void STREAM_WRITE::start_writeback() {
  if (fd_ < 0) return;
  // Bytes still in the buffer are unknown to the system, so they go to the file first.
  spill();
  // A hint: a file system without it writes back later, and the fsync still does it all.
  ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// ---- STREAM_RW --------------------------------------------------------------------------

STREAM_RW::~STREAM_RW() { close(); }

// A failed fstat gives 0, the same as an empty file.
std::uint64_t STREAM_RW::size() const {
  if (image_ != nullptr) return image_->size();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

STREAM_READ STREAM_RW::reader(std::uint64_t start, std::uint64_t length) const {
  if (image_ != nullptr) {
    const std::uint64_t size = image_->size();
    // Clamping start first keeps size - from from wrapping: for an image of 100, start 90 and
    // length 20 give 10 bytes, and start 150 gives none. A file region is not clamped; its reader
    // reports ended_early() instead.
    const std::uint64_t from = std::min(start, size);
    const std::uint64_t len = std::min(length, size - from);
    return STREAM_READ(std::span<const std::uint8_t>(image_->data() + from, static_cast<std::size_t>(len)));
  }
  return STREAM_READ(fd_, start, length);
}

STREAM_WRITE STREAM_RW::writer(std::uint64_t start) {
  if (image_ != nullptr) return STREAM_WRITE(*image_, start);
  return STREAM_WRITE(fd_, start);
}

// Readers and writers handed out before hold the old descriptor number and must not be used after
// this.
void STREAM_RW::allow_writing(int rw_fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = rw_fd;
  writable_ = true;
}

// Failures are returned here and not recorded in the stream's error state. An interrupted write is
// simply retried, without check_interrupt().
bool STREAM_RW::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (image_ != nullptr) {
    if (image_->size() < offset + bytes.size()) image_->resize(static_cast<std::size_t>(offset + bytes.size()));
    std::copy(bytes.begin(), bytes.end(), image_->begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes leaves errno unset, but callers read it after false.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool STREAM_RW::truncate(std::uint64_t length) {
  if (image_ != nullptr) {
    image_->resize(static_cast<std::size_t>(length));
    return true;
  }
  return ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

bool STREAM_RW::sync() {
  if (image_ != nullptr) return true;
  return fd_ >= 0 && ::fsync(fd_) == 0;
}

bool STREAM_RW::close() {
  if (fd_ < 0) return true;
  // fd_ is cleared before closing, so a second call, such as the destructor's, does nothing even
  // when this one reports an error.
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace vorc
