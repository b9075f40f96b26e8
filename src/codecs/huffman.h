// Huffman static codes: the codec pair. A file is packed with a code tree built for its own byte
// counts; the entry holds the tree (its leaves' byte values, then its shape) and the codes.
//
// Entry layout (integers big-endian): u32 (N div 8) + 1 for a tree of N = 2L - 1 nodes (read
// back and not used), u32 L, the L leaf byte values left to right, then one bit stream, most
// significant bit first: the N shape bits in pre-order (1 inner node, 0 leaf) and right after
// them the codes of all bytes in file order, padded with zero bits to a whole byte.
// An empty file packs into no data; a file of one distinct value into the header with L = 1 and
// its byte, and no bit stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/algo.h"

namespace vorc {

// The factories of the pair's rows in the algorithm table (codecs/algorithms.h).
std::unique_ptr<Codec> make_encode_huffman(const AlgorithmRow& row);
std::unique_ptr<Codec> make_decode_huffman(const AlgorithmRow& row);

// Huffman codes files of fewer bytes than this (F(67), some 41 TiB): its codes fit 64 bits.
inline constexpr std::uint64_t kHuffmanMostBytes = 44945570212853ull;

// ---- Internals, open for tests --------------------------------------------------------------

// The code the encoder builds for a table of byte counts.
struct HuffmanCode {
  std::vector<std::uint8_t> leaves;        // the byte values of the leaves, left to right
  std::vector<std::uint8_t> shape;         // the tree's shape in pre-order: 1 inner node, 0 leaf
  std::array<std::uint64_t, 256> code{};   // per byte value: the code in the low length bits
  std::array<std::uint8_t, 256> length{};  // per byte value: code length, 0 if it does not occur
};

// Builds the tree by merging the two lightest nodes until one is left. The working list holds
// the leaves in ascending byte order, and each merged node is appended at its end; the lightest
// node is the first one of least weight, and the first node taken becomes branch 0. With fewer
// than two counts above 0 there is no tree: leaves then holds the values that occur (0 or 1) and
// shape is empty.
// Requires the counts to add up to less than kHuffmanMostBytes: a code of depth d needs a total
// weight of at least the Fibonacci number F(d + 2), so codes are then at most 64 bits long (45
// for a file under 4 GiB).
HuffmanCode build_huffman_code(const std::array<std::uint64_t, 256>& counts);

// Writes the entry for code: the header, and then, reading up to size bytes of in, the bit
// stream. A byte for which code has no leaf writes nothing (the file changed under the coder).
void write_huffman_entry(const HuffmanCode& code, STREAM_READ& in, std::uint64_t size, STREAM_WRITE& out);

}  // namespace vorc
