// LZSS: 4 KiB blocks coded on their own; a flag byte announces eight tokens, least significant
// bit first. A literal is the byte itself; a match is two bytes, length (3..15) in the top four
// bits and distance (1..4095) in the low twelve, and never overlaps the bytes it produces.
//
// The encoder takes, at each position, the longest earlier match of the block (at most 15 bytes,
// wholly behind the position), the nearest one among equals; the block coder and its match
// search are in codecs/lzss_match.h.
#include "codecs/lzss.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "codecs/lzss_match.h"
#include "support/threads.h"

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

// A few threads that code the blocks of a chunk while the calling thread codes its share;
// they touch no stream, so every transfer stays on the calling thread and in order.
class Workers {
 public:
  // Up to threads - 1 helpers beside the calling thread.
  explicit Workers(unsigned threads) {
    const unsigned helpers = std::min(threads > 1 ? threads - 1 : 0u, 7u);
    coders_.resize(helpers + 1);
    // A thread the system will not start (no memory for its stack, too many threads) leaves
    // its share to the others, down to the calling thread alone: the blocks are the same.
    for (unsigned id = 1; id <= helpers; ++id) {
      try {
        threads_.push_back(start_worker([this, id] { serve(id); }));
      } catch (const std::system_error&) {
        break;
      }
    }
    coders_.resize(threads_.size() + 1);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  BlockCoder& coder(unsigned id) { return coders_[id]; }
  unsigned count() const { return static_cast<unsigned>(coders_.size()); }

  // Runs job(k, coder id) for every k below jobs, on all threads; returns once all are done.
  void run(std::size_t jobs, const std::function<void(std::size_t, unsigned)>& job) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      jobs_ = jobs;
      next_ = 0;
      busy_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  void serve(unsigned id) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
      }
      work(id);
      const std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  void work(unsigned id) {
    for (std::size_t k = next_.fetch_add(1); k < jobs_; k = next_.fetch_add(1)) (*job_)(k, id);
  }

  std::vector<BlockCoder> coders_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t, unsigned)>* job_ = nullptr;
  std::size_t jobs_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;
  std::uint64_t round_ = 0;
  bool stop_ = false;
};

class ENCODE_LZSS final : public LZSS {
 public:
  explicit ENCODE_LZSS(const AlgorithmRow& row) : LZSS(row) {}

  void limit_threads(unsigned threads) override {
    if (threads != threads_) workers.reset();
    threads_ = threads;
  }

  std::size_t cut_unit() const override { return kBlock; }

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) override {
    if (size <= kParallelFrom || threads_ <= 1) {
      code_alone(in, out, size);
    } else {
      code_in_chunks(in, out, size);
    }
    return {};
  }

 private:
  // Files of a few blocks are coded on the calling thread.
  static constexpr std::size_t kParallelFrom = 2 * kBlock;
  static constexpr std::size_t kChunkBlocks = 64;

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

  // Larger files: a chunk of blocks is read, its blocks are coded on several threads, and
  // the coded blocks are written in order.
  void code_in_chunks(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t left) {
    if (!workers) workers = std::make_unique<Workers>(threads_);
    chunk.resize(kChunkBlocks * kBlock + 2 * sizeof(std::uint64_t));
    coded.resize(kChunkBlocks);
    // Room for every coded block is had here, so that no job on a helper thread allocates
    // (an exception there could not reach the run).
    for (auto& block : coded) block.reserve(alone.encoded.size());
    lengths.resize(kChunkBlocks);
    std::size_t n = 0;  // bytes of the current chunk
    const std::function<void(std::size_t, unsigned)> job = [&](std::size_t k, unsigned id) {
      BlockCoder& coder = workers->coder(id);
      const std::size_t from = k * kBlock;
      lengths[k] = coder.code(chunk.data() + from, std::min(kBlock, n - from));
      coded[k].assign(coder.encoded.begin(), coder.encoded.begin() + static_cast<std::ptrdiff_t>(lengths[k]));
    };
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBlocks * kBlock, left));
      n = in.read(chunk.data(), want);
      if (n == 0) break;
      std::memset(chunk.data() + n, 0, chunk.size() - n);
      const std::size_t blocks = (n + kBlock - 1) / kBlock;
      workers->run(blocks, job);
      for (std::size_t k = 0; k < blocks; ++k) out.write(coded[k].data(), lengths[k]);
      left -= n;
      if (n < want) break;
    }
  }

  BlockCoder alone;
  unsigned threads_ = available_cpus();  // the cores the process may run on
  std::unique_ptr<Workers> workers;      // made for the first large file
  std::vector<std::uint8_t> chunk;
  std::vector<std::vector<std::uint8_t>> coded;
  std::vector<std::size_t> lengths;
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
