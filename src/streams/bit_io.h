// The bit layer under the Huffman and LZW codecs: bit streams over the byte streams, most
// significant bit of every byte first. Bit k of a stream (from 0) is bit 7 - (k mod 8) of byte
// k / 8; n bits take ceil(n / 8) bytes, the last one padded with zero bits. A bit stream carries
// no length and no end mark: its reader knows from elsewhere how many bits to take.
//
// Both directions move bits through a 64-bit word, so a code of up to 32 bits (writing) or 56 bits
// (reading) costs a shift and an or rather than a call per bit.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "streams/stream.h"
#include "support/big_endian.h"

namespace vorc {

// Appends bits to a STREAM_WRITE. Bytes reach the stream in groups, and at the latest at
// flush_bitset(); every writer of bits ends with flush_bitset(), so that its data end on a byte
// boundary and nothing is left pending. Bits not flushed when the object goes are lost.
// Byte writes to the stream are allowed only while no bits are pending (before the first
// put_bit or right after flush_bitset).
class BitOutput {
 public:
  explicit BitOutput(STREAM_WRITE& out) : out_(out) {}
  BitOutput(const BitOutput&) = delete;
  BitOutput& operator=(const BitOutput&) = delete;

  // Appends one bit; any nonzero bit is a 1.
  void put_bit(unsigned bit) { put_bits(bit != 0 ? 1u : 0u, 1); }

  // Appends the low `width` bits of value (0 <= width <= 64), bit width - 1 first.
  void put_bits(std::uint64_t value, int width) {
    assert(width >= 0 && width <= 64);
    if (width > 32) {
      put_bits(value >> 32, width - 32);
      width = 32;
    }
    value &= (std::uint64_t{1} << width) - 1;
    word_ = (word_ << width) | value;
    count_ += width;
    if (count_ >= 32) spill_word();
  }

  // Writes out every pending bit; a started byte is padded with zero bits. Writes nothing when
  // no bit is pending, so two calls in a row write at most one byte.
  void flush_bitset();

 private:
  // Moves the oldest 32 pending bits into the byte buffer.
  void spill_word() {
    count_ -= 32;
    const auto v = static_cast<std::uint32_t>(word_ >> count_);
    if (fill_ + 4 > bytes_.size()) drain();
    store_be32(bytes_.data() + fill_, v);
    fill_ += 4;
  }
  // Hands the byte buffer to the stream.
  void drain();

  STREAM_WRITE& out_;
  std::uint64_t word_ = 0;  // the low count_ bits are pending, oldest highest
  int count_ = 0;           // below 32 between calls
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(4096);
  std::size_t fill_ = 0;
};

// Takes bits from a STREAM_READ, starting at the stream's current byte. Bytes are taken from the
// stream ahead of need (up to a block), so the stream's position says nothing once bits are read;
// the data are expected to run to the end of the stream's region.
//
// Past the end of the data the window reads as zero bits, and available() tells how many real bits
// remain: a reader that needs more than that has met the end of its data (take_bits reports it
// through overrun()).
class BitInput {
 public:
  // Longest read that one refill() guarantees (when the data hold that many bits).
  static constexpr int kMaxPeek = 56;

  explicit BitInput(STREAM_READ& in) : in_(in) {}
  BitInput(const BitInput&) = delete;
  BitInput& operator=(const BitInput&) = delete;

  // Tops the window up to at least kMaxPeek bits, or to the end of the data.
  void refill() {
    if (count_ >= kMaxPeek) return;
    // Bits below count_ are zero or already the same data, so or-ing a whole word is safe.
    Cursor c = cursor();
    if (c.refill()) {
      restore(c);
      return;
    }
    refill_slow();
  }

  // Real bits in the window.
  int available() const { return count_; }
  // The next k bits (1 <= k <= kMaxPeek), most significant first; zero beyond the data.
  // Call refill() first.
  std::uint64_t peek(int k) const {
    assert(k >= 1 && k <= 64);
    return window_ >> (64 - k);
  }
  // Drops k bits (k <= available()).
  void skip(int k) {
    assert(k >= 0 && k <= count_);
    window_ = k == 64 ? 0 : window_ << k;
    count_ -= k;
  }

  // Takes the next k bits (0 <= k <= kMaxPeek). When the data hold fewer, returns 0, marks the
  // input as overrun and takes nothing.
  std::uint64_t take_bits(int k) {
    assert(k >= 0 && k <= kMaxPeek);
    if (k == 0) return 0;
    if (count_ < k) {
      refill();
      if (count_ < k) {
        overrun_ = true;
        return 0;
      }
    }
    const std::uint64_t v = peek(k);
    skip(k);
    return v;
  }
  // Takes the next bit: zero or nonzero (0 past the end, which marks overrun).
  unsigned read_bit() { return static_cast<unsigned>(take_bits(1)); }

  // A take_bits or read_bit asked for more bits than the data hold.
  bool overrun() const { return overrun_; }

  // The window and the rest of the current block as plain values, for a decoder's inner loop to
  // keep in registers (stores to its output cannot alias them). Hand them back with restore()
  // before the next call on the BitInput.
  struct Cursor {
    std::uint64_t window;
    int count;
    const std::uint8_t* pos;
    const std::uint8_t* end;

    // Tops the window up to at least kMaxPeek bits from the block; false, with nothing done, when
    // fewer than 8 bytes of the block are left (BitInput::refill() then goes on).
    bool refill() {
      if (end - pos < 8) return false;
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | pos[i];
      window |= v >> count;
      pos += (63 - count) >> 3;
      count |= 56;
      return true;
    }
    std::uint64_t peek(int k) const { return window >> (64 - k); }
    // Drops k bits, 0 <= k < 64 and k <= count.
    void skip(int k) {
      window <<= k;
      count -= k;
    }
  };
  Cursor cursor() const { return {window_, count_, pos_, end_}; }
  void restore(const Cursor& c) {
    window_ = c.window;
    count_ = c.count;
    pos_ = c.pos;
    end_ = c.end;
  }

 private:
  void refill_slow();

  STREAM_READ& in_;
  std::uint64_t window_ = 0;  // the next count_ bits at the top, then zeros or the same data
  int count_ = 0;
  bool overrun_ = false;
  const std::uint8_t* pos_ = nullptr;  // the rest of the block taken from the stream
  const std::uint8_t* end_ = nullptr;
};

}  // namespace vorc
