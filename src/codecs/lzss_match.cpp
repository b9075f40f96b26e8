// The LZSS block coder's match search.
//
// The rule: at position i the longest earlier match of the block, at most L = min(15, n - i)
// bytes and wholly behind i (so at most i - g bytes for a match at g), the nearest among
// equals. A match worth sending shares its first three bytes with i, so the candidates are the
// earlier positions whose first three bytes hash as i's do: one chain per hash value, laid for
// the whole block before the search (every earlier position of the block is a candidate, so
// nothing depends on the tokens chosen). A chain runs nearest first and a candidate wins only
// when strictly longer, which keeps the nearest of the longest; the walk stops early once a
// candidate reaches L, since a farther one could only tie. Runs of one byte value are the
// exception: a search whose first three bytes are alike meets every earlier position of every
// run of that value, and only one of each run can win, so the chain steps over a run's inside
// and the search judges that one (longest_in_run).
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

constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;  // the hash of three bytes

}  // namespace

void BlockCoder::lay_chains(const std::uint8_t* w, std::size_t n) {
  head_.fill(kNone);
  run_back_.fill(0);
  // Inside a run of one byte value (w[p - 1] to w[p + 2] alike, and so p - 1 the last position
  // of p's hash) a position links where the run's first one does, below the run, and counts how
  // far back the run begins (up to 15): see longest_in_run.
  const auto step_over_run = [&](std::size_t p) {
    const std::uint32_t x = static_cast<std::uint32_t>(load8(w + p - 1));
    if (((x ^ (x >> 8)) & 0xFFFFFF) == 0) {
      prev_[p] = prev_[p - 1];
      run_back_[p] = static_cast<std::uint8_t>(std::min(run_back_[p - 1] + 1, 15));
    }
  };
  const auto hash = [&](std::size_t p) {
    return static_cast<std::uint32_t>(((load8(w + p) << 40) * kHashMultiplier) >> (64 - kHashBits));
  };
  // Two positions a step, both heads loaded before either is stored (the second links to the
  // first when their hashes are one): laid one at a time, each load of the table waited on the
  // stores before it, and the lay took half as long again.
  std::size_t p = 0;
  for (; p + kLzssMinMatch + 1 <= n; p += 2) {
    const std::uint32_t h0 = hash(p);
    const std::uint32_t h1 = hash(p + 1);
    const std::uint16_t last0 = head_[h0];
    const std::uint16_t head1 = head_[h1];
    const std::uint16_t last1 = h0 == h1 ? static_cast<std::uint16_t>(p) : head1;
    prev_[p] = last0;
    prev_[p + 1] = last1;
    head_[h0] = static_cast<std::uint16_t>(p);
    head_[h1] = static_cast<std::uint16_t>(p + 1);
    if (last0 + std::size_t{1} == p) [[unlikely]]
      step_over_run(p);
    if (last1 == p) [[unlikely]]
      step_over_run(p + 1);
  }
  for (; p + kLzssMinMatch <= n; ++p) {
    std::uint16_t& h = head_[hash(p)];
    const std::uint16_t last = h;
    prev_[p] = last;
    h = static_cast<std::uint16_t>(p);
    if (last + std::size_t{1} == p) [[unlikely]]
      step_over_run(p);
  }
}

// The bytes at i, compared with a candidate's: how many lead alike, stopped at the limit. A bit
// set at byte `limit` of the 16 bytes compared ends every common prefix there, so the count
// needs no cap by the limit; the second word counts where the first is all equal.
struct BlockCoder::Probe {
  Probe(const std::uint8_t* at, std::size_t limit)
      : front(load8(at)),
        back(load8(at + 8)),
        stop_front(limit < 8 ? std::uint64_t{1} << (8 * limit) : 0),
        stop_back(limit < 8 ? 0 : std::uint64_t{1} << (8 * (limit - 8))) {}

  std::size_t common(std::uint64_t first, std::uint64_t second) const {
    const std::uint32_t low = static_cast<std::uint32_t>(std::countr_zero((first ^ front) | stop_front)) / 8;
    const std::uint32_t high = static_cast<std::uint32_t>(std::countr_zero((second ^ back) | stop_back)) / 8;
    return low == 8 ? 8 + high : low;
  }
  std::size_t common(const std::uint8_t* p) const { return common(load8(p), load8(p + 8)); }

  std::uint64_t front, back, stop_front, stop_back;
};

// Candidate g, common bytes alike: the best kept when strictly longer (the walk runs nearest
// first), the match capped by its distance.
inline void BlockCoder::Match::judge(std::size_t i, std::size_t g, std::size_t common) {
  const std::size_t k = std::min<std::size_t>(common, i - g);
  const bool longer = k > length;
  from = longer ? g : from;
  length = longer ? k : length;
}

inline BlockCoder::Match BlockCoder::longest_match(const std::uint8_t* w, std::size_t i, std::size_t limit) const {
  const Probe probe(w + i, limit);
  if (((probe.front ^ (probe.front >> 8)) & 0xFFFF) == 0) [[unlikely]]
    return longest_in_run(w, i, limit);
  Match best;
  for (std::uint16_t g = prev_[i]; g != kNone; g = prev_[g]) {
    best.judge(i, g, probe.common(w + g));
    if (best.length == limit) [[unlikely]]
      break;
  }
  return best;
}

// Position i begins with three bytes of one value a, and r = the run of a from i, at most L.
// The candidates alike for three bytes or more all lie in runs of a, and a position p of a run
// [s, e) is alike for min(e - p, r) bytes, or more when e - p = r: in i's own run the position r
// back (or the run's start) is the best, and in an earlier run the one r bytes before its end
// (or its start). The rest of a run can only tie farther away or fall short, and so the chain
// steps over a run at once (lay_chains links every position inside one below it); the walk
// meets each earlier run at its last position that begins with three a, e - 3.
BlockCoder::Match BlockCoder::longest_in_run(const std::uint8_t* w, std::size_t i, std::size_t limit) const {
  const Probe probe(w + i, limit);
  const std::uint64_t all_a = w[i] * 0x0101010101010101ull;
  const std::size_t r = probe.common(all_a, all_a);
  const std::size_t own = std::min<std::size_t>(r, run_back_[i]);
  Match best{own, i - own};
  if (best.length == limit) return best;
  std::size_t enough = limit;
  if (r < limit) {
    // A match longer than r is r bytes of a and then b = w[i + r], so its three bytes at r - 2
    // are a, a, b, as at j = i + r - 2: the chain of j holds them all, and nothing else is longer
    // than r. (A position q of that chain whose p = q + 2 - r does not begin with r bytes of a,
    // another string of the same hash, is judged shorter than r; one too near the block's start
    // to have r bytes before it is passed over.)
    Match longer{r, 0};
    const std::size_t j = i + r - 2;
    for (std::uint16_t q = prev_[j]; q != kNone; q = prev_[q]) {
      if (std::size_t{q} + 2 < r) [[unlikely]]
        continue;
      const std::size_t p = std::size_t{q} + 2 - r;
      longer.judge(i, p, probe.common(w + p));
      if (longer.length == limit) break;
    }
    if (longer.length > r) return longer;
    // The match is r bytes at most: it is i's own when that run reaches r back; else the
    // nearest earlier run of r or more, else the longest shorter one.
    if (best.length == r) return best;
    enough = r;
  }
  for (std::uint16_t g = prev_[i]; g != kNone; g = prev_[g]) {
    const std::size_t common = probe.common(w + g);
    best.judge(i, g, common);
    if (best.length == enough) break;
    if (common >= kLzssMinMatch) {  // else another string of the same hash
      const std::size_t p = g - std::min<std::size_t>(run_back_[g], r - kLzssMinMatch);
      best.judge(i, p, probe.common(w + p));
      if (best.length == enough) break;
    }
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
    // chain's length. Masks rather than selects, which the compiler made a branch again.
    const std::size_t is_match = (m.length + 16 - kLzssMinMatch) >> 4;  // 1 for 3 to 15, else 0
    const std::size_t mask = 0 - is_match;
    const std::size_t d = i - m.from;
    const std::size_t first = (m.length << 4) | (d >> 8);
    out[0] = static_cast<std::uint8_t>((first & mask) | (w[i] & ~mask));
    out[1] = static_cast<std::uint8_t>(d);
    flags |= static_cast<unsigned>(is_match) << tokens;
    out += 1 + is_match;
    i += 1 + ((m.length - 1) & mask);
    ++tokens;
  }
  *flag = static_cast<std::uint8_t>(flags);
  return static_cast<std::size_t>(out - encoded.data());
}

}  // namespace vorc
