// Huffman static codes. The encoder counts the file's bytes in a first pass, builds its tree,
// writes the tree and then, after rewinding, the code of every byte. The decoder reads the tree
// back and decodes through a table indexed by the next kTableBits bits; a code longer than that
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

namespace vorc {
namespace {

constexpr std::size_t kBlock = 1 << 16;
constexpr int kTableBits = 11;

// ---- Tree building ---------------------------------------------------------------------------

struct BUILD_NODE {
  std::uint64_t weight = 0;
  std::int16_t branch[2] = {-1, -1};  // -1 for a leaf
  std::uint8_t symbol = 0;
};

// Takes the first node of least weight out of the working list.
std::int16_t find_node(std::vector<std::int16_t>& working, const std::vector<BUILD_NODE>& nodes) {
  assert(!working.empty());
  std::size_t best = 0;
  for (std::size_t i = 1; i < working.size(); ++i) {
    if (nodes[static_cast<std::size_t>(working[i])].weight < nodes[static_cast<std::size_t>(working[best])].weight) {
      best = i;
    }
  }
  const std::int16_t node = working[best];
  working.erase(working.begin() + static_cast<std::ptrdiff_t>(best));
  return node;
}

}  // namespace

HUFFMAN_CODE build_huffman_code(const std::array<std::uint64_t, 256>& counts) {
  HUFFMAN_CODE result;
  std::vector<BUILD_NODE> nodes;
  nodes.reserve(511);
  std::vector<std::int16_t> working;
  for (int b = 0; b < 256; ++b) {
    if (counts[static_cast<std::size_t>(b)] == 0) continue;
    BUILD_NODE leaf;
    leaf.weight = counts[static_cast<std::size_t>(b)];
    leaf.symbol = static_cast<std::uint8_t>(b);
    working.push_back(static_cast<std::int16_t>(nodes.size()));
    nodes.push_back(leaf);
  }
  if (nodes.size() < 2) {
    for (const BUILD_NODE& leaf : nodes) result.leaves.push_back(leaf.symbol);
    return result;
  }
  while (working.size() > 1) {
    const std::int16_t a = find_node(working, nodes);
    const std::int16_t b = find_node(working, nodes);
    BUILD_NODE inner;
    inner.weight = nodes[static_cast<std::size_t>(a)].weight + nodes[static_cast<std::size_t>(b)].weight;
    inner.branch[0] = a;
    inner.branch[1] = b;
    working.push_back(static_cast<std::int16_t>(nodes.size()));
    nodes.push_back(inner);
  }

  // Pre-order walk, branch 0 first: shape bits, leaves from left to right, codes.
  struct STEP {
    std::int16_t node;
    std::uint64_t code;
    int length;
  };
  std::vector<STEP> stack{{working.front(), 0, 0}};
  while (!stack.empty()) {
    const STEP step = stack.back();
    stack.pop_back();
    const BUILD_NODE& node = nodes[static_cast<std::size_t>(step.node)];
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

void write_huffman_entry(const HUFFMAN_CODE& code, STREAM_READ& in, std::uint64_t size, STREAM_WRITE& out) {
  if (code.leaves.empty()) return;  // an empty file: no data at all
  const auto node_count = static_cast<std::uint32_t>(2 * code.leaves.size() - 1);
  out.put_integer(node_count / 8 + 1);
  out.put_integer(static_cast<std::uint32_t>(code.leaves.size()));
  out.write(code.leaves.data(), code.leaves.size());
  if (code.leaves.size() == 1) return;  // one distinct value: the header says it all

  BIT_OUTPUT bits(out);
  for (const std::uint8_t bit : code.shape) bits.put_bit(bit);
  std::uint64_t done = 0;
  while (done < size) {
    const std::span<const std::uint8_t> block =
        in.next_block(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done)));
    if (block.empty()) break;
    for (const std::uint8_t b : block) bits.put_bits(code.code[b], code.length[b]);
    done += block.size();
  }
  bits.flush_bitset();
}

namespace {

class ENCODE_HUFFMAN final : public CODEC {
 public:
  ENCODE_HUFFMAN() : CODEC("ENCODE_HUFFMAN", "Compression Huffman v0.1", 1, true) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) override {
    // Four tables of counters let consecutive equal bytes go to different counters.
    std::array<std::array<std::uint32_t, 256>, 4> partial{};
    std::uint64_t done = 0;
    while (done < size) {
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
    }
    std::array<std::uint64_t, 256> counts{};
    for (const auto& table : partial) {
      for (std::size_t b = 0; b < 256; ++b) counts[b] += table[b];
    }
    const HUFFMAN_CODE code = build_huffman_code(counts);
    in.rewind();
    write_huffman_entry(code, in, size, out);
    return {};
  }
};

// A node of the tree read back from an entry.
struct TREE_NODE {
  std::int16_t branch[2] = {-1, -1};  // -1 for a leaf
  std::uint8_t symbol = 0;
};

class DECODE_HUFFMAN final : public CODEC {
 public:
  DECODE_HUFFMAN() : CODEC("DECODE_HUFFMAN", "Decompression Huffman v0.1", 1, false) {}

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) override {
    if (size == 0) return {};  // an empty file: nothing is read
    std::uint8_t header[8];
    if (in.read(header, 8) != 8) return {"Corrupt Huffman data (it ends inside its header)"};
    const std::uint32_t leaf_count = (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) |
                                     (std::uint32_t{header[6]} << 8) | header[7];
    if (leaf_count == 0 || leaf_count > 256) return {"Corrupt Huffman data (a leaf count of 0 or above 256)"};
    std::array<std::uint8_t, 256> table{};
    if (in.read(table.data(), leaf_count) != leaf_count) return {"Corrupt Huffman data (it ends inside its table)"};

    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size)));
    if (leaf_count == 1) {  // one distinct value: size copies of it
      std::fill(buffer.begin(), buffer.end(), table[0]);
      for (std::uint64_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        out.write(buffer.data(), n);
        left -= n;
      }
      return {};
    }

    BIT_INPUT bits(in);
    if (const CodecResult shape = read_shape(bits, table, leaf_count); !shape.ok()) return shape;
    fill_lookup(0, 0, 0);

    // Up to four symbols per refill: 44 bits of short codes fit the 56 a refill guarantees. They
    // are gathered in a word and stored at once, so the bit window stays in registers.
    buffer.resize(kBlock + 4);
    std::size_t fill = 0;
    std::uint64_t left = size;
    while (left > 0) {
      if (fill >= kBlock) {
        out.write(buffer.data(), fill);
        fill = 0;
      }
      bits.refill();
      if (left >= 4 && bits.available() >= 4 * kTableBits) {
        std::uint32_t word = 0;
        int got = 0;
        for (; got < 4; ++got) {
          const std::uint32_t e = lookup_[static_cast<std::size_t>(bits.peek(kTableBits))];
          if ((e >> 16) == 0) break;
          bits.skip(static_cast<int>(e >> 16));
          word |= (e & 0xFF) << (8 * got);
        }
        for (int k = 0; k < 4; ++k) buffer[fill + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(word >> (8 * k));
        fill += static_cast<std::size_t>(got);
        left -= static_cast<std::uint64_t>(got);
        if (got == 4) continue;
        bits.refill();
      }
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

  // Reads the shape bits in pre-order into nodes_, giving the leaves the table's values in turn.
  CodecResult read_shape(BIT_INPUT& bits, const std::array<std::uint8_t, 256>& table, std::uint32_t leaf_count) {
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
    const TREE_NODE& n = nodes_[node];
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

  std::vector<TREE_NODE> nodes_ = std::vector<TREE_NODE>();
  std::array<std::uint32_t, std::size_t{1} << kTableBits> lookup_{};
};

}  // namespace

std::unique_ptr<CODEC> make_encode_huffman() { return std::make_unique<ENCODE_HUFFMAN>(); }
std::unique_ptr<CODEC> make_decode_huffman() { return std::make_unique<DECODE_HUFFMAN>(); }

}  // namespace vorc
