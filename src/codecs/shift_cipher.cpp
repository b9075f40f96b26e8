// The shift cipher works block by block: take a block of the input in place, shift it into a
// buffer, write the buffer; close to the cost of a file copy.
#include "codecs/shift_cipher.h"

#include <algorithm>
#include <array>

namespace vorc {
namespace {

constexpr std::size_t kBlock = 1 << 16;

// Moves up to size bytes from in to out, adding delta to each; returns the count moved.
std::uint64_t shift_copy(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size, std::uint8_t delta) {
  std::array<std::uint8_t, kBlock> buffer;
  std::uint64_t done = 0;
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done));
    const std::span<const std::uint8_t> block = in.next_block(want);
    if (block.empty()) break;
    for (std::size_t i = 0; i < block.size(); ++i) buffer[i] = static_cast<std::uint8_t>(block[i] + delta);
    out.write(buffer.data(), block.size());
    done += block.size();
  }
  return done;
}

class CRYPT final : public Codec {
 public:
  explicit CRYPT(const AlgorithmRow& row) : Codec(row) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
    shift_copy(in, out, size, kShift);  // a file that ended early shows on the stream
    return {};
  }
};

class DECRYPT final : public Codec {
 public:
  explicit DECRYPT(const AlgorithmRow& row) : Codec(row) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
    // Every byte of the entry is one byte of the file: any other length is damage.
    if (in.remaining() != size) return {"Corrupt cipher data (its length differs from the entry's size)"};
    const auto delta = static_cast<std::uint8_t>(256 - kShift);
    if (shift_copy(in, out, size, delta) != size) return {"Corrupt cipher data (it ends before the entry's size)"};
    return {};
  }
};

}  // namespace

std::unique_ptr<Codec> make_crypt(const AlgorithmRow& row) { return std::make_unique<CRYPT>(row); }
std::unique_ptr<Codec> make_decrypt(const AlgorithmRow& row) { return std::make_unique<DECRYPT>(row); }

}  // namespace vorc
