// The LZSS block coder's match search.
//
// The rule: at position i the longest earlier match of the block, at most L = min(15, n - i)
// bytes and wholly behind i (so at most i - g bytes for a match at g), the nearest among
// equals. A match worth sending shares its first three bytes with i, so the candidates are the
// earlier positions whose first three bytes hash as i's do: one chain per hash value, laid for
// the whole block before the search (every earlier position of the block is a candidate, so
// nothing depends on the tokens chosen). A chain runs nearest first and a candidate wins only
// when strictly longer, which keeps the nearest of the longest; the walk stops early once a
// candidate reaches L, since a farther one could only tie.
//
// Where the time goes: laying the chain costs every byte one hash, one load and two stores;
// the walk costs each candidate about twenty instructions, most of them real matches that
// cannot beat the best one. A candidate is judged with conditional moves (its common prefix
// from two 8-byte comparisons, stopped at L and capped by its distance, the best kept), so
// the branches left in the walk are its end, a first word all equal and a candidate reaching
// L; a mispredicted branch costs more than the few instructions that avoid it, and so a token
// is written without one too.
#include "codecs/lzss_match.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorc {
namespace {

static_assert(std::endian::native == std::endian::little, "the prefix count reads bytes from the low end");

inline std::uint64_t load8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The hash of the three bytes at p, from one load whose five upper bytes are shifted out.
template <unsigned Bits>
inline std::uint32_t hash3(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(((load8(p) << 40) * 0x9E3779B97F4A7C15ull) >> (64 - Bits));
}

}  // namespace

void BlockCoder::lay_chains(const std::uint8_t* w, std::size_t n) {
  head_.fill(kNone);
  for (std::size_t p = 0; p + kLzssMinMatch <= n; ++p) {
    std::uint16_t& h = head_[hash3<kHashBits>(w + p)];
    prev_[p] = h;
    h = static_cast<std::uint16_t>(p);
  }
}

inline BlockCoder::Match BlockCoder::longest_match(const std::uint8_t* w, std::size_t i, std::size_t limit) const {
  Match best;
  // A bit set at byte `limit` of the 16 bytes compared ends every common prefix there, so the
  // count needs no cap by the limit; the second word counts where the first is all equal.
  const std::uint64_t stop_front = limit < 8 ? std::uint64_t{1} << (8 * limit) : 0;
  const std::uint64_t stop_back = limit < 8 ? 0 : std::uint64_t{1} << (8 * (limit - 8));
  const std::uint64_t front = load8(w + i), back = load8(w + i + 8);
  for (std::uint16_t g = prev_[i]; g != kNone; g = prev_[g]) {
    const std::uint32_t low = static_cast<std::uint32_t>(std::countr_zero((load8(w + g) ^ front) | stop_front)) / 8;
    const std::uint32_t high = static_cast<std::uint32_t>(std::countr_zero((load8(w + g + 8) ^ back) | stop_back)) / 8;
    const std::size_t common = low == 8 ? 8 + high : low;
    const std::size_t k = std::min<std::size_t>(common, i - g);
    const bool longer = k > best.length;
    best.from = longer ? g : best.from;
    best.length = longer ? k : best.length;
    if (best.length == limit) [[unlikely]]
      break;
  }
  return best;
}

std::size_t BlockCoder::code(const std::uint8_t* w, std::size_t n) {
  lay_chains(w, n);
  std::uint8_t* out = encoded.data();
  std::uint8_t* flag = out++;
  unsigned flags = 0;
  unsigned tokens = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t limit = std::min(kLzssMaxMatch, n - i);
    const Match m = limit >= kLzssMinMatch ? longest_match(w, i, limit) : Match{};
    if (tokens == 8) {
      *flag = static_cast<std::uint8_t>(flags);
      flag = out++;
      flags = 0;
      tokens = 0;
    }
    // A token is written without a branch: both bytes of a match are stored, and a literal
    // overwrites the first and moves on by one; whether it is one is as hard to guess as the
    // chain's length.
    const bool is_match = m.length >= kLzssMinMatch;
    const std::size_t d = i - m.from;
    const std::uint8_t first = static_cast<std::uint8_t>((m.length << 4) | (d >> 8));
    out[0] = is_match ? first : w[i];
    out[1] = static_cast<std::uint8_t>(d);
    flags |= unsigned{is_match} << tokens;
    out += 1 + is_match;
    i += is_match ? m.length : 1;
    ++tokens;
  }
  *flag = static_cast<std::uint8_t>(flags);
  return static_cast<std::size_t>(out - encoded.data());
}

}  // namespace vorc
