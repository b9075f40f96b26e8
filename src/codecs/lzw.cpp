// LZW. Both dictionaries are kept by the codec object from file to file, and emptied per file:
//   encoder  one open-addressing table whose slots hold key and code together (CodeTable below),
//            placed by the hash of each string's bytes at every size, so the loads of a lookup
//            chain overlap; at most 16 bytes an entry (Narrow and Wide below);
//   decoder  every string as its last one to four bytes and the code of the rest (12 bytes an
//            entry), written from its end back four bytes a step, straight into the output buffer;
//            the walk ends at its first byte.
//
// Damaged entries are refused with a fault: a first code above 255, a code above the next free
// one, codes that end before the entry's size, or a string that runs past it.
#include "codecs/lzw.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "codecs/algorithms.h"
#include "streams/bit_io.h"

namespace vorc {

int lzw_code_width(std::uint64_t m) { return std::max(9, static_cast<int>(std::bit_width(255 + m))); }

namespace {

constexpr std::size_t kBlock = 1 << 16;
constexpr std::uint32_t kFirstString = 256;
// A file's table starts at one slot per byte of the file, up to this many: a small file's table
// stays in the caches close to the core.
constexpr std::size_t kFirstSlots = std::size_t{1} << 16;

// The hash of a string's bytes, extended a byte at a time: hash(b) = b + 1 and
// hash(s + b) = (hash(s) + b + 1) x kStringMul (mod 2^32). It is known from the bytes alone,
// before the code of s is; strings whose hashes meet are told apart by their keys.
constexpr std::uint32_t kStringMul = 0x9E3779B1u;
constexpr std::uint32_t byte_hash(std::uint8_t byte) { return byte + 1u; }
constexpr std::uint32_t string_hash(std::uint32_t prefix_hash, std::uint8_t byte) {
  return (prefix_hash + byte + 1) * kStringMul;
}

// The encoder's bit writer: the bits not yet in whole bytes wait at the top of a word, which is
// stored whole (eight bytes, most significant first) after every code; the whole bytes are kept
// and the rest is stored again with the next code. No branch per code; the byte buffer needs
// eight bytes of room past the last whole byte.
struct CodeBits {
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
// probing) whose slots hold the key and the code together, so that a lookup costs a single load.
// While codes stay below Narrow::kLimit a slot is 8 bytes and the hash of each string is kept
// apart, by code; the code that reaches the limit moves the table to 12-byte slots (Wide) that
// hold the hash in place of the byte. Each format says how full its table may grow and by how
// much it then grows, so that it never takes more than 16 bytes an entry.
struct Narrow {
  struct Slot {
    std::uint64_t bits;  // 0 empty; else the code (27 bits), the key complemented (35)
  };
  static constexpr std::uint64_t kLimit = (std::uint64_t{1} << 27) - 1;  // codes below it
  static constexpr std::uint64_t kCodeMask = (std::uint64_t{1} << 27) - 1;
  static constexpr std::uint64_t kKeyField = ((std::uint64_t{1} << 35) - 1) << 27;
  // Full at 85 %, then a quarter longer: at least 68 % full, 8 / 0.68 + 4 = 15.8 bytes an entry.
  static constexpr std::size_t grow_at(std::size_t n) { return n / 20 * 17; }
  static constexpr std::size_t grown(std::size_t n) { return n + n / 4; }
  static constexpr bool kHashesApart = true;

  // The key complemented, so that an empty slot matches no key (prefix codes stay below kLimit).
  static std::uint64_t probe(std::uint64_t key, std::uint32_t) { return (~key << 27) & kKeyField; }
  static bool matches(Slot s, std::uint64_t probe) { return (s.bits & kKeyField) == probe; }
  static bool empty(Slot s) { return s.bits == 0; }
  static std::uint32_t code(Slot s) { return static_cast<std::uint32_t>(s.bits & kCodeMask); }
  static std::uint64_t key(Slot s) { return (~s.bits & kKeyField) >> 27; }
  static Slot make(std::uint64_t key, std::uint32_t code, std::uint32_t) { return {probe(key, 0) | code}; }
  static std::uint32_t hash(Slot s, const std::uint32_t* hashes) { return hashes[code(s) - 256]; }
};

// A wide slot holds the prefix code and the hash of the string instead of its last byte: for a
// given prefix, hash(prefix + b) = (hash(prefix) + b + 1) x an odd number differs for every byte
// b, so prefix and hash together name the string as surely as prefix and byte.
struct Wide {
  struct Slot {
    std::uint32_t code;  // 0 empty
    std::uint32_t prefix;
    std::uint32_t hash;
  };
  static constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  // Full at 90 %, then a fifth longer: at least 75 % full, 12 / 0.75 = 16 bytes an entry.
  static constexpr std::size_t grow_at(std::size_t n) { return n / 10 * 9; }
  static constexpr std::size_t grown(std::size_t n) { return n + n / 5; }
  static constexpr bool kHashesApart = false;

  static std::uint64_t probe(std::uint64_t key, std::uint32_t hash) { return ((key >> 8) << 32) | hash; }
  static bool matches(Slot s, std::uint64_t probe) {
    return s.prefix == static_cast<std::uint32_t>(probe >> 32) && s.hash == static_cast<std::uint32_t>(probe);
  }
  static bool empty(Slot s) { return s.code == 0; }
  static std::uint32_t code(Slot s) { return s.code; }
  static Slot make(std::uint64_t key, std::uint32_t code, std::uint32_t hash) {
    return {code, static_cast<std::uint32_t>(key >> 8), hash};
  }
  static std::uint32_t hash(Slot s, const std::uint32_t*) { return s.hash; }
};

// A zeroed block of whole pages mapped for a table; the pages of a part already read can be given
// back before the whole is.
class MappedBlock {
 public:
  MappedBlock() = default;
  explicit MappedBlock(std::size_t bytes) {
    if (bytes == 0) return;
    bytes_ = (bytes + kPage - 1) / kPage * kPage;
    if (bytes_ < kHuge) {
      void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data_ = p;
      populate();
      return;
    }
    // A large block lies on huge pages where the system allows: its lookups land anywhere in it,
    // and with small pages nearly every one would also miss the address translation caches.
    void* p = mmap(nullptr, bytes_ + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
    if (aligned > start) munmap(p, aligned - start);
    munmap(reinterpret_cast<void*>(aligned + bytes_), start + kHuge - aligned);
    data_ = reinterpret_cast<void*>(aligned);
    madvise(data_, bytes_, MADV_HUGEPAGE);
    populate();
  }
  MappedBlock(MappedBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        bytes_(std::exchange(other.bytes_, 0)),
        dropped_(std::exchange(other.dropped_, 0)) {}
  MappedBlock& operator=(MappedBlock&& other) noexcept {
    if (this != &other) {
      unmap();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
      dropped_ = std::exchange(other.dropped_, 0);
    }
    return *this;
  }
  ~MappedBlock() { unmap(); }

  void* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }
  // Gives back the whole pages of the first `bytes` bytes; they read as zero from then on.
  void drop_front(std::size_t bytes) {
    const std::size_t whole = std::min(bytes, bytes_) / kPage * kPage;
    if (whole > dropped_) madvise(static_cast<char*>(data_) + dropped_, whole - dropped_, MADV_DONTNEED);
    dropped_ = std::max(dropped_, whole);
  }

 private:
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  // The pages are taken writable at once. A table is read before it is written (an empty slot),
  // so pages taken on demand would first map the shared zero page, and replacing that mapping at
  // the first write flushes the address caches of every thread of the process: with many threads
  // coding files side by side that flushing took more time than the coding.
  void populate() {
    if (madvise(data_, bytes_, MADV_POPULATE_WRITE) != 0) std::memset(data_, 0, bytes_);
  }
  void unmap() {
    if (data_ != nullptr) munmap(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
    dropped_ = 0;
  }
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

// A growable array of T in chunks of 2^16: appending never moves what is stored. The chunks are
// mapped blocks of their own, so that those given back leave the process (memory freed by
// malloc stays with the thread's arena).
template <typename T>
class Chunked {
 public:
  static constexpr unsigned kShift = 16;
  static constexpr std::size_t kChunk = std::size_t{1} << kShift;

  T& operator[](std::size_t i) { return static_cast<T*>(chunks_[i >> kShift].data())[i & (kChunk - 1)]; }
  const T& operator[](std::size_t i) const {
    return static_cast<const T*>(chunks_[i >> kShift].data())[i & (kChunk - 1)];
  }
  std::size_t size() const { return size_; }
  // Empties the array; its chunks are kept for reuse.
  void clear() { size_ = 0; }
  // Empties the array and gives back its chunks beyond the first keep bytes.
  void trim(std::size_t keep) {
    size_ = 0;
    const std::size_t chunks = keep / (kChunk * sizeof(T));
    if (chunks_.size() > chunks) chunks_.resize(chunks);
  }
  void push_back(const T& value) {
    if ((size_ & (kChunk - 1)) == 0 && (size_ >> kShift) == chunks_.size()) {
      chunks_.emplace_back(kChunk * sizeof(T));
    }
    (*this)[size_++] = value;
  }

 private:
  std::vector<MappedBlock> chunks_;
  std::size_t size_ = 0;
};

// The strings of two bytes, by their two bytes: 2^16 codes in a table kept from file to file. A
// code is stored as the file's stamp plus (code - 255), so anything at or below the stamp is left
// from an earlier file and the table is cleared only when the stamps run out. Every string is
// looked up first with a single-byte prefix, so this table takes the first step of every string
// from the cache, and almost every step on data whose strings rarely repeat.
class PairTable {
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

// The table in one slot format, placed by content: the first slot of a string is the hash of its
// bytes scaled to the length (hash x length / 2^32), so the slot of each step of a lookup chain is
// known from the input before the step before it has been answered, and the loads of a chain
// overlap, at every length. The first slot grows with the hash, so the entries lie in about the
// order of their hashes: when the table grows, it is read from front to back into a new block,
// written from front to back too, and the pages read are given back as it goes, so growing never
// holds both blocks whole. The block is kept from file to file.
template <typename FORMAT>
class CodeTable {
 public:
  using Slot = typename FORMAT::Slot;

  // The hashes of the file's strings by code - 256, which a table of narrow slots takes when it
  // grows.
  void set_hashes(const std::uint32_t* hashes) { hashes_ = hashes; }

  // Empties the table and makes it n slots long (at least 64).
  void reset(std::size_t n) {
    n = std::max<std::size_t>(n, 64);
    if (block_.bytes() < n * sizeof(Slot)) {
      block_ = MappedBlock();
      block_ = MappedBlock(n * sizeof(Slot));
    } else {
      std::memset(block_.data(), 0, n * sizeof(Slot));
    }
    slots_ = static_cast<Slot*>(block_.data());
    set_size(n);
    entries_ = 0;
  }
  // Gives the block back.
  void release() {
    block_ = MappedBlock();
    slots_ = nullptr;
    size_ = entries_ = grow_at_ = 0;
  }

  std::size_t size() const { return size_; }
  // The bytes of the block it holds.
  std::size_t bytes() const { return block_.bytes(); }

  // Adds key with code, whose string has the given hash; key must not be in the table.
  void add(std::uint64_t key, std::uint32_t code, std::uint32_t hash) {
    std::size_t i = home(hash, size_);
    while (!FORMAT::empty(slots_[i])) i = next(i, size_);
    slots_[i] = FORMAT::make(key, code, hash);
    if (++entries_ > grow_at_) grow();
  }
  // Calls f(key, code) for every entry, in slot order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (!FORMAT::empty(slots_[i])) f(FORMAT::key(slots_[i]), FORMAT::code(slots_[i]));
    }
  }

  // Codes the bytes [p, end) on from the working string w, whose bytes hash to h: every string
  // found in the table is followed on, every one that is not gets the code next_code (its hash
  // goes to hashes[next_code - 256] while hashes are kept apart) and w is written to bits at the
  // given width. Returns where it stopped: at end, right after giving the code limit - 1, or
  // after the table grew.
  const std::uint8_t* code_run(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t& w_io, std::uint32_t& h_io,
                               std::uint64_t& next_code_io, std::uint64_t limit, int width, CodeBits& bits_io,
                               PairTable& pairs, std::uint32_t* hashes) {
    Slot* const slots = slots_;
    const std::size_t size = size_;
    std::uint32_t w = w_io;
    std::uint32_t h = h_io;
    std::uint64_t next_code = next_code_io;
    CodeBits bits = bits_io;
    // Entries may be added to this table until it must grow.
    const std::size_t room = grow_at_ - entries_;
    std::size_t added = 0;
    // The slots of the lookups to come are fetched ahead: should w go on with the bytes [p, q),
    // ahead is the hash of that string. Where a string ends, the next one's first lookups are
    // fetched at once.
    const std::uint8_t* q = p;
    std::uint32_t ahead = h;
    const auto restart = [&](std::uint32_t hash) {
      ahead = hash;
      q = p;
      const std::uint8_t* const stop = end - p > kAhead ? p + kAhead : end;
      while (q != stop) {
        ahead = string_hash(ahead, *q++);
        __builtin_prefetch(&slots[home(ahead, size)]);
      }
    };
    restart(h);
    while (p != end) {
      const std::uint8_t c = *p++;
      const std::uint32_t hc = string_hash(h, c);  // the hash of w + c
      if (q != end) {
        ahead = string_hash(ahead, *q++);
        __builtin_prefetch(&slots[home(ahead, size)]);
      }
      if (w < 256) {  // a string of two bytes
        std::uint32_t& v = pairs.at(w, c);
        if (pairs.holds(v)) {
          w = pairs.code(v);
          h = hc;
          continue;
        }
        bits.put(w, width);  // the string w + c gets the next code
        v = pairs.value(next_code);
        if constexpr (FORMAT::kHashesApart) hashes[next_code - kFirstString] = hc;
        w = c;
        h = byte_hash(c);
        if (++next_code >= limit) break;
        restart(h);
        continue;
      }
      const std::uint64_t key = (std::uint64_t{w} << 8) | c;
      const std::uint64_t probe = FORMAT::probe(key, hc);
      std::size_t i = home(hc, size);
      for (;;) {
        const Slot s = slots[i];
        if (FORMAT::matches(s, probe)) {
          w = FORMAT::code(s);
          h = hc;
          goto found;
        }
        if (FORMAT::empty(s)) break;
        i = next(i, size);
      }
      bits.put(w, width);  // the string w + c gets the next code
      slots[i] = FORMAT::make(key, static_cast<std::uint32_t>(next_code), hc);
      if constexpr (FORMAT::kHashesApart) hashes[next_code - kFirstString] = hc;
      w = c;
      h = byte_hash(c);
      ++next_code;
      if (++added > room || next_code >= limit) break;
      restart(h);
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

 private:
  // How many bytes ahead of a lookup the slot of the same string's later lookups is fetched.
  static constexpr std::ptrdiff_t kAhead = 8;

  static std::size_t home(std::uint32_t hash, std::size_t size) {
    return static_cast<std::size_t>((std::uint64_t{hash} * size) >> 32);
  }
  static std::size_t next(std::size_t i, std::size_t size) { return i + 1 == size ? 0 : i + 1; }

  void set_size(std::size_t n) {
    size_ = n;
    grow_at_ = FORMAT::grow_at(n);
  }

  // Moves every entry into a new block, FORMAT::grown() slots long, in slot order; the hashes kept
  // apart, read by code, are fetched a little ahead, and the old block's pages are given back
  // every kDropEvery slots.
  void grow() {
    constexpr std::size_t kAhead = 16;
    constexpr std::size_t kDropEvery = std::size_t{1} << 16;
    const std::size_t old = size_;
    // The length stays below 2^32, so that hash x length fits in 64 bits.
    const std::size_t n = std::min<std::size_t>(FORMAT::grown(old), 0xFFFFFFFFu);
    MappedBlock from_block = std::move(block_);
    const Slot* const from = static_cast<const Slot*>(from_block.data());
    block_ = MappedBlock(n * sizeof(Slot));
    slots_ = static_cast<Slot*>(block_.data());
    set_size(n);
    for (std::size_t k = 0; k < old; ++k) {
      if constexpr (FORMAT::kHashesApart) {
        if (k + kAhead < old && !FORMAT::empty(from[k + kAhead])) {
          __builtin_prefetch(&hashes_[FORMAT::code(from[k + kAhead]) - kFirstString]);
        }
      }
      if (k % kDropEvery == 0) from_block.drop_front(k * sizeof(Slot));  // the slots before k
      const Slot s = from[k];
      if (FORMAT::empty(s)) continue;
      std::size_t i = home(FORMAT::hash(s, hashes_), n);
      while (!FORMAT::empty(slots_[i])) i = next(i, n);
      slots_[i] = s;
    }
  }

  const std::uint32_t* hashes_ = nullptr;
  MappedBlock block_;
  Slot* slots_ = nullptr;
  std::size_t size_ = 0;
  std::size_t entries_ = 0;
  std::size_t grow_at_ = 0;
};

class ENCODE_LZW final : public Codec {
 public:
  ENCODE_LZW(const AlgorithmRow& row, std::uint64_t narrow_limit, std::size_t first_slots)
      : Codec(row), narrow_limit_(narrow_limit), first_slots_(first_slots) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
    if (size == 0) return {};
    if (bytes_.empty()) bytes_.resize(kBytesSize);
    std::uint8_t* const buffer = bytes_.data();
    CodeBits bits;
    bits.pos = buffer;
    // About what a file of this size needs, up to a first length worth growing from.
    narrow_.reset(std::min<std::size_t>(size, first_slots_));
    pairs_.start_file(size);
    // The hash of every code given while the slots are narrow: fewer codes than bytes, and fewer
    // than the narrow limit. Only the pages written are ever taken.
    const std::size_t hashes = static_cast<std::size_t>(std::min<std::uint64_t>(size, narrow_limit_));
    if (hashes_capacity_ < hashes) {
      hashes_.reset();
      hashes_ = std::make_unique_for_overwrite<std::uint32_t[]>(hashes);
      hashes_capacity_ = hashes;
    }
    narrow_.set_hashes(hashes_.get());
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
          p = wide_.code_run(p, end, w, h, next_code, std::min(width_end, Wide::kLimit), width, bits, pairs_, nullptr);
          continue;
        }
        p = narrow_.code_run(p, end, w, h, next_code, std::min(width_end, narrow_limit_), width, bits, pairs_,
                             hashes_.get());
        if (next_code >= narrow_limit_) {
          // Wide slots at least 80 % full, holding the hashes, which are no longer needed apart.
          wide_.reset(static_cast<std::size_t>((next_code - kFirstString) / 4 * 5));
          narrow_.for_each(
              [&](std::uint64_t key, std::uint32_t code) { wide_.add(key, code, hashes_[code - kFirstString]); });
          narrow_.release();
          hashes_.reset();
          hashes_capacity_ = 0;
          wide = true;
        }
      }
    }
    if (started) bits.put(w, lzw_code_width(next_code - kFirstString));
    bits.finish();
    out.write(buffer, static_cast<std::size_t>(bits.pos - buffer));
    if (wide) wide_.release();
    if (narrow_.bytes() + hashes_capacity_ * sizeof(std::uint32_t) > kKeptByACodec) {
      narrow_.release();
      hashes_.reset();
      hashes_capacity_ = 0;
    }
    return {};
  }

  // At most a code a byte: the slots (at most 16 bytes an entry, measured 10.6 bytes a byte on
  // random data, the worst) and the hashes (4 bytes a code) beside them.
  std::size_t working_memory(std::uint64_t size) const override {
    const std::size_t most = std::size_t{12} * size + (std::size_t{1} << 20);
    return most > kKeptByACodec ? most - kKeptByACodec : 0;
  }

 private:
  static constexpr std::size_t kBytesSize = 8 * kBlock;

  std::vector<std::uint8_t> bytes_;  // the packed bytes not yet written, kept from file to file

  std::uint64_t narrow_limit_;
  std::size_t first_slots_;
  CodeTable<Narrow> narrow_;
  CodeTable<Wide> wide_;
  PairTable pairs_;
  std::unique_ptr<std::uint32_t[]> hashes_;  // by code - 256, kept from file to file
  std::size_t hashes_capacity_ = 0;
};

class DECODE_LZW final : public Codec {
 public:
  explicit DECODE_LZW(const AlgorithmRow& row) : Codec(row) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
    CodecResult result = decode(in, out, size);
    strings_.trim(kKeptByACodec);
    if (storage_.size() > kHead + kBlock) storage_ = std::vector<std::uint8_t>(kHead + kBlock);
    return result;
  }

  // At most a string a byte, 12 bytes each (measured 4.7 bytes a byte on random data, the worst),
  // and the buffer of the longest string.
  std::size_t working_memory(std::uint64_t size) const override {
    const std::size_t most = std::size_t{6} * size + (std::size_t{1} << 20);
    return most > kKeptByACodec ? most - kKeptByACodec : 0;
  }

 private:
  CodecResult decode(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) {
    if (size == 0) return {};  // an empty file: nothing is read
    strings_.clear();
    BitInput bits(in);
    if (storage_.size() < kHead + kBlock) storage_.resize(kHead + kBlock);
    std::size_t fill = 0;  // bytes in the buffer, which begins kHead bytes into storage_

    std::uint64_t count = 0;  // codes read
    std::uint64_t c = bits.take_bits(lzw_code_width(count++));
    if (bits.overrun()) return {kTruncated};
    if (c > 255) return {"Corrupt LZW data (a first code above 255)"};
    storage_[kHead + fill++] = static_cast<std::uint8_t>(c);
    std::uint64_t written = 1;
    auto w = static_cast<std::uint32_t>(c);  // the code of the string before
    std::uint32_t w_length = 1;
    auto w_first = static_cast<std::uint8_t>(c);
    while (written < size) {
      c = bits.take_bits(lzw_code_width(count++));
      if (bits.overrun()) return {kTruncated};
      const std::uint64_t next_free = kFirstString + strings_.size();
      if (c > next_free) return {"Corrupt LZW data (a code above the next free one)"};
      if (next_free >= 0xFFFFFFFFu) return {"Corrupt LZW data (more strings than an entry can hold)"};
      const auto code = static_cast<std::uint32_t>(c);
      const bool fresh = code == next_free;  // the string about to be given: w and w's first byte
      const std::uint32_t length = fresh                 ? w_length + 1
                                   : code < kFirstString ? 1
                                                         : strings_[code - kFirstString].length;
      if (length > size - written) return {"Corrupt LZW data (a string runs past the entry's size)"};
      // The new string is w and the first byte of this one, which is known only once this one is
      // written unless it is w's own.
      if (fresh) add(w, w_length, w_first);

      if (length > storage_.size() - kHead - fill) {
        out.write(storage_.data() + kHead, fill);
        fill = 0;
        if (length > storage_.size() - kHead) storage_.resize(kHead + length);
      }
      const std::uint8_t first = write_string(code, length, storage_.data() + kHead + fill);
      if (!fresh) {
        add(w, w_length, first);
        w_first = first;
      }
      fill += length;
      written += length;
      w = code;
      w_length = length;
    }
    out.write(storage_.data() + kHead, fill);
    return {};
  }

  static constexpr const char* kTruncated = "Corrupt LZW data (it ends before the entry's size)";
  // Bytes before the buffer that a string written at its very start may spoil for a moment.
  static constexpr std::size_t kHead = 4;

  // A string of the dictionary, 12 bytes: its last m bytes, where m = (length - 2) mod 4 + 1 (1 to
  // 4), and the code of the string without them (its ancestor, a byte's code when only one byte
  // is left), so that a string is written four bytes a step.
  struct String {
    std::uint32_t ancestor;
    std::uint32_t length;
    std::uint32_t tail;  // as stored, the last m bytes end the four bytes; the others are left over
  };
  static std::uint32_t tail_of(std::uint8_t byte) {
    return std::endian::native == std::endian::little ? std::uint32_t{byte} << 24 : std::uint32_t{byte};
  }
  static std::uint32_t tail_with(std::uint32_t tail, std::uint8_t byte) {
    return std::endian::native == std::endian::little ? (tail >> 8) | (std::uint32_t{byte} << 24) : (tail << 8) | byte;
  }

  // Adds the string w (of w_length bytes) followed by byte.
  void add(std::uint32_t w, std::uint32_t w_length, std::uint8_t byte) {
    const std::uint32_t length = w_length + 1;
    if (((length - 2) & 3) == 0) {
      strings_.push_back({w, length, tail_of(byte)});
    } else {
      const String& s = strings_[w - kFirstString];
      strings_.push_back({s.ancestor, length, tail_with(s.tail, byte)});
    }
  }

  // Writes the string of code, length bytes, at dst, from its end back, four bytes a step; returns
  // its first byte. The bytes just before dst are put back as they were.
  std::uint8_t write_string(std::uint32_t code, std::uint32_t length, std::uint8_t* dst) {
    if (code < kFirstString) {
      *dst = static_cast<std::uint8_t>(code);
      return static_cast<std::uint8_t>(code);
    }
    std::uint8_t before[kHead];
    std::memcpy(before, dst - kHead, kHead);
    std::uint8_t* p = dst + length;
    std::uint32_t k = code;
    do {
      const String& s = strings_[k - kFirstString];
      std::memcpy(p - 4, &s.tail, 4);
      p -= ((s.length - 2) & 3) + 1;
      k = s.ancestor;
    } while (k >= kFirstString);
    *--p = static_cast<std::uint8_t>(k);
    assert(p == dst);
    std::memcpy(dst - kHead, before, kHead);
    return static_cast<std::uint8_t>(k);
  }

  Chunked<String> strings_;            // by code - 256, kept from file to file
  std::vector<std::uint8_t> storage_;  // kHead bytes, then the output buffer
};

}  // namespace

std::unique_ptr<Codec> make_encode_lzw(const AlgorithmRow& row) {
  return std::make_unique<ENCODE_LZW>(row, Narrow::kLimit, kFirstSlots);
}
std::unique_ptr<Codec> make_encode_lzw_with_limits(std::uint64_t wide_from_code, std::size_t first_slots) {
  return std::make_unique<ENCODE_LZW>(*find_algorithm(AlgoCode::lzw, Direction::packing),
                                      std::clamp<std::uint64_t>(wide_from_code, kFirstString + 1, Narrow::kLimit),
                                      std::clamp<std::size_t>(first_slots, 64, kFirstSlots));
}
std::unique_ptr<Codec> make_decode_lzw(const AlgorithmRow& row) { return std::make_unique<DECODE_LZW>(row); }

}  // namespace vorc
