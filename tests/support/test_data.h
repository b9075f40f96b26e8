// Seeded data for the tests, the fuzzers and the micro benchmarks: a few kinds of content at
// the sizes where block and code boundaries fall, and large sizes to measure with. The same
// kind, size and seed always give the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// Sizes around 0, the 15-byte LZSS match, a byte's values, the 2 KiB half and the 4 KiB LZSS
// block, the 64 KiB stream buffer, and one of many blocks.
inline constexpr std::size_t kSizes[] = {0,    1,    2,    3,    15,   16,   255,   256,
                                         2047, 2048, 2049, 4095, 4096, 4097, 65537, 300007};

// Sizes to measure speed with: large enough that a run's fixed costs do not count.
inline constexpr std::size_t kBenchSizes[] = {1u << 20, 16u << 20};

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

// The same bytes as a string, for file contents.
inline std::string make_string(Kind kind, std::size_t size, std::uint32_t seed = 1) {
  const std::vector<std::uint8_t> data = make_data(kind, size, seed);
  return std::string(data.begin(), data.end());
}

// One case of a table over the data: a kind at a size.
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

}  // namespace vorc::testdata
