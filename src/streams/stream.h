// Buffered byte streams over files (and over memory, for tests and fuzzers, or over a source
// or a sink that makes or takes the bytes as they pass: sealing), each with its own logical
// offset. Reads and writes go through a block buffer with positioned system calls, so
// several streams on one file never disturb each other's position.
//
//   STREAM        the common part: a file descriptor or a memory image, an error state
//   STREAM_READ   a region [start, start + length) of a file, read forward, rewindable
//   STREAM_WRITE  writes from a position on, seekable
//   STREAM_RW     the packfile of a reading run: hands out readers and writers on its regions
//
// A read or write stream can add the bytes it moves to a Checksum as they pass, so a file's
// checksum costs no second reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "streams/checksum.h"
#include "support/big_endian.h"

namespace vorc {

class STREAM {
 public:
  STREAM() = default;
  STREAM(const STREAM&) = delete;
  STREAM& operator=(const STREAM&) = delete;
  STREAM(STREAM&&) = default;
  STREAM& operator=(STREAM&&) = default;
  virtual ~STREAM() = default;

  // An I/O error was met; errno_value() says which.
  bool failed() const { return error_ != 0; }
  int errno_value() const { return error_; }

 protected:
  void fail(int err) {
    if (error_ == 0) error_ = err;
  }
  int error_ = 0;
};

// Where a STREAM_READ takes bytes that are made as they are read (the opened chunks of sealed
// data) rather than read from a file or memory.
class ReadSource {
 public:
  virtual ~ReadSource() = default;
  // Puts up to n of the next bytes at dst and says how many; fewer than n only when no more
  // can be had.
  virtual std::size_t produce(std::uint8_t* dst, std::size_t n) = 0;
};

// Where a STREAM_WRITE puts what is written, in order, instead of a file or memory (a sealer).
class WriteSink {
 public:
  virtual ~WriteSink() = default;
  virtual void consume(std::span<const std::uint8_t> bytes) = 0;
};

class STREAM_READ : public STREAM {
 public:
  static constexpr std::size_t kBufferSize = 1 << 16;

  // Reads the bytes of a memory image (which must outlive the stream).
  explicit STREAM_READ(std::span<const std::uint8_t> bytes);
  // Reads length bytes of the file fd from its offset start on. The descriptor stays the caller's.
  // With probe_past_end, the read that reaches the region's end also asks for one byte more, so
  // extends_past_end() tells whether the file holds more than the region, at no extra call.
  STREAM_READ(int fd, std::uint64_t start, std::uint64_t length, bool probe_past_end = false);
  // Reads length bytes made by source (which must outlive the stream), as they are asked for;
  // a source that gives fewer ends the region early. Not rewindable.
  STREAM_READ(ReadSource& source, std::uint64_t length);

  // The next byte, or -1 once the region is exhausted (or the file ended, or failed, before it).
  int get() {
    if (pos_ != end_) return *pos_++;
    return refill_and_get();
  }
  // Reads up to n bytes into dst; fewer only at the end of the region or on a failure.
  std::size_t read(std::uint8_t* dst, std::size_t n);
  // Makes the bytes of the next block available in place, without copying: at most n, at least
  // one unless the region is exhausted. The returned bytes count as read.
  std::span<const std::uint8_t> next_block(std::size_t n);
  // The bytes buffered and not delivered yet, the buffer refilled first when it holds none
  // (empty only once the region is exhausted). They count as read only as skip() passes over
  // them, so a decoder may look ahead in place and still stop exactly after what it used.
  std::span<const std::uint8_t> buffered() {
    if (pos_ == end_) refill();
    return {pos_, static_cast<std::size_t>(end_ - pos_)};
  }
  // Delivers n bytes of buffered() (n at most its size).
  void skip(std::size_t n) { pos_ += n; }

  // Back to the first byte of the region. With a checksum (add_to), the bytes read again are
  // compared with what was read the first time, once they reach as far: changed_on_reread().
  void rewind();

  // From now on every byte of the region is added to sum as it is taken from the file, once
  // and in order: bytes read again after a rewind are not added again. Call it before the first
  // read; a memory image adds all its bytes at once. sum must outlive the stream's reading.
  void add_to(Checksum& sum);

  // Bytes delivered so far.
  std::uint64_t current_offset() const { return delivered_ - static_cast<std::uint64_t>(end_ - pos_); }
  // Bytes of the region not delivered yet.
  std::uint64_t remaining() const { return length_ - current_offset(); }
  std::uint64_t length() const { return length_; }
  // The file ended before the region did (it shrank while being read).
  bool ended_early() const { return ended_early_; }
  // The file held a byte past the region when its last bytes were read (it grew).
  bool extends_past_end() const { return extends_past_end_; }
  // Bytes read again after a rewind differ from those read before (the file was rewritten in
  // place): what a codec made of the two readings does not agree with the checksum.
  bool changed_on_reread() const { return changed_on_reread_; }

 private:
  int refill_and_get();
  bool refill_from_source(std::size_t want);
  bool refill();

  int fd_ = -1;
  ReadSource* source_ = nullptr;
  std::uint64_t start_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t delivered_ = 0;  // bytes moved into the buffer so far
  bool ended_early_ = false;
  bool probe_ = false;
  bool extends_past_end_ = false;
  Checksum* checksum_ = nullptr;
  std::uint64_t summed_ = 0;   // bytes of the region added to checksum_
  std::uint64_t counted_ = 0;  // bytes of the region counted toward the run's progress
  // After a rewind: the checksum of the bytes read before it, and that of the same bytes read
  // again, until they reach as far.
  std::uint64_t first_reading_ = 0;
  std::uint64_t reread_until_ = 0;
  std::unique_ptr<Checksum> reread_;
  bool changed_on_reread_ = false;
  std::span<const std::uint8_t> memory_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // not zeroed: only what was read into it is delivered
  std::size_t buffer_size_ = 0;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

class STREAM_WRITE : public STREAM {
 public:
  static constexpr std::size_t kBufferSize = 1 << 16;

  // Writes into a memory image, growing it as needed (it must outlive the stream).
  explicit STREAM_WRITE(std::vector<std::uint8_t>& image, std::uint64_t start = 0);
  // Writes into the file fd from offset start on. The descriptor stays the caller's.
  STREAM_WRITE(int fd, std::uint64_t start);
  // Hands what is written to sink (which must outlive the stream), in order. Not seekable.
  explicit STREAM_WRITE(WriteSink& sink);
  // Keeps nothing: what is written only passes through (to a checksum, see add_to).
  static STREAM_WRITE sink();
  STREAM_WRITE(STREAM_WRITE&& other) noexcept;
  STREAM_WRITE& operator=(STREAM_WRITE&&) = delete;
  ~STREAM_WRITE() override;  // flushes what is pending; check flush() to learn of failures

  void put(std::uint8_t b) {
    if (pos_ == end_) spill();
    *pos_++ = b;
  }
  void write(const std::uint8_t* src, std::size_t n);
  void write(std::span<const std::uint8_t> bytes) { write(bytes.data(), bytes.size()); }
  void put_short(std::uint16_t v) {
    for (const std::uint8_t b : be16_bytes(v)) put(b);
  }
  void put_integer(std::uint32_t v) {
    for (const std::uint8_t b : be32_bytes(v)) put(b);
  }

  // Writes out what is pending; false when any write of the stream failed.
  bool flush();
  // Flushes, then goes on writing at offset. Not while a checksum is attached.
  void seek(std::uint64_t offset);

  // From now on, in a file, every whole block of kHoleBlock zero bytes (at a multiple of
  // kHoleBlock in the file) is left a hole rather than written, and flush gives the file its
  // length. For a new, empty file: what is passed over reads as zeros.
  static constexpr std::size_t kHoleBlock = 4096;
  void make_holes() { holes_ = fd_ >= 0; }

  // From now on every byte written is added to sum, in order. Call it while nothing is pending
  // (before the first write or right after a flush); sum must outlive the stream's writing.
  void add_to(Checksum& sum);
  // Asks the system to start writing to disk what the stream has written to its file so far,
  // without waiting for it, so that a later fsync has less left to wait for; nothing for an
  // image.
  void start_writeback();
  // The offset the next byte goes to.
  std::uint64_t current_offset() const { return base_ + static_cast<std::uint64_t>(pos_ - buffer_.get()); }

 private:
  STREAM_WRITE();
  void spill();
  void emit(const std::uint8_t* src, std::size_t n);
  void write_out(const std::uint8_t* src, std::size_t n, std::uint64_t at);

  int fd_ = -1;
  std::vector<std::uint8_t>* image_ = nullptr;
  WriteSink* sink_ = nullptr;
  Checksum* checksum_ = nullptr;
  std::uint64_t base_ = 0;                  // file offset of buffer_[0]
  std::unique_ptr<std::uint8_t[]> buffer_;  // kBufferSize bytes, not zeroed: only what is written is read
  std::uint8_t* pos_ = nullptr;
  std::uint8_t* end_ = nullptr;
  bool holes_ = false;
  std::uint64_t written_end_ = 0;  // with holes: the end of what was written, holes included
};

// The packfile of a reading run, open for reading and writing, or a memory image of one.
class STREAM_RW : public STREAM {
 public:
  explicit STREAM_RW(std::vector<std::uint8_t>& image) : image_(&image) {}
  // Takes ownership of fd, which is open for reading and writing, or for reading only when not
  // writable (write access is then given later with allow_writing).
  explicit STREAM_RW(int fd, bool writable = true) : fd_(fd), writable_(writable) {}
  ~STREAM_RW() override;

  // Whether the stream may be written to.
  bool writable() const { return image_ != nullptr || writable_; }
  // The descriptor (-1 for a memory image).
  int fd() const { return fd_; }
  // Goes on with rw_fd, open for reading and writing on the same file, in place of the
  // read-only descriptor, which is closed.
  void allow_writing(int rw_fd);

  std::uint64_t size() const;
  // Writes bytes at offset in one go; false on failure (errno tells why).
  bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Cuts the file to length bytes; false on failure (errno tells why).
  bool truncate(std::uint64_t length);
  STREAM_READ reader(std::uint64_t start, std::uint64_t length) const;
  STREAM_WRITE writer(std::uint64_t start);
  // Makes the file durable; false on failure (and closes nothing).
  bool sync();
  // Closes the file; false when closing reports an error.
  bool close();

 private:
  int fd_ = -1;
  bool writable_ = true;
  std::vector<std::uint8_t>* image_ = nullptr;
};

}  // namespace vorc
