// Both directions move the bytes block by block, in place in the reading stream's buffer.
#include "codecs/stored.h"

#include <algorithm>

namespace vorc {
namespace {

constexpr std::size_t kBlock = 1 << 16;

// Returns the count moved, which falls short of size only when the input runs out first.
std::uint64_t copy(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    // The last request shrinks to what is left: 70000 bytes are asked for as 65536, then 4464 if
    // the first block came whole.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done));
    const std::span<const std::uint8_t> block = in.next_block(want);
    // Without this break an exhausted input would leave done unchanged and the loop would never
    // end.
    if (block.empty()) break;
    out.write(block);
    done += block.size();
  }
  return done;
}

class STORE final : public Codec {
 public:
  explicit STORE(const AlgorithmRow& row) : Codec(row) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
    copy(in, out, size);  // a file that ended early shows on the stream
    return {};
  }
  // The C record: method u8.
  std::optional<CodingDescription> coding_of(const FileSettings& /*file*/) const override {
    return CodingDescription{kStoredCodingMethod, 0, 0};
  }
  std::size_t record_payload_size() const override { return 1; }
};

class UNSTORE final : public Codec {
 public:
  explicit UNSTORE(const AlgorithmRow& row) : Codec(row) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
    if (in.remaining() != size) return {"Corrupt stored data (its length differs from the entry's size)"};
    if (copy(in, out, size) != size) return {"Corrupt stored data (it ends before the entry's size)"};
    return {};
  }
};

}  // namespace

std::unique_ptr<Codec> make_store(const AlgorithmRow& row) { return std::make_unique<STORE>(row); }
std::unique_ptr<Codec> make_unstore(const AlgorithmRow& row) { return std::make_unique<UNSTORE>(row); }

}  // namespace vorc
