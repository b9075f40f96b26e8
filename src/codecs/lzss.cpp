// LZSS: 4 KiB blocks coded on their own; a flag byte announces eight tokens, least significant
// bit first. A literal is the byte itself; a match is two bytes, length (3..15) in the top four
// bits and distance (1..4095) in the low twelve, and never overlaps the bytes it produces.
//
// The encoder takes, at each position, the longest earlier match of the block (at most 15 bytes,
// wholly behind the position), the nearest one among equals; the block coder and its match
// search are in codecs/lzss_match.h.
#include "codecs/lzss.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/lzss_match.h"

namespace vorc {
namespace {

constexpr std::size_t kBlock = kLzssBlock;
constexpr std::size_t kMaxMatch = kLzssMaxMatch;

class LZSS : public Codec {
 public:
  using Codec::Codec;

 protected:
  // The block being coded or produced; the encoder pads it so that comparisons may read
  // a word past the end.
  std::vector<std::uint8_t> window = std::vector<std::uint8_t>(kBlock + 2 * sizeof(std::uint64_t), 0);
};

class ENCODE_LZSS final : public LZSS {
 public:
  explicit ENCODE_LZSS(const AlgorithmRow& row) : LZSS(row) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
    code_alone(in, out, size);
    return {};
  }

 private:
  // A block whose bytes and the few past it that the coder may read lie in the stream's buffer
  // is coded where it lies; the others are copied into the padded window.
  void code_alone(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t left) {
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, left));
      if (const std::span<const std::uint8_t> ahead = in.buffered(); ahead.size() >= want + kLzssReadPast) {
        out.write(alone.encoded.data(), alone.code(ahead.data(), want));
        in.skip(want);
        left -= want;
        continue;
      }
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
  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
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
