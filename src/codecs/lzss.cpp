// LZSS: 4 KiB blocks coded on their own; a flag byte announces eight tokens, least significant
// bit first. A literal is the byte itself; a match is two bytes, length (3..15) in the top four
// bits and distance (1..4095) in the low twelve, and never overlaps the bytes it produces.
//
// The encoder takes, at each position, the longest earlier match of the block (at most 15 bytes,
// wholly behind the position), the nearest one among equals. Candidates are chained on their
// first three bytes - a match worth sending shares them - and the search stops once a candidate
// reaches the length limit, since a farther one could only tie. That is the same choice as
// walking every earlier position that holds the same byte, made in a fraction of the steps.
#include "codecs/lzss.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace vorc {
namespace {

constexpr std::size_t kBlock = kLzssBlock;
constexpr std::size_t kMaxMatch = 15;  // front_window: 2^4 - 1
constexpr std::size_t kMinMatch = 3;
constexpr unsigned kHashBits = 12;
constexpr std::uint16_t kNone = 0xFFFF;  // no earlier position

class LZSS : public Codec {
 public:
  using Codec::Codec;

 protected:
  // The block being coded or produced; the encoder pads it so that comparisons may read
  // a word past the end.
  std::vector<std::uint8_t> window = std::vector<std::uint8_t>(kBlock + 2 * sizeof(std::uint64_t), 0);
};

inline std::uint32_t hash3(const std::uint8_t* p) {
  const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  return (v * 2654435761u) >> (32 - kHashBits);
}

// Length of the common prefix of a and b, at most 16; both may be read 16 bytes ahead.
inline std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  if (x != y) return static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
  std::memcpy(&x, a + 8, 8);
  std::memcpy(&y, b + 8, 8);
  if (x != y) return 8 + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
  return 16;
}
static_assert(std::endian::native == std::endian::little, "common_prefix counts bytes from the low end");

// Codes one block at a time; one per thread.
class BlockCoder {
 public:
  // Codes the n bytes at w into encoded; returns the coded length. w may be read 16 bytes
  // past its end.
  std::size_t code(const std::uint8_t* w, std::size_t n) {
    // Every earlier position of the block is a candidate, so the chains can be laid for the
    // whole block at once: prev[p] is the nearest earlier position whose first three bytes
    // hash as p's do.
    head.fill(kNone);
    for (std::size_t p = 0; p + kMinMatch <= n; ++p) {
      std::uint16_t& h = head[hash3(w + p)];
      prev[p] = h;
      h = static_cast<std::uint16_t>(p);
    }
    std::uint8_t* out = encoded.data();
    std::uint8_t* flag = out++;
    *flag = 0;
    unsigned tokens = 0;
    std::size_t i = 0;
    while (i < n) {
      const std::size_t limit = std::min(kMaxMatch, n - i);
      std::size_t best = 0, from = 0;
      if (limit >= kMinMatch) {
        for (std::uint16_t g = prev[i]; g != kNone; g = prev[g]) {
          const std::size_t cap = std::min(limit, i - g);  // a match stays wholly behind i
          if (cap <= best || w[g + best] != w[i + best]) continue;
          const std::size_t k = std::min(cap, common_prefix(w + g, w + i));
          if (k > best) {
            best = k;
            from = g;
            if (best == limit) break;
          }
        }
      }
      if (tokens == 8) {
        flag = out++;
        *flag = 0;
        tokens = 0;
      }
      if (best >= kMinMatch) {
        const std::size_t d = i - from;
        *flag = static_cast<std::uint8_t>(*flag | (1u << tokens));
        out[0] = static_cast<std::uint8_t>((best << 4) | (d >> 8));
        out[1] = static_cast<std::uint8_t>(d);
        out += 2;
        i += best;
      } else {
        *out++ = w[i];
        ++i;
      }
      ++tokens;
    }
    return static_cast<std::size_t>(out - encoded.data());
  }

  std::array<std::uint16_t, std::size_t{1} << kHashBits> head{};
  std::array<std::uint16_t, kBlock> prev{};
  std::vector<std::uint8_t> encoded = std::vector<std::uint8_t>(kBlock + kBlock / 8 + 2, 0);
};

class ENCODE_LZSS final : public LZSS {
 public:
  explicit ENCODE_LZSS(const AlgorithmRow& row) : LZSS(row) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) override {
    code_alone(in, out, size);
    return {};
  }

 private:
  void code_alone(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t left) {
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, left));
      const std::size_t n = in.read(window.data(), want);
      if (n == 0) break;  // the file ended early: the caller sees it on the stream
      std::memset(window.data() + n, 0, window.size() - n);
      out.write(alone.encoded.data(), alone.code(window.data(), n));
      left -= n;
      if (n < want) break;
    }
  }

  BlockCoder alone;
};

class DECODE_LZSS final : public LZSS {
 public:
  explicit DECODE_LZSS(const AlgorithmRow& row) : LZSS(row) {}

  // Blocks are produced one after another into a buffer of several blocks, written out when
  // full. A group whose eight tokens are all in the stream's buffer and cannot reach the end of
  // the block is decoded in place with one check per match; a match that fails it, and every
  // token near the end of a block or of the buffered data, takes the token-by-token path with
  // every check. The bytes read are exactly the tokens used.
  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) override {
    produced_.resize(kOutBlocks * kBlock + kCopy);
    std::uint8_t* const buffer = produced_.data();
    std::size_t fill = 0;
    std::uint64_t left = size;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, left));
      left -= n;
      if (fill + n > kOutBlocks * kBlock) {
        out.write(buffer, fill);
        fill = 0;
      }
      if (const CodecResult r = decode_block(in, buffer + fill, n); !r.ok()) {
        out.write(buffer, fill);
        return r;
      }
      fill += n;
    }
    out.write(buffer, fill);
    return {};
  }

 private:
  static constexpr const char* kTruncated = "Corrupt LZSS data (it ends before the entry's size)";
  static constexpr std::size_t kOutBlocks = 16;
  static constexpr std::size_t kCopy = 16;     // a match is copied as 16 bytes
  static constexpr std::size_t kGroupIn = 16;  // the most a group's eight tokens take

  // Produces the n bytes of one block at w, which has kCopy bytes of room past them.
  static CodecResult decode_block(STREAM_READ& in, std::uint8_t* w, std::size_t n) {
    std::size_t count = 0;
    unsigned flags = 0;
    unsigned tokens = 8;
    while (count < n) {
      if (tokens == 8) {
        const int f = in.get();
        if (f < 0) return {kTruncated};
        flags = static_cast<unsigned>(f);
        tokens = 0;
      }
      const std::span<const std::uint8_t> ahead = in.buffered();
      if (tokens == 0 && ahead.size() >= kGroupIn && n - count >= 8 * kMaxMatch) {
        const std::uint8_t* p = ahead.data();
        for (; tokens < 8; ++tokens) {
          if ((flags >> tokens & 1) == 0) {
            w[count++] = *p++;
            continue;
          }
          const std::size_t length = p[0] >> 4;
          const std::size_t distance = (std::size_t{p[0] & 0x0Fu} << 8) | p[1];
          // Length 0, a distance of 0 or before the block, or a copy of its own output: the
          // careful path decides.
          if (length == 0 || distance - 1 >= count || distance < length) break;
          std::uint8_t chunk[kCopy];
          std::memcpy(chunk, w + count - distance, kCopy);  // whole before stored: may read past count
          std::memcpy(w + count, chunk, kCopy);
          count += length;
          p += 2;
        }
        in.skip(static_cast<std::size_t>(p - ahead.data()));
        if (tokens == 8) continue;
      }
      // One token with every check.
      if (flags & (1u << tokens)) {
        const int hi = in.get();
        const int lo = in.get();
        if (lo < 0) return {kTruncated};
        const std::size_t length = static_cast<std::size_t>(hi) >> 4;
        const std::size_t distance = (static_cast<std::size_t>(hi & 0x0F) << 8) | static_cast<std::size_t>(lo);
        if (length == 0) return {"Corrupt LZSS data (a match of length 0)"};
        if (distance == 0 || distance > count) return {"Corrupt LZSS data (a match reaching outside its block)"};
        if (length > n - count) return {"Corrupt LZSS data (more bytes than the entry's size)"};
        const std::uint8_t* src = w + count - distance;
        for (std::size_t j = 0; j < length; ++j) w[count + j] = src[j];  // may repeat its own output
        count += length;
      } else {
        const int c = in.get();
        if (c < 0) return {kTruncated};
        w[count++] = static_cast<std::uint8_t>(c);
      }
      ++tokens;
    }
    return {};
  }

  std::vector<std::uint8_t> produced_;  // kept from file to file
};

}  // namespace

std::unique_ptr<Codec> make_encode_lzss(const AlgorithmRow& row) { return std::make_unique<ENCODE_LZSS>(row); }
std::unique_ptr<Codec> make_decode_lzss(const AlgorithmRow& row) { return std::make_unique<DECODE_LZSS>(row); }

}  // namespace vorc
