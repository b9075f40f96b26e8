// Seeded test data for the codecs: a few kinds of content at the sizes where block and code
// boundaries fall. The same kind, size and seed always give the same bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/algo.h"
#include "streams/stream.h"

namespace vorc::testdata {

enum class Kind {
  kConstant,   // one byte value throughout
  kRandom,     // uniform bytes
  kText,       // words, spaces and line breaks from a small vocabulary
  kSkewed,     // a few values very often, the rest rarely (geometric)
  kAllValues,  // every value 0 to 255 in turn, then again in a shuffled order
};

inline std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kConstant:
      return "constant";
    case Kind::kRandom:
      return "random";
    case Kind::kText:
      return "text";
    case Kind::kSkewed:
      return "skewed";
    case Kind::kAllValues:
      return "all_values";
  }
  return "?";
}

inline constexpr Kind kAllKinds[] = {Kind::kConstant, Kind::kRandom, Kind::kText, Kind::kSkewed, Kind::kAllValues};

// Sizes around 0, a byte, the 4 KiB block and the 64 KiB stream buffer, and one of many blocks.
inline constexpr std::size_t kSizes[] = {0, 1, 2, 3, 255, 256, 4095, 4096, 4097, 65537, 300007};

inline std::vector<std::uint8_t> make_data(Kind kind, std::size_t size, std::uint32_t seed = 1) {
  std::mt19937 rng(seed * 2654435761u + static_cast<std::uint32_t>(kind));
  std::vector<std::uint8_t> data;
  data.reserve(size);
  switch (kind) {
    case Kind::kConstant:
      data.assign(size, static_cast<std::uint8_t>(0x41 + seed % 26));
      break;
    case Kind::kRandom:
      while (data.size() < size) data.push_back(static_cast<std::uint8_t>(rng()));
      break;
    case Kind::kText: {
      static constexpr std::string_view kWords[] = {
          "the",  "packfile", "of",    "a",    "directory", "holds",  "every", "file",  "and",   "its",
          "name", "entry",    "codes", "bits", "stream",    "tree",   "with",  "which", "is",    "to",
          "byte", "order",    "first", "most", "in",        "header", "size",  "data",  "block", "value"};
      std::size_t column = 0;
      while (data.size() < size) {
        const std::string_view word = kWords[rng() % std::size(kWords)];
        data.insert(data.end(), word.begin(), word.end());
        column += word.size() + 1;
        const bool line_break = column > 70;
        data.push_back(line_break ? '\n' : (rng() % 13 == 0 ? ',' : ' '));
        if (line_break) column = 0;
      }
      data.resize(size);
      break;
    }
    case Kind::kSkewed: {
      std::geometric_distribution<int> geo(0.3);
      while (data.size() < size) data.push_back(static_cast<std::uint8_t>(geo(rng) % 256));
      break;
    }
    case Kind::kAllValues: {
      std::vector<std::uint8_t> perm(256);
      for (int v = 0; v < 256; ++v) perm[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
      while (data.size() < size) {
        data.insert(data.end(), perm.begin(), perm.end());
        std::shuffle(perm.begin(), perm.end(), rng);
      }
      data.resize(size);
      break;
    }
  }
  return data;
}

// One round-trip case: a kind at a size.
struct DataCase {
  Kind kind;
  std::size_t size;
};

inline std::vector<DataCase> all_cases() {
  std::vector<DataCase> cases;
  for (const Kind kind : kAllKinds) {
    for (const std::size_t size : kSizes) cases.push_back({kind, size});
  }
  return cases;
}

// A test name such as "text_4097".
inline std::string case_name(const DataCase& c) {
  return std::string(kind_name(c.kind)) + "_" + std::to_string(c.size);
}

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
inline CodecRun run_codec(CODEC& codec, const std::vector<std::uint8_t>& in, std::uint32_t size) {
  CodecRun run;
  STREAM_READ reader(in);
  {
    STREAM_WRITE writer(run.out);
    run.result = codec.run_on(reader, writer, size);
  }
  return run;
}
inline CodecRun run_codec(CODEC& codec, const std::vector<std::uint8_t>& in) {
  return run_codec(codec, in, static_cast<std::uint32_t>(in.size()));
}

// Packs data with encoder and unpacks what it gave with decoder: both must succeed, and the
// unpacked bytes must be data again. Returns the packed bytes, for the caller's own checks.
inline std::vector<std::uint8_t> round_trip(CODEC& encoder, CODEC& decoder, const std::vector<std::uint8_t>& data) {
  CodecRun packed = run_codec(encoder, data);
  EXPECT_TRUE(packed.result.ok()) << packed.result.fault;
  const CodecRun back = run_codec(decoder, packed.out, static_cast<std::uint32_t>(data.size()));
  EXPECT_TRUE(back.result.ok()) << back.result.fault;
  EXPECT_TRUE(back.out == data) << "the unpacked bytes are not the data (" << back.out.size() << " bytes for "
                                << data.size() << ")";
  return std::move(packed.out);
}

}  // namespace vorc::testdata
