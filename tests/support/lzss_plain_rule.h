// The LZSS coding rule read plainly, for the tests and the fuzz target that hold the encoder
// to it: slow, and written for nothing but to be obviously the rule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorc::testdata {

// The coding rule read plainly: for each position the longest earlier match of the block (at
// most 15 bytes, wholly behind the position), candidates walked nearest first through every
// earlier position holding the same byte, a later one winning only when strictly longer; a
// match of three or more is sent, anything shorter is a literal.
inline std::vector<std::uint8_t> lzss_plain_rule(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  for (std::size_t block = 0; block < data.size(); block += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, data.size() - block);
    const std::uint8_t* w = data.data() + block;
    std::vector<int> head(256, -1), prev(4096, -1);
    std::size_t flag_at = out.size();
    out.push_back(0);
    int t = 0;
    std::size_t i = 0;
    while (i < n) {
      const std::size_t limit = std::min<std::size_t>(15, n - i);
      std::size_t best = 0, from = 0;
      for (int g = head[w[i]]; g >= 0; g = prev[static_cast<std::size_t>(g)]) {
        const auto gu = static_cast<std::size_t>(g);
        std::size_t k = 0;
        while (k < limit && gu + k < i && w[gu + k] == w[i + k]) ++k;
        if (k > best) {
          best = k;
          from = gu;
        }
        if (best == limit) break;  // nothing farther can be longer
      }
      if (t == 8) {
        flag_at = out.size();
        out.push_back(0);
        t = 0;
      }
      std::size_t covered = 1;
      if (best > 2) {
        const std::size_t d = i - from;
        out[flag_at] = static_cast<std::uint8_t>(out[flag_at] | (1u << t));
        out.push_back(static_cast<std::uint8_t>((best << 4) | ((d >> 8) & 0x0F)));
        out.push_back(static_cast<std::uint8_t>(d & 0xFF));
        covered = best;
      } else {
        out.push_back(w[i]);
      }
      for (std::size_t p = i; p < i + covered; ++p) {
        prev[p] = head[w[p]];
        head[w[p]] = static_cast<int>(p);
      }
      i += covered;
      ++t;
    }
  }
  return out;
}

}  // namespace vorc::testdata
