// What the fuzz targets that pack share: a file packed in memory by one encoder, whose run must
// succeed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/algo.h"
#include "fuzz_check.h"
#include "streams/stream.h"

namespace vorc_fuzz {

inline std::vector<std::uint8_t> pack(vorc::Codec& encoder, std::span<const std::uint8_t> file) {
  std::vector<std::uint8_t> packed;
  vorc::STREAM_READ in(file);
  {
    vorc::STREAM_WRITE out(packed);
    const vorc::CodecResult result = encoder.run_on(in, out, static_cast<std::uint32_t>(file.size()));
    FUZZ_CHECK(result.ok(), "packing reported a fault");
    FUZZ_CHECK(out.flush(), "a memory write failed");
  }
  return packed;
}

}  // namespace vorc_fuzz
