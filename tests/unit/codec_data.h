// What the codec tests share: bytes as hex and back, and one codec run or round trip over a
// memory image. The data themselves come from the shared generator (tests/support/test_data.h).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/algo.h"
#include "streams/stream.h"
#include "test_data.h"

namespace vorc::testdata {

// Bytes written as hex pairs ("30 98 80"), or parsed back from that form.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) s += ' ';
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  int nibble = -1;
  for (const char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return bytes;
}

// What one codec run gave.
struct CodecRun {
  CodecResult result;
  std::vector<std::uint8_t> out;
};

// Runs codec on the memory image in, as an encoder (size = in.size()) or a decoder (size given).
inline CodecRun run_codec(Codec& codec, const std::vector<std::uint8_t>& in, std::uint32_t size) {
  CodecRun run;
  STREAM_READ reader(in);
  {
    STREAM_WRITE writer(run.out);
    run.result = codec.run_on(reader, writer, size);
  }
  return run;
}
inline CodecRun run_codec(Codec& codec, const std::vector<std::uint8_t>& in) {
  return run_codec(codec, in, static_cast<std::uint32_t>(in.size()));
}

// Packs data with encoder and unpacks what it gave with decoder: both must succeed, and the
// unpacked bytes must be data again. Returns the packed bytes, for the caller's own checks.
inline std::vector<std::uint8_t> round_trip(Codec& encoder, Codec& decoder, const std::vector<std::uint8_t>& data) {
  CodecRun packed = run_codec(encoder, data);
  EXPECT_TRUE(packed.result.ok()) << packed.result.fault;
  const CodecRun back = run_codec(decoder, packed.out, static_cast<std::uint32_t>(data.size()));
  EXPECT_TRUE(back.result.ok()) << back.result.fault;
  EXPECT_TRUE(back.out == data) << "the unpacked bytes are not the data (" << back.out.size() << " bytes for "
                                << data.size() << ")";
  return std::move(packed.out);
}

}  // namespace vorc::testdata
