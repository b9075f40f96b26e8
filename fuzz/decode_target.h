// One decoder under fuzzing. The input is the entry's unpacked size (u32, big-endian), then the
// entry's packed data. The decoder must end, read only the entry's data, never write more than
// the size, and write exactly the size when it reports no fault.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "codecs/algo.h"
#include "fuzz_check.h"

namespace vorc_fuzz {

// Sizes are taken modulo this bound so that an entry that legitimately expands (a file of one
// repeated byte) does not fill the memory of the fuzzer.
inline constexpr std::uint32_t kSizeBound = 1u << 20;

inline int fuzz_decoder(std::unique_ptr<vorc::Codec> decoder, const std::uint8_t* data, std::size_t length) {
  if (length < 4) return 0;
  const std::uint32_t size = big_endian_u32(data) % kSizeBound;
  // The entry sits inside a larger image, followed by bytes the decoder must never take.
  std::vector<std::uint8_t> image(data + 4, data + length);
  const std::size_t entry_length = image.size();
  image.insert(image.end(), 64, 0xA5);
  vorc::STREAM_READ in(std::span<const std::uint8_t>(image.data(), entry_length));
  std::vector<std::uint8_t> produced;
  vorc::CodecResult result;
  {
    vorc::STREAM_WRITE out(produced);
    result = decoder->run_on(in, out, size);
    FUZZ_CHECK(out.flush(), "a memory write failed");
  }
  FUZZ_CHECK(in.current_offset() <= entry_length, "the decoder read past its entry");
  FUZZ_CHECK(produced.size() <= size, "the decoder wrote more than the entry's size");
  if (result.ok()) FUZZ_CHECK(produced.size() == size, "a clean decode wrote less than the entry's size");
  return 0;
}

}  // namespace vorc_fuzz
