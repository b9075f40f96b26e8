// LZW. Both dictionaries are stored per code in fixed chunks, so they grow without copying and
// without an allocation per string:
//   encoder  the key (prefix code << 8 | byte) of every code, 8 bytes, and an open-addressing
//            table of codes looked up by key (linear probing, at most 80 % full, grown by half and
//            rebuilt from the keys), 4 bytes a slot: 13 to 15.5 bytes an entry;
//   decoder  (prefix code, length, last byte, first byte) of every code, 12 bytes an entry; a
//            string is written by walking its prefixes back from its last byte, straight into the
//            output buffer.
//
// Damaged entries are refused with a fault: a first code above 255, a code above the next free
// one, codes that end before the entry's size, or a string that runs past it.
#include "codecs/lzw.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <vector>

#include "streams/bit_io.h"

namespace vorc {

int lzw_code_width(std::uint64_t m) { return std::max(9, static_cast<int>(std::bit_width(255 + m))); }

namespace {

constexpr std::size_t kBlock = 1 << 16;
constexpr std::uint32_t kFirstString = 256;

// A growable array of T in chunks of 2^16: appending never moves what is stored.
template <typename T>
class CHUNKED {
 public:
  static constexpr unsigned kShift = 16;
  static constexpr std::size_t kChunk = std::size_t{1} << kShift;

  T& operator[](std::size_t i) { return chunks_[i >> kShift][i & (kChunk - 1)]; }
  const T& operator[](std::size_t i) const { return chunks_[i >> kShift][i & (kChunk - 1)]; }
  std::size_t size() const { return size_; }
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

// The encoder's dictionary: (prefix code, byte) -> code.
class ENCODER_DICT {
 public:
  ENCODER_DICT() { rebuild(kInitialSlots); }

  // The code of key, or 0 after giving key the next code number (codes are never 0).
  std::uint32_t find_or_add(std::uint64_t key) {
    std::size_t i = home(key);
    for (;;) {
      const std::uint32_t code = slots_[i];
      if (code == 0) break;
      if (keys_[code - kFirstString] == key) return code;
      if (++i == slots_.size()) i = 0;
    }
    const auto code = static_cast<std::uint32_t>(kFirstString + keys_.size());
    assert(code != 0 && "the code numbers of a file under 4 GiB stay below 2^32");
    keys_.push_back(key);
    slots_[i] = code;
    if (keys_.size() * 5 > slots_.size() * 4) rebuild(slots_.size() + slots_.size() / 2);
    return 0;
  }

  std::size_t entries() const { return keys_.size(); }
  std::size_t slot_count() const { return slots_.size(); }

 private:
  static constexpr std::size_t kInitialSlots = 1 << 14;

  std::size_t home(std::uint64_t key) const {
    const std::uint64_t h = (key * 0x9E3779B97F4A7C15ull) >> 32;  // the well-mixed high half
    return static_cast<std::size_t>((h * slots_.size()) >> 32);
  }

  // A fresh table of n slots holding every code; the old one goes first, so the two are never
  // held at once.
  void rebuild(std::size_t n) {
    slots_ = std::vector<std::uint32_t>();
    slots_.assign(n, 0);
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      std::size_t i = home(keys_[k]);
      while (slots_[i] != 0) {
        if (++i == slots_.size()) i = 0;
      }
      slots_[i] = static_cast<std::uint32_t>(kFirstString + k);
    }
  }

  CHUNKED<std::uint64_t> keys_;  // by code - 256
  std::vector<std::uint32_t> slots_;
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
  ENCODE_LZW() : CODEC("ENCODE_LZW", "Compression LZW v0.1", 4, true) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) override {
    if (size == 0) return {};
    ENCODER_DICT dict;
    CODE_WIDTH width;
    BIT_OUTPUT bits(out);
    std::uint64_t done = 0;
    std::uint32_t r = 0;  // the code of the working string
    bool started = false;
    while (done < size) {
      const std::span<const std::uint8_t> block =
          in.next_block(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done)));
      if (block.empty()) break;
      done += block.size();
      std::size_t i = 0;
      if (!started) {
        r = block[i++];
        started = true;
      }
      for (; i < block.size(); ++i) {
        const std::uint8_t c = block[i];
        const std::uint32_t found = dict.find_or_add((std::uint64_t{r} << 8) | c);
        if (found != 0) {
          r = found;
          continue;
        }
        bits.put_bits(r, width.next());  // the string r + c got the next code
        r = c;
      }
    }
    if (started) bits.put_bits(r, width.next());
    bits.flush_bitset();
    return {};
  }
};

class DECODE_LZW final : public CODEC {
 public:
  DECODE_LZW() : CODEC("DECODE_LZW", "Compression LZW v0.1", 4, false) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) override {
    if (size == 0) return {};  // an empty file: nothing is read
    CHUNKED<ENTRY> dict;       // by code - 256
    CODE_WIDTH width;
    BIT_INPUT bits(in);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size)));
    std::size_t fill = 0;

    std::uint64_t c = bits.take_bits(width.next());
    if (bits.overrun()) return {kTruncated};
    if (c > 255) return {"Corrupt LZW data (a first code above 255)"};
    buffer[fill++] = static_cast<std::uint8_t>(c);
    std::uint64_t written = 1;
    auto w = static_cast<std::uint32_t>(c);  // the code of the string before
    while (written < size) {
      c = bits.take_bits(width.next());
      if (bits.overrun()) return {kTruncated};
      const std::uint64_t next_free = kFirstString + dict.size();
      if (c > next_free) return {"Corrupt LZW data (a code above the next free one)"};
      if (next_free >= 0xFFFFFFFFu) return {"Corrupt LZW data (more strings than an entry can hold)"};
      const auto code = static_cast<std::uint32_t>(c);
      const std::uint32_t length = length_of(dict, code == next_free ? w : code) + (code == next_free ? 1 : 0);
      if (length > size - written) return {"Corrupt LZW data (a string runs past the entry's size)"};
      // The new string: the one before and the first byte of this one, which for the code
      // about to be given is the first byte of the one before.
      const std::uint8_t first = first_of(dict, code == next_free ? w : code);
      dict.push_back({w, length_of(dict, w) + 1, first, first_of(dict, w)});

      if (length > buffer.size() - fill) {
        out.write(buffer.data(), fill);
        fill = 0;
        if (length > buffer.size()) buffer.resize(length);
      }
      std::uint8_t* p = buffer.data() + fill + length;
      std::uint32_t k = code;
      while (k >= kFirstString) {
        const ENTRY& e = dict[k - kFirstString];
        *--p = e.last;
        k = e.prefix;
      }
      *--p = static_cast<std::uint8_t>(k);
      assert(p == buffer.data() + fill);
      fill += length;
      written += length;
      w = code;
    }
    out.write(buffer.data(), fill);
    return {};
  }

 private:
  static constexpr const char* kTruncated = "Corrupt LZW data (it ends before the entry's size)";

  struct ENTRY {
    std::uint32_t prefix;  // the code of the string without its last byte
    std::uint32_t length;
    std::uint8_t last;
    std::uint8_t first;
  };
  static_assert(sizeof(ENTRY) <= 12);

  static std::uint32_t length_of(const CHUNKED<ENTRY>& dict, std::uint32_t code) {
    return code < kFirstString ? 1 : dict[code - kFirstString].length;
  }
  static std::uint8_t first_of(const CHUNKED<ENTRY>& dict, std::uint32_t code) {
    return code < kFirstString ? static_cast<std::uint8_t>(code) : dict[code - kFirstString].first;
  }
};

}  // namespace

std::unique_ptr<CODEC> make_encode_lzw() { return std::make_unique<ENCODE_LZW>(); }
std::unique_ptr<CODEC> make_decode_lzw() { return std::make_unique<DECODE_LZW>(); }

}  // namespace vorc
