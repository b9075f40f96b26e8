// LZW. Both dictionaries are kept by the codec object from file to file, and emptied per file:
//   encoder  one open-addressing table whose 8-byte slots hold key and code together (CODE_TABLE
//            below), placed by the hash of each string's bytes up to 2^22 slots (the hashes kept
//            by code, 4 bytes each) and by key past that, at most 15 bytes an entry;
//   decoder  prefix code, last byte and length of every code in chunks that grow without copying,
//            9 bytes an entry; a string is written by walking its prefixes back from its last
//            byte, straight into the output buffer, and that walk ends at its first byte.
//
// Damaged entries are refused with a fault: a first code above 255, a code above the next free
// one, codes that end before the entry's size, or a string that runs past it.
#include "codecs/lzw.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/algorithms.h"
#include "streams/bit_io.h"

namespace vorc {

int lzw_code_width(std::uint64_t m) { return std::max(9, static_cast<int>(std::bit_width(255 + m))); }

namespace {

constexpr std::size_t kBlock = 1 << 16;
constexpr std::uint32_t kFirstString = 256;

// The hash of a string's bytes, extended a byte at a time: hash(b) = b + 1 and
// hash(s + b) = (hash(s) + b + 1) x kStringMul (mod 2^32). It is known from the bytes alone,
// before the code of s is; strings whose hashes meet are told apart by their keys.
constexpr std::uint32_t kStringMul = 0x9E3779B1u;
constexpr std::uint32_t byte_hash(std::uint8_t byte) { return byte + 1u; }
constexpr std::uint32_t string_hash(std::uint32_t prefix_hash, std::uint8_t byte) {
  return (prefix_hash + byte + 1) * kStringMul;
}

// A growable array of T in chunks of 2^16: appending never moves what is stored.
template <typename T>
class CHUNKED {
 public:
  static constexpr unsigned kShift = 16;
  static constexpr std::size_t kChunk = std::size_t{1} << kShift;

  T& operator[](std::size_t i) { return chunks_[i >> kShift][i & (kChunk - 1)]; }
  const T& operator[](std::size_t i) const { return chunks_[i >> kShift][i & (kChunk - 1)]; }
  std::size_t size() const { return size_; }
  // Empties the array; its chunks are kept for reuse.
  void clear() { size_ = 0; }
  void push_back(const T& value) {
    if ((size_ & (kChunk - 1)) == 0 && (size_ >> kShift) == chunks_.size()) {
      chunks_.push_back(std::make_unique_for_overwrite<T[]>(kChunk));
    }
    (*this)[size_++] = value;
  }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

// The encoder's bit writer: the bits not yet in whole bytes wait at the top of a word, which is
// stored whole (eight bytes, most significant first) after every code; the whole bytes are kept
// and the rest is stored again with the next code. No branch per code; the byte buffer needs
// eight bytes of room past the last whole byte.
struct CODE_BITS {
  std::uint64_t word = 0;  // the pending bits, oldest highest, from bit 63 down
  int count = 0;           // below 8 between codes
  std::uint8_t* pos = nullptr;

  // Appends the low `width` bits of code (width <= 33, code below 2^width).
  void put(std::uint64_t code, int width) {
    word |= code << (64 - count - width);
    count += width;
    std::uint64_t be = word;
    if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
    std::memcpy(pos, &be, sizeof be);
    pos += count >> 3;
    word <<= count & ~7;
    count &= 7;
  }
  // The started byte, padded with zero bits, becomes a whole one.
  void finish() {
    if (count == 0) return;
    *pos++ = static_cast<std::uint8_t>(word >> 56);
    word = 0;
    count = 0;
  }
};

// The encoder's dictionary: (prefix code, byte) -> code, in one open-addressing table (linear
// probing, at most 80 % full) whose slots hold the key and the code together, so that a lookup
// costs a single load. While codes stay below NARROW::kLimit a slot is 8 bytes; the code that
// reaches it moves the table to 12-byte slots (WIDE).
struct NARROW {
  struct SLOT {
    std::uint64_t bits;  // 0 empty; else the code (27 bits), the key complemented (35), a mark
  };
  static constexpr std::uint64_t kLimit = (std::uint64_t{1} << 27) - 1;  // codes below it
  static constexpr std::uint64_t kCodeMask = (std::uint64_t{1} << 27) - 1;
  static constexpr std::uint64_t kKeyField = ((std::uint64_t{1} << 35) - 1) << 27;
  static constexpr std::uint64_t kMoved = std::uint64_t{1} << 63;

  // The key complemented, so that an empty slot matches no key (prefix codes stay below kLimit).
  static std::uint64_t probe_key(std::uint64_t key) { return (~key << 27) & kKeyField; }
  static bool matches(SLOT s, std::uint64_t probe) { return (s.bits & kKeyField) == probe; }
  static bool empty(SLOT s) { return s.bits == 0; }
  static std::uint32_t code(SLOT s) { return static_cast<std::uint32_t>(s.bits & kCodeMask); }
  static std::uint64_t key(SLOT s) { return (~s.bits & kKeyField) >> 27; }
  static SLOT make(std::uint64_t key, std::uint32_t code) { return {probe_key(key) | code}; }
  static bool moved(SLOT s) { return (s.bits & kMoved) != 0; }
  static void set_moved(SLOT& s, bool on) { s.bits = on ? s.bits | kMoved : s.bits & ~kMoved; }
};

struct WIDE {
  struct SLOT {
    std::uint32_t code;  // 0 empty
    std::uint32_t prefix;
    std::uint32_t byte;  // and the mark in the top bit
  };
  static constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  static constexpr std::uint32_t kMoved = std::uint32_t{1} << 31;

  static std::uint64_t probe_key(std::uint64_t key) { return key; }
  static bool matches(SLOT s, std::uint64_t probe) { return s.code != 0 && key(s) == probe; }
  static bool empty(SLOT s) { return s.code == 0; }
  static std::uint32_t code(SLOT s) { return s.code; }
  static std::uint64_t key(SLOT s) { return (std::uint64_t{s.prefix} << 8) | (s.byte & 0xFF); }
  static SLOT make(std::uint64_t key, std::uint32_t code) {
    return {code, static_cast<std::uint32_t>(key >> 8), static_cast<std::uint32_t>(key & 0xFF)};
  }
  static bool moved(SLOT s) { return (s.byte & kMoved) != 0; }
  static void set_moved(SLOT& s, bool on) { s.byte = on ? s.byte | kMoved : s.byte & ~kMoved; }
};

// The strings of two bytes, by their two bytes: 2^16 codes in a table kept from file to file. A
// code is stored as the file's stamp plus (code - 255), so anything at or below the stamp is left
// from an earlier file and the table is cleared only when the stamps run out. Every string is
// looked up first with a single-byte prefix, so this table takes the first step of every string
// from the cache, and almost every step on data whose strings rarely repeat.
class PAIR_TABLE {
 public:
  // A file of size bytes gives fewer than size + 1 codes.
  void start_file(std::uint32_t size) {
    if (table_.empty() || 0xFFFFFFFFu - next_stamp_ < std::uint64_t{size} + 1) {
      table_.assign(std::size_t{1} << 16, 0);
      next_stamp_ = 0;
    }
    stamp_ = next_stamp_;
    next_stamp_ = stamp_ + size + 1;
  }
  std::uint32_t& at(std::uint32_t byte1, std::uint8_t byte2) { return table_[(byte1 << 8) | byte2]; }
  bool holds(std::uint32_t v) const { return v > stamp_; }
  std::uint32_t code(std::uint32_t v) const { return v - stamp_ + 255; }
  std::uint32_t value(std::uint64_t code) const { return stamp_ + static_cast<std::uint32_t>(code - 255); }

 private:
  std::vector<std::uint32_t> table_;
  std::uint32_t stamp_ = 0;
  std::uint32_t next_stamp_ = 0;
};

// The table in one slot format, in one of two placements:
//   by content  the first slot of a string is the top bits of the hash of its bytes, so the slot
//               of each step of a lookup chain is known from the input before the step before it
//               has been answered, and the loads of a chain overlap; the length is a power of
//               two (up to pow2_until slots, kPow2Until but in tests) and the table doubles into a
//               second block, taking each entry's hash from the hashes of the file's codes;
//   by key      the first slot of (prefix code, byte) is the high half of key x kMul scaled to
//               the length; the table grows by half in place, with no memory for hashes (15
//               bytes an entry at most). A table by content that outgrows pow2_until slots moves
//               to this placement as it grows.
// The blocks are kept from file to file.
template <typename FORMAT>
class CODE_TABLE {
 public:
  using SLOT = typename FORMAT::SLOT;
  static constexpr std::size_t kPow2Until = std::size_t{1} << 22;

  CODE_TABLE() = default;
  CODE_TABLE(const CODE_TABLE&) = delete;
  CODE_TABLE& operator=(const CODE_TABLE&) = delete;
  ~CODE_TABLE() {
    std::free(slots_);
    std::free(spare_);
  }

  void set_pow2_until(std::size_t n) { pow2_until_ = n; }
  // The hashes of the file's strings by code - 256, which a table by content takes when it doubles.
  void set_hashes(const std::uint32_t* hashes) { hashes_ = hashes; }

  // Empties the table and makes it about n slots long (a power of two, at least 64), placed by
  // content or by key.
  void reset(std::size_t n, bool by_content) {
    n = std::bit_ceil(std::clamp<std::size_t>(n, 64, pow2_until_));
    by_content_ = by_content;
    reserve(n);
    set_size(n);
    std::memset(static_cast<void*>(slots_), 0, n * sizeof(SLOT));
    entries_ = 0;
  }
  // Gives the block back.
  void release() {
    std::free(slots_);
    std::free(spare_);
    slots_ = spare_ = nullptr;
    spare_capacity_ = 0;
    size_ = capacity_ = entries_ = grow_at_ = 0;
  }

  std::size_t size() const { return size_; }
  bool by_content() const { return by_content_; }

  // Adds key with code, whose string has the given hash; key must not be in the table.
  void add(std::uint64_t key, std::uint32_t code, std::uint32_t hash) {
    std::size_t i = by_content_ ? content_home(hash) : key_home(key);
    while (!FORMAT::empty(slots_[i])) i = next(i);
    slots_[i] = FORMAT::make(key, code);
    if (++entries_ > grow_at_) grow();
  }
  // Calls f(key, code) for every entry.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (!FORMAT::empty(slots_[i])) f(FORMAT::key(slots_[i]), FORMAT::code(slots_[i]));
    }
  }

  // Codes the bytes [p, end) on from the working string w, whose bytes hash to h: every string
  // found in the table is followed on, every one that is not gets the code next_code (by content,
  // its hash goes to hashes[next_code - 256]) and w is written to bits at the given width. Returns
  // where it stopped: at end, right after giving the code limit - 1, or after the table grew.
  const std::uint8_t* code_run(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t& w, std::uint32_t& h,
                               std::uint64_t& next_code, std::uint64_t limit, int width, CODE_BITS& bits,
                               PAIR_TABLE& pairs, std::uint32_t* hashes) {
    return by_content_ ? code_run<true>(p, end, w, h, next_code, limit, width, bits, pairs, hashes)
                       : code_run<false>(p, end, w, h, next_code, limit, width, bits, pairs, hashes);
  }

 private:
  template <bool kByContent>
  const std::uint8_t* code_run(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t& w_io, std::uint32_t& h_io,
                               std::uint64_t& next_code_io, std::uint64_t limit, int width, CODE_BITS& bits_io,
                               PAIR_TABLE& pairs, std::uint32_t* hashes) {
    SLOT* const slots = slots_;
    const std::size_t size = size_;
    const int shift = shift_;
    std::uint32_t w = w_io;
    std::uint32_t h = h_io;
    std::uint64_t next_code = next_code_io;
    CODE_BITS bits = bits_io;
    // Entries may be added to this table until it must grow.
    const std::size_t room = grow_at_ - entries_;
    std::size_t added = 0;
    while (p != end) {
      const std::uint8_t c = *p++;
      const std::uint32_t hc = kByContent ? string_hash(h, c) : 0;  // the hash of w + c
      if (w < 256) {                                                // a string of two bytes
        std::uint32_t& v = pairs.at(w, c);
        if (pairs.holds(v)) {
          w = pairs.code(v);
          h = hc;
          continue;
        }
        bits.put(w, width);  // the string w + c gets the next code
        v = pairs.value(next_code);
        if constexpr (kByContent) hashes[next_code - kFirstString] = hc;
        w = c;
        h = byte_hash(c);
        if (++next_code >= limit) break;
        continue;
      }
      const std::uint64_t key = (std::uint64_t{w} << 8) | c;
      const std::uint64_t probe = FORMAT::probe_key(key);
      std::size_t i = kByContent ? static_cast<std::size_t>(hc >> shift) : key_home(key, size);
      for (;;) {
        const SLOT s = slots[i];
        if (FORMAT::matches(s, probe)) {
          w = FORMAT::code(s);
          h = hc;
          goto found;
        }
        if (FORMAT::empty(s)) break;
        i = kByContent ? (i + 1) & (size - 1) : (i + 1 == size ? 0 : i + 1);
      }
      bits.put(w, width);  // the string w + c gets the next code
      slots[i] = FORMAT::make(key, static_cast<std::uint32_t>(next_code));
      if constexpr (kByContent) hashes[next_code - kFirstString] = hc;
      w = c;
      h = byte_hash(c);
      ++next_code;
      if (++added > room || next_code >= limit) break;
    found:;
    }
    entries_ += added;
    w_io = w;
    h_io = h;
    next_code_io = next_code;
    bits_io = bits;
    if (entries_ > grow_at_) grow();
    return p;
  }

  static constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

  static std::size_t key_home(std::uint64_t key, std::size_t size) {
    const std::uint64_t h = (key * kMul) >> 32;  // the well-mixed high half
    return static_cast<std::size_t>((h * size) >> 32);
  }
  std::size_t key_home(std::uint64_t key) const { return key_home(key, size_); }
  std::size_t content_home(std::uint32_t hash) const { return static_cast<std::size_t>(hash >> shift_); }
  const std::uint32_t& hash_of(SLOT s) const { return hashes_[FORMAT::code(s) - kFirstString]; }
  std::size_t next(std::size_t i) const { return i + 1 == size_ ? 0 : i + 1; }

  void set_size(std::size_t n) {
    size_ = n;
    shift_ = by_content_ ? 32 - std::countr_zero(n) : 0;
    grow_at_ = n / 5 * 4;
  }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    void* block = std::realloc(static_cast<void*>(slots_), n * sizeof(SLOT));
    if (block == nullptr) throw std::bad_alloc();
    slots_ = static_cast<SLOT*>(block);
    capacity_ = n;
  }

  void grow() {
    if (by_content_ && size_ < pow2_until_) {
      double_by_copy();
    } else {
      by_content_ = false;
      grow_by_half();
    }
  }

  // A table by content doubles into a second block (kept for the next doubling): the first slot
  // of a string is the top bits of its hash, so entries taken in slot order land in about slot
  // order, and both blocks are gone through from front to back; the hashes, read by code, are
  // fetched a little ahead.
  void double_by_copy() {
    constexpr std::size_t kAhead = 16;
    const std::size_t old = size_;
    const std::size_t n = 2 * old;
    if (spare_capacity_ < n) {
      std::free(spare_);
      spare_ = static_cast<SLOT*>(std::malloc(n * sizeof(SLOT)));
      spare_capacity_ = spare_ == nullptr ? 0 : n;
      if (spare_ == nullptr) throw std::bad_alloc();
    }
    std::memset(static_cast<void*>(spare_), 0, n * sizeof(SLOT));
    SLOT* const from = slots_;
    std::swap(slots_, spare_);
    std::swap(capacity_, spare_capacity_);
    set_size(n);
    for (std::size_t k = 0; k < old; ++k) {
      if (k + kAhead < old && !FORMAT::empty(from[k + kAhead])) __builtin_prefetch(&hash_of(from[k + kAhead]));
      if (FORMAT::empty(from[k])) continue;
      std::size_t i = content_home(hash_of(from[k]));
      while (!FORMAT::empty(slots_[i])) i = (i + 1) & (n - 1);
      slots_[i] = from[k];
    }
  }

  // The table grows by half in place, placed by key: the block is extended (a large one without
  // a copy) and every entry is taken out in turn and put where the new length sends it. That
  // slot is either free or held by an entry not moved yet, which is taken out in its stead and
  // placed next; moved entries stay where they are, so the probe run of each stays unbroken.
  // Where the entries were before does not matter, so this also moves a table by content.
  void grow_by_half() {
    std::free(spare_);  // from here on the table grows in place
    spare_ = nullptr;
    spare_capacity_ = 0;
    const std::size_t old = size_;
    const std::size_t n = old + old / 2;
    reserve(n);
    std::memset(static_cast<void*>(slots_ + old), 0, (n - old) * sizeof(SLOT));
    set_size(n);
    for (std::size_t k = 0; k < old; ++k) {
      SLOT s = slots_[k];
      if (FORMAT::empty(s) || FORMAT::moved(s)) continue;
      slots_[k] = SLOT{};
      for (;;) {
        std::size_t i = key_home(FORMAT::key(s));
        while (!FORMAT::empty(slots_[i]) && FORMAT::moved(slots_[i])) i = next(i);
        const SLOT displaced = slots_[i];
        FORMAT::set_moved(s, true);
        slots_[i] = s;
        if (FORMAT::empty(displaced)) break;
        s = displaced;
      }
    }
    for (std::size_t k = 0; k < n; ++k) FORMAT::set_moved(slots_[k], false);
  }

  std::size_t pow2_until_ = kPow2Until;
  const std::uint32_t* hashes_ = nullptr;
  bool by_content_ = true;
  SLOT* slots_ = nullptr;
  std::size_t size_ = 0;
  int shift_ = 0;  // by content: 32 - log2(size_)
  std::size_t capacity_ = 0;
  std::size_t entries_ = 0;
  std::size_t grow_at_ = 0;
  SLOT* spare_ = nullptr;  // the block a table by content doubles into
  std::size_t spare_capacity_ = 0;
};

// Tracks the width rule while codes are written or read.
class CODE_WIDTH {
 public:
  // The width of the next code; counts it.
  int next() {
    if (255 + count_ >= limit_) {
      ++width_;
      limit_ <<= 1;
    }
    ++count_;
    return width_;
  }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t limit_ = 512;
  int width_ = 9;
};

class ENCODE_LZW final : public CODEC {
 public:
  ENCODE_LZW(const AlgorithmRow& row, std::uint64_t narrow_limit, std::size_t pow2_until)
      : CODEC(row), narrow_limit_(narrow_limit), content_codes_((std::size_t{1} << 16) + pow2_until / 5 * 4 + 1) {
    narrow_.set_pow2_until(pow2_until);
    wide_.set_pow2_until(pow2_until);
  }

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) override {
    if (size == 0) return {};
    if (bytes_.empty()) bytes_.resize(kBytesSize);
    std::uint8_t* const buffer = bytes_.data();
    CODE_BITS bits;
    bits.pos = buffer;
    // About what a file of this size needs, up to a first length worth growing from.
    narrow_.reset(std::min<std::size_t>(size / kBytesPerSlot, kMaxFirstSlots), true);
    pairs_.start_file(size);
    // Every code given while the table is placed by content has its hash kept: a pair of bytes
    // or an entry of a table of at most pow2_until slots, so no more than that bound.
    const std::size_t hashes = std::min<std::size_t>(size, content_codes_);
    if (hashes_capacity_ < hashes) {
      hashes_.reset();
      hashes_ = std::make_unique_for_overwrite<std::uint32_t[]>(hashes);
      hashes_capacity_ = hashes;
    }
    narrow_.set_hashes(hashes_.get());
    wide_.set_hashes(hashes_.get());
    bool wide = false;
    std::uint64_t next_code = kFirstString;
    std::uint64_t done = 0;
    std::uint32_t w = 0;  // the code of the working string
    std::uint32_t h = 0;  // the hash of its bytes
    bool started = false;
    while (done < size) {
      const std::span<const std::uint8_t> block =
          in.next_block(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done)));
      if (block.empty()) break;
      done += block.size();
      const std::uint8_t* p = block.data();
      const std::uint8_t* const end = p + block.size();
      if (!started) {
        w = *p++;
        h = byte_hash(static_cast<std::uint8_t>(w));
        started = true;
      }
      // Every byte writes at most one code of at most 33 bits: 5 bytes, and 8 of room for the last.
      if (static_cast<std::size_t>(buffer + kBytesSize - bits.pos) < 5 * block.size() + 8) {
        out.write(buffer, static_cast<std::size_t>(bits.pos - buffer));
        bits.pos = buffer;
      }
      while (p != end) {
        // The width of every code written before next_code passes the next power of two.
        const int width = lzw_code_width(next_code - kFirstString);
        const std::uint64_t width_end = (std::uint64_t{1} << width) + 1;
        if (wide) {
          p = wide_.code_run(p, end, w, h, next_code, std::min(width_end, WIDE::kLimit), width, bits, pairs_,
                             hashes_.get());
          continue;
        }
        p = narrow_.code_run(p, end, w, h, next_code, std::min(width_end, narrow_limit_), width, bits, pairs_,
                             hashes_.get());
        if (next_code >= narrow_limit_) {
          const bool by_content = narrow_.by_content();
          wide_.reset(narrow_.size(), by_content);
          narrow_.for_each([&](std::uint64_t key, std::uint32_t code) {
            wide_.add(key, code, by_content ? hashes_[code - kFirstString] : 0);
          });
          narrow_.release();
          wide = true;
        }
      }
    }
    if (started) bits.put(w, lzw_code_width(next_code - kFirstString));
    bits.finish();
    out.write(buffer, static_cast<std::size_t>(bits.pos - buffer));
    if (wide) wide_.release();
    return {};
  }

 private:
  static constexpr std::size_t kBytesPerSlot = 1;
  static constexpr std::size_t kMaxFirstSlots = std::size_t{1} << 16;
  static constexpr std::size_t kBytesSize = 8 * kBlock;

  std::vector<std::uint8_t> bytes_;  // the packed bytes not yet written, kept from file to file

  std::uint64_t narrow_limit_;
  CODE_TABLE<NARROW> narrow_;
  CODE_TABLE<WIDE> wide_;
  PAIR_TABLE pairs_;
  std::unique_ptr<std::uint32_t[]> hashes_;  // by code - 256, kept from file to file
  std::size_t hashes_capacity_ = 0;
  std::size_t content_codes_;
};

class DECODE_LZW final : public CODEC {
 public:
  explicit DECODE_LZW(const AlgorithmRow& row) : CODEC(row) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) override {
    if (size == 0) return {};  // an empty file: nothing is read
    prefix_.clear();
    last_.clear();
    length_.clear();
    CODE_WIDTH width;
    BIT_INPUT bits(in);
    std::vector<std::uint8_t>& buffer = buffer_;
    if (buffer.size() < kBlock) buffer.resize(kBlock);
    std::size_t fill = 0;

    std::uint64_t c = bits.take_bits(width.next());
    if (bits.overrun()) return {kTruncated};
    if (c > 255) return {"Corrupt LZW data (a first code above 255)"};
    buffer[fill++] = static_cast<std::uint8_t>(c);
    std::uint64_t written = 1;
    auto w = static_cast<std::uint32_t>(c);  // the code of the string before
    std::uint32_t w_length = 1;
    auto w_first = static_cast<std::uint8_t>(c);
    while (written < size) {
      c = bits.take_bits(width.next());
      if (bits.overrun()) return {kTruncated};
      const std::uint64_t next_free = kFirstString + length_.size();
      if (c > next_free) return {"Corrupt LZW data (a code above the next free one)"};
      if (next_free >= 0xFFFFFFFFu) return {"Corrupt LZW data (more strings than an entry can hold)"};
      const auto code = static_cast<std::uint32_t>(c);
      const bool fresh = code == next_free;  // the string about to be given: w and w's first byte
      const std::uint32_t length = fresh ? w_length + 1 : code < kFirstString ? 1 : length_[code - kFirstString];
      if (length > size - written) return {"Corrupt LZW data (a string runs past the entry's size)"};
      // The new string is w and the first byte of this one, which is known only after the walk
      // below unless it is w's own.
      if (fresh) add(w, w_first, w_length + 1);

      if (length > buffer.size() - fill) {
        out.write(buffer.data(), fill);
        fill = 0;
        if (length > buffer.size()) buffer.resize(length);
      }
      std::uint8_t* p = buffer.data() + fill + length;
      std::uint32_t k = code;
      while (k >= kFirstString) {
        *--p = last_[k - kFirstString];
        k = prefix_[k - kFirstString];
      }
      *--p = static_cast<std::uint8_t>(k);
      assert(p == buffer.data() + fill);
      if (!fresh) {
        add(w, static_cast<std::uint8_t>(k), w_length + 1);
        w_first = static_cast<std::uint8_t>(k);
      }
      fill += length;
      written += length;
      w = code;
      w_length = length;
    }
    out.write(buffer.data(), fill);
    return {};
  }

 private:
  static constexpr const char* kTruncated = "Corrupt LZW data (it ends before the entry's size)";

  void add(std::uint32_t prefix, std::uint8_t last, std::uint32_t length) {
    prefix_.push_back(prefix);
    last_.push_back(last);
    length_.push_back(length);
  }

  // The dictionary by code - 256, 9 bytes an entry, kept from file to file: a string's prefix (the
  // code of the string without its last byte) and last byte, which the walk reads, and its length.
  CHUNKED<std::uint32_t> prefix_;
  CHUNKED<std::uint8_t> last_;
  CHUNKED<std::uint32_t> length_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<CODEC> make_encode_lzw(const AlgorithmRow& row) {
  return std::make_unique<ENCODE_LZW>(row, NARROW::kLimit, CODE_TABLE<NARROW>::kPow2Until);
}
std::unique_ptr<CODEC> make_encode_lzw_with_limits(std::uint64_t wide_from_code, std::size_t pow2_until) {
  return std::make_unique<ENCODE_LZW>(*find_algorithm(AlgoCode::lzw, Direction::packing),
                                      std::min(wide_from_code, NARROW::kLimit),
                                      std::clamp<std::size_t>(pow2_until, 64, CODE_TABLE<NARROW>::kPow2Until));
}
std::unique_ptr<CODEC> make_decode_lzw(const AlgorithmRow& row) { return std::make_unique<DECODE_LZW>(row); }

}  // namespace vorc
