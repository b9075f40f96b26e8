// Huffman static codes. The encoder counts the file's bytes in a first pass, builds its tree (from
// two queues, see build_huffman_code), writes the tree and then, after rewinding, the code of
// every byte through a word stored whole after each code (ByteBits). The decoder reads the tree
// back and decodes through a table indexed by the next kTableBits bits, one or two codes a lookup
// (pairs_); a code longer than that
// continues bit by bit from the inner node the table points to.
//
// Damaged entries are refused with a fault rather than decoded as far as they go: a leaf count of
// 0 or above 256, a table or shape cut short, a shape with more or fewer leaves than its table, or
// codes that end before the entry's size. The shape is read against the leaf count, so it can hold
// at most 2L - 1 nodes however its bits run.
#include "codecs/huffman.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "streams/bit_io.h"
#include "support/big_endian.h"

namespace vorc {
namespace {

constexpr std::size_t kBlock = 1 << 16;
// Bytes counted in 32-bit counters before they are added into the 64-bit totals (a block more at
// most): well below 2^32.
constexpr std::uint64_t kCountedAtOnce = std::uint64_t{1} << 31;
constexpr int kTableBits = 12;
// Table lookups per refill of the bit window: 4 x 12 bits fit the 56 a refill guarantees.
constexpr int kLookups = 4;

// ---- Tree building ---------------------------------------------------------------------------

struct BuildNode {
  std::uint64_t weight = 0;
  std::int16_t branch[2] = {-1, -1};  // -1 for a leaf
  std::uint8_t symbol = 0;
};

}  // namespace

HuffmanCode build_huffman_code(const std::array<std::uint64_t, 256>& counts) {
  HuffmanCode result;
  std::vector<BuildNode> nodes;
  nodes.reserve(511);
  for (int b = 0; b < 256; ++b) {
    if (counts[static_cast<std::size_t>(b)] == 0) continue;
    BuildNode leaf;
    leaf.weight = counts[static_cast<std::size_t>(b)];
    leaf.symbol = static_cast<std::uint8_t>(b);
    nodes.push_back(leaf);
  }
  if (nodes.size() < 2) {
    for (const BuildNode& leaf : nodes) result.leaves.push_back(leaf.symbol);
    return result;
  }
  // The working list is the leaves left, in byte order, then the inner nodes in the order they
  // were made, whose weights never decrease. So the first node of least weight is the lightest
  // leaf (the lowest value among equals) unless the oldest inner node left is lighter still:
  // the leaves sorted by weight, stably, and the inner nodes as made are two queues to take from.
  std::vector<std::int16_t> leaf_queue(nodes.size());
  for (std::size_t i = 0; i < leaf_queue.size(); ++i) leaf_queue[i] = static_cast<std::int16_t>(i);
  std::stable_sort(leaf_queue.begin(), leaf_queue.end(), [&](std::int16_t x, std::int16_t y) {
    return nodes[static_cast<std::size_t>(x)].weight < nodes[static_cast<std::size_t>(y)].weight;
  });
  const std::size_t leaf_count = nodes.size();
  std::size_t next_leaf = 0;
  std::size_t next_inner = leaf_count;  // the inner nodes are made at the end of nodes
  auto take = [&]() -> std::int16_t {
    if (next_leaf < leaf_count &&
        (next_inner == nodes.size() ||
         nodes[static_cast<std::size_t>(leaf_queue[next_leaf])].weight <= nodes[next_inner].weight)) {
      return leaf_queue[next_leaf++];
    }
    return static_cast<std::int16_t>(next_inner++);
  };
  for (std::size_t merges = 0; merges + 1 < leaf_count; ++merges) {
    const std::int16_t a = take();
    const std::int16_t b = take();
    BuildNode inner;
    inner.weight = nodes[static_cast<std::size_t>(a)].weight + nodes[static_cast<std::size_t>(b)].weight;
    inner.branch[0] = a;
    inner.branch[1] = b;
    nodes.push_back(inner);
  }
  const std::vector<std::int16_t> working{static_cast<std::int16_t>(nodes.size() - 1)};

  // Pre-order walk, branch 0 first: shape bits, leaves from left to right, codes.
  struct Step {
    std::int16_t node;
    std::uint64_t code;
    int length;
  };
  std::vector<Step> stack{{working.front(), 0, 0}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    const BuildNode& node = nodes[static_cast<std::size_t>(step.node)];
    if (node.branch[0] < 0) {
      assert(step.length >= 1 && step.length <= 64);
      result.shape.push_back(0);
      result.leaves.push_back(node.symbol);
      result.code[node.symbol] = step.code;
      result.length[node.symbol] = static_cast<std::uint8_t>(step.length);
      continue;
    }
    result.shape.push_back(1);
    stack.push_back({node.branch[1], (step.code << 1) | 1, step.length + 1});
    stack.push_back({node.branch[0], step.code << 1, step.length + 1});
  }
  assert(result.shape.size() == 2 * result.leaves.size() - 1);
  return result;
}

namespace {

// Writes bits most significant first into a byte buffer: the bits not yet in whole bytes stay in
// a word, and after every value the word goes out as eight bytes, of which the whole ones are
// kept. Values are at most kMaxValueBits wide, so the word never overflows.
class ByteBits {
 public:
  static constexpr unsigned kMaxValueBits = 56;

  explicit ByteBits(STREAM_WRITE& out) : out_(out) {}
  ByteBits(const ByteBits&) = delete;
  ByteBits& operator=(const ByteBits&) = delete;

  // Appends the code of every byte of bytes: code[b] in its low length[b] bits (a length of 0
  // appends nothing). The codes of group bytes in a row are joined and go out as one value, so
  // group times the longest code must fit in a value (see group_of).
  template <unsigned group>
  void put_codes(std::span<const std::uint8_t> bytes, const std::array<std::uint64_t, 256>& code,
                 const std::array<std::uint8_t, 256>& length) {
    static_assert(group >= 1 && group <= 4);
    State st = state_;
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + group <= n; i += group) {
      std::uint64_t value = code[p[i]];
      unsigned bits = length[p[i]];
      for (unsigned k = 1; k < group; ++k) {
        value = (value << length[p[i + k]]) | code[p[i + k]];
        bits += length[p[i + k]];
      }
      put(st, value, bits);
    }
    for (; i < n; ++i) put(st, code[p[i]], length[p[i]]);
    state_ = st;
  }
  // How many codes of at most longest bits go out as one value.
  static unsigned group_of(unsigned longest) {
    if (longest * 4 <= kMaxValueBits) return 4;
    if (longest * 3 <= kMaxValueBits) return 3;
    if (longest * 2 <= kMaxValueBits) return 2;
    return 1;
  }
  // Appends one bit; any nonzero bit is a 1.
  void put_bit(unsigned bit) {
    State st = state_;
    put(st, bit != 0 ? 1 : 0, 1);
    state_ = st;
  }
  // Writes out the bytes, the started one padded with zero bits.
  void finish() {
    out_.write(buffer_.data(), static_cast<std::size_t>(state_.q - buffer_.data()) + (state_.pending != 0 ? 1 : 0));
    state_ = State{buffer_.data()};
  }

 private:
  static constexpr std::size_t kBytes = 1 << 14;

  struct State {
    std::uint8_t* q;         // the started byte
    std::uint64_t word = 0;  // its bits at the low end (above them, bits already out)
    unsigned pending = 0;    // below 8 between values
  };

  void put(State& st, std::uint64_t value, unsigned n) {
    assert(n <= kMaxValueBits);
    st.word = (st.word << n) | value;
    st.pending += n;
    // With nothing pending the eight bytes are all beyond the data and written over later.
    const std::uint64_t top = st.word << 1 << (63 - st.pending);
    for (int i = 0; i < 8; ++i) st.q[i] = static_cast<std::uint8_t>(top >> (56 - 8 * i));
    st.q += st.pending >> 3;
    st.pending &= 7;
    if (st.q >= buffer_.data() + kBytes) {
      out_.write(buffer_.data(), static_cast<std::size_t>(st.q - buffer_.data()));
      buffer_[0] = *st.q;
      st.q = buffer_.data();
    }
  }

  STREAM_WRITE& out_;
  std::array<std::uint8_t, kBytes + 8> buffer_{};
  State state_{buffer_.data()};
};

}  // namespace

void write_huffman_entry(const HuffmanCode& code, STREAM_READ& in, std::uint64_t size, STREAM_WRITE& out) {
  if (code.leaves.empty()) return;  // an empty file: no data at all
  const auto node_count = static_cast<std::uint32_t>(2 * code.leaves.size() - 1);
  out.put_integer(node_count / 8 + 1);
  out.put_integer(static_cast<std::uint32_t>(code.leaves.size()));
  out.write(code.leaves.data(), code.leaves.size());
  if (code.leaves.size() == 1) return;  // one distinct value: the header says it all

  ByteBits bits(out);
  for (const std::uint8_t bit : code.shape) bits.put_bit(bit);
  const unsigned group = ByteBits::group_of(*std::max_element(code.length.begin(), code.length.end()));
  std::uint64_t done = 0;
  while (done < size) {
    const std::span<const std::uint8_t> block =
        in.next_block(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done)));
    if (block.empty()) break;
    switch (group) {
      case 4:
        bits.put_codes<4>(block, code.code, code.length);
        break;
      case 3:
        bits.put_codes<3>(block, code.code, code.length);
        break;
      case 2:
        bits.put_codes<2>(block, code.code, code.length);
        break;
      default:
        bits.put_codes<1>(block, code.code, code.length);
        break;
    }
    done += block.size();
  }
  bits.finish();
}

namespace {

class ENCODE_HUFFMAN final : public Codec {
 public:
  explicit ENCODE_HUFFMAN(const AlgorithmRow& row) : Codec(row) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
    // Four tables of counters let consecutive equal bytes go to different counters; they are
    // added into the totals every kCountedAtOnce bytes, before one of them can wrap.
    std::array<std::array<std::uint32_t, 256>, 4> partial{};
    std::array<std::uint64_t, 256> counts{};
    const auto add_partial = [&] {
      for (auto& table : partial) {
        for (std::size_t b = 0; b < 256; ++b) counts[b] += table[b];
        table.fill(0);
      }
    };
    std::uint64_t done = 0, counted = 0;
    while (done < size) {
      if (counted >= kCountedAtOnce) {
        add_partial();
        counted = 0;
      }
      const std::span<const std::uint8_t> block =
          in.next_block(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done)));
      if (block.empty()) break;
      const std::uint8_t* p = block.data();
      const std::size_t n = block.size();
      std::size_t i = 0;
      for (; i + 4 <= n; i += 4) {
        ++partial[0][p[i]];
        ++partial[1][p[i + 1]];
        ++partial[2][p[i + 2]];
        ++partial[3][p[i + 3]];
      }
      for (; i < n; ++i) ++partial[0][p[i]];
      done += n;
      counted += n;
    }
    add_partial();
    const HuffmanCode code = build_huffman_code(counts);
    in.rewind();
    write_huffman_entry(code, in, size, out);
    return {};
  }
};

// A node of the tree read back from an entry.
struct TreeNode {
  std::int16_t branch[2] = {-1, -1};  // -1 for a leaf
  std::uint8_t symbol = 0;
};

class DECODE_HUFFMAN final : public Codec {
 public:
  explicit DECODE_HUFFMAN(const AlgorithmRow& row) : Codec(row) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
    if (size == 0) return {};  // an empty file: nothing is read
    std::uint8_t header[8];
    if (in.read(header, 8) != 8) return {"Corrupt Huffman data (it ends inside its header)"};
    const std::uint32_t leaf_count = load_be32(&header[4]);
    if (leaf_count == 0 || leaf_count > 256) return {"Corrupt Huffman data (a leaf count of 0 or above 256)"};
    std::array<std::uint8_t, 256> table{};
    if (in.read(table.data(), leaf_count) != leaf_count) return {"Corrupt Huffman data (it ends inside its table)"};

    std::vector<std::uint8_t>& buffer = buffer_;
    buffer.resize(kBlock + 2 * kLookups + 2);  // a round may store two bytes past its last symbol
    if (leaf_count == 1) {                     // one distinct value: size copies of it
      std::fill(buffer.begin(), buffer.end(), table[0]);
      for (std::uint64_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        out.write(buffer.data(), n);
        left -= n;
      }
      return {};
    }

    BitInput bits(in);
    if (const CodecResult shape = read_shape(bits, table, leaf_count); !shape.ok()) return shape;
    fill_lookup(0, 0, 0);
    fill_pairs();

    // Groups of lookups on a cursor in registers while they last, then one symbol with every
    // check, and on.
    std::size_t fill = 0;
    std::uint64_t left = size;
    while (left > 0) {
      if (fill >= kBlock) {
        out.write(buffer.data(), fill);
        fill = 0;
      }
      fast_run(bits, left, fill);
      if (left == 0) break;  // the fast run may end exactly at the entry's size
      if (fill >= kBlock) continue;
      bits.refill();
      // One symbol with every check: near the end of the data, or a code longer than the table.
      const std::uint32_t e = lookup_[static_cast<std::size_t>(bits.peek(kTableBits))];
      const int length = static_cast<int>(e >> 16);
      std::uint8_t symbol;
      if (length != 0) {
        if (length > bits.available()) return {kTruncated};
        bits.skip(length);
        symbol = static_cast<std::uint8_t>(e);
      } else {  // on from the node the first kTableBits bits lead to
        if (bits.available() < kTableBits) return {kTruncated};
        bits.skip(kTableBits);
        std::size_t node = e & 0xFFFF;
        while (nodes_[node].branch[0] >= 0) {
          if (bits.available() == 0) {
            bits.refill();
            if (bits.available() == 0) return {kTruncated};
          }
          node = static_cast<std::size_t>(nodes_[node].branch[bits.peek(1)]);
          bits.skip(1);
        }
        symbol = nodes_[node].symbol;
      }
      buffer[fill++] = symbol;
      --left;
    }
    out.write(buffer.data(), fill);
    return {};
  }

 private:
  static constexpr const char* kTruncated = "Corrupt Huffman data (it ends before the entry's size)";

  // Decodes kLookups table entries per refill (each one or two codes) while every entry is
  // of short codes, the buffer has room and the block holds a word of bits: the common case,
  // on a cursor in registers. Each entry's two symbols are stored at once, the second one
  // overwritten later when the entry holds one.
  void fast_run(BitInput& bits, std::uint64_t& left_io, std::size_t& fill_io) {
    BitInput::Cursor cur = bits.cursor();
    std::uint64_t left = left_io;
    std::size_t fill = fill_io;
    std::uint8_t* const buffer = buffer_.data();
    const std::uint32_t* const pairs = pairs_.data();
    constexpr std::size_t kMost = 2 * kLookups;  // symbols per round
    bool going = true;
    while (going && left >= kMost && fill < kBlock) {
      if (cur.count < kLookups * kTableBits && !cur.refill()) break;
      for (int k = 0; k < kLookups; ++k) {
        const std::uint32_t e = pairs[static_cast<std::size_t>(cur.peek(kTableBits))];
        const std::uint32_t count = e >> 24;
        if (count == 0) {  // a code longer than the table: the careful path takes it
          going = false;
          break;
        }
        cur.skip(static_cast<int>((e >> 16) & 0xFF));
        const auto two = static_cast<std::uint16_t>(e);
        std::memcpy(buffer + fill, &two, 2);
        fill += count;
        left -= count;
      }
    }
    bits.restore(cur);
    left_io = left;
    fill_io = fill;
  }

  // Reads the shape bits in pre-order into nodes_, giving the leaves the table's values in turn.
  CodecResult read_shape(BitInput& bits, const std::array<std::uint8_t, 256>& table, std::uint32_t leaf_count) {
    nodes_.clear();
    nodes_.emplace_back();
    std::vector<std::int16_t> pending{0};  // nodes whose bit is still to come, next on top
    std::uint32_t leaves = 0;
    std::uint32_t inner = 0;
    while (!pending.empty()) {
      const auto node = static_cast<std::size_t>(pending.back());
      pending.pop_back();
      const std::uint64_t bit = bits.take_bits(1);
      if (bits.overrun()) return {"Corrupt Huffman data (its tree never closes)"};
      if (bit == 0) {
        nodes_[node].symbol = table[leaves++];
        continue;
      }
      // An inner node: a tree of inner + 1 inner nodes has more leaves than the table holds.
      if (++inner >= leaf_count) return {"Corrupt Huffman data (its tree has more leaves than its table)"};
      for (int side = 0; side < 2; ++side) {
        nodes_[node].branch[side] = static_cast<std::int16_t>(nodes_.size());
        nodes_.emplace_back();
      }
      pending.push_back(nodes_[node].branch[1]);
      pending.push_back(nodes_[node].branch[0]);
    }
    if (leaves != leaf_count) return {"Corrupt Huffman data (its tree has fewer leaves than its table)"};
    return {};
  }

  // Fills the lookup entries under node, reached by the depth bits of code: a leaf within
  // kTableBits gives (length << 16) | symbol to every index that starts with its code; an inner node
  // at depth kTableBits gives its own index with length 0.
  void fill_lookup(std::size_t node, std::uint32_t code, int depth) {
    const TreeNode& n = nodes_[node];
    if (n.branch[0] < 0) {
      assert(depth >= 1);
      const std::uint32_t first = code << (kTableBits - depth);
      const std::uint32_t count = std::uint32_t{1} << (kTableBits - depth);
      std::fill_n(lookup_.begin() + first, count, (static_cast<std::uint32_t>(depth) << 16) | n.symbol);
      return;
    }
    if (depth == kTableBits) {
      lookup_[code] = static_cast<std::uint32_t>(node);
      return;
    }
    fill_lookup(static_cast<std::size_t>(n.branch[0]), code << 1, depth + 1);
    fill_lookup(static_cast<std::size_t>(n.branch[1]), (code << 1) | 1, depth + 1);
  }

  // The pair table from the lookup table: for every index, its first code and, when the bits
  // left hold a whole code as well, the second: (count << 24) | (bits << 16) | (second << 8) |
  // first; a count of 0 for an index whose first code is longer than the table.
  void fill_pairs() {
    constexpr std::uint32_t kMask = (std::uint32_t{1} << kTableBits) - 1;
    for (std::uint32_t x = 0; x <= kMask; ++x) {
      const std::uint32_t e = lookup_[x];
      const std::uint32_t first = e >> 16;
      if (first == 0) {
        pairs_[x] = 0;
        continue;
      }
      const std::uint32_t next = lookup_[(x << first) & kMask];
      const std::uint32_t second = next >> 16;
      if (second != 0 && first + second <= kTableBits) {
        pairs_[x] = (2u << 24) | ((first + second) << 16) | ((next & 0xFF) << 8) | (e & 0xFF);
      } else {
        pairs_[x] = (1u << 24) | (first << 16) | (e & 0xFF);
      }
    }
  }

  std::vector<TreeNode> nodes_ = std::vector<TreeNode>();
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>();  // kept from file to file
  std::array<std::uint32_t, std::size_t{1} << kTableBits> lookup_{};
  std::array<std::uint32_t, std::size_t{1} << kTableBits> pairs_{};
};

}  // namespace

std::unique_ptr<Codec> make_encode_huffman(const AlgorithmRow& row) { return std::make_unique<ENCODE_HUFFMAN>(row); }
std::unique_ptr<Codec> make_decode_huffman(const AlgorithmRow& row) { return std::make_unique<DECODE_HUFFMAN>(row); }

}  // namespace vorc
