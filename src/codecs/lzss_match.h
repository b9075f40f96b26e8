// The LZSS block coder: one block of at most 4096 bytes in, its tokens and flag bytes out. At
// each position it takes the longest earlier match of the block (at most 15 bytes, wholly
// behind the position), the nearest one among equals; how that match is found is this unit's
// own business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/lzss.h"  // kLzssBlock

namespace vorc {

inline constexpr std::size_t kLzssMaxMatch = 15;  // 2^4 - 1, the length field's largest value
inline constexpr std::size_t kLzssMinMatch = 3;   // a shorter match is sent as literals
// Bytes past a block's end that the coder may read (never use): the caller's buffer holds them.
inline constexpr std::size_t kLzssReadPast = 16;

// Codes one block at a time; one per thread. Its tables are kept from block to block.
class BlockCoder {
 public:
  // Codes the n bytes at w (1 to 4096) into encoded; returns the coded length. w is read up
  // to kLzssReadPast bytes past its end; what lies there does not change the result.
  std::size_t code(const std::uint8_t* w, std::size_t n);

  // The longest coding (all literals and their flag bytes) and room for a second byte after its
  // last literal, which the coder writes and never counts.
  std::vector<std::uint8_t> encoded = std::vector<std::uint8_t>(kLzssBlock + kLzssBlock / 8 + 2, 0);

 private:
  static constexpr unsigned kHashBits = 14;
  static constexpr std::uint16_t kNone = 0xFFFF;  // no earlier position

  struct Match {
    std::size_t length = 0;  // below kLzssMinMatch: no match worth sending
    std::size_t from = 0;
    void judge(std::size_t i, std::size_t g, std::size_t common);
  };
  struct Probe;

  void lay_chains(const std::uint8_t* w, std::size_t n);
  Match longest_match(const std::uint8_t* w, std::size_t i, std::size_t limit) const;
  Match longest_in_run(const std::uint8_t* w, std::size_t i, std::size_t limit) const;

  // head[h]: the last position whose first three bytes hash to h; prev[p]: the nearest
  // position before p whose first three bytes hash as p's do.
  std::array<std::uint16_t, std::size_t{1} << kHashBits> head_{};
  std::array<std::uint16_t, kLzssBlock> prev_{};
  // run_back_[p]: for a position inside a run of one byte value, how far back the run begins
  // (at most 15); 0 elsewhere.
  std::array<std::uint8_t, kLzssBlock> run_back_{};
};

}  // namespace vorc
