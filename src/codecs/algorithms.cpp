// The table itself. The titles are those of the progress line; the decoders of LZSS and LZW
// carry the compression titles, as every packfile run has always shown them.
#include "codecs/algorithms.h"

#include <cassert>

#include "codecs/huffman.h"
#include "codecs/lzss.h"
#include "codecs/lzw.h"
#include "codecs/shift_cipher.h"
#include "codecs/stored.h"
#include "codecs/zstd_codec.h"

namespace vorc {

// Holds two constant tables of codec rows and the linear searches over them. A search by name or
// by code sees only kAlgorithms, and find_coding sees only kExtensionAlgorithms, so a row's table
// decides which lookup can reach it. A search returns a pointer into its static table, or null
// when no row matches, and make_codec turns such a row into a codec. Rows are filled by position,
// so fields left off the end keep their defaults, such as a cut unit of 0.
const std::array<AlgorithmRow, kAlgorithmCount> kAlgorithms = {{
    {"ENCODE_HUFFMAN", "Compression Huffman v0.1", AlgoCode::huffman, Direction::packing, make_encode_huffman},
    {"DECODE_HUFFMAN", "Decompression Huffman v0.1", AlgoCode::huffman, Direction::unpacking, make_decode_huffman},
    {"ENCODE_LZSS", "Compression LZSS v0.1", AlgoCode::lzss, Direction::packing, make_encode_lzss, kLzssBlock},
    {"DECODE_LZSS", "Compression LZSS v0.1", AlgoCode::lzss, Direction::unpacking, make_decode_lzss},
    {"ENCODE_LZW", "Compression LZW v0.1", AlgoCode::lzw, Direction::packing, make_encode_lzw},
    {"DECODE_LZW", "Compression LZW v0.1", AlgoCode::lzw, Direction::unpacking, make_decode_lzw},
    {"CRYPT", "cryptage", AlgoCode::cipher, Direction::packing, make_crypt, 1},
    {"DECRYPT", "decryptage", AlgoCode::cipher, Direction::unpacking, make_decrypt},
}};

// The zstd pair cuts a file at its frames and trains its dictionary on the tree; stored data are
// the bytes themselves.
// clang-format off
const std::array<AlgorithmRow, kExtensionAlgorithmCount> kExtensionAlgorithms = {{
    {"ENCODE_ZSTD", "Compression zstd v0.1", AlgoCode::extension, Direction::packing, make_encode_zstd, kZstdFrame,
     parse_zstd_settings, kZstdSettingsProblem, kZstdCodingMethod,
     [](std::span<const std::uint64_t> sizes) { return pick_zstd_samples(sizes); },
     [](const std::vector<std::span<const std::uint8_t>>& samples) { return train_zstd_dictionary(samples); },
     write_zstd_record, read_zstd_record},
    {"DECODE_ZSTD", "Compression zstd v0.1", AlgoCode::extension, Direction::unpacking, make_decode_zstd, 0,
     nullptr, {}, kZstdCodingMethod, nullptr, nullptr, write_zstd_record, read_zstd_record},
    {kStoreName, "Stored v0.1", AlgoCode::extension, Direction::packing, make_store, 1,
     nullptr, {}, kStoredCodingMethod},
    {kUnstoreName, "Stored v0.1", AlgoCode::extension, Direction::unpacking, make_unstore, 0,
     nullptr, {}, kStoredCodingMethod},
}};
// clang-format on

const AlgorithmRow* find_coding(std::uint8_t method, Direction direction) {
  for (const AlgorithmRow& row : kExtensionAlgorithms) {
    // Both rows of a pair share one method, so the direction tells them apart. Method 0 stands for
    // a row without one and must match nothing, even a row that leaves the field at its default.
    if (method != 0 && row.coding_method == method && row.direction == direction) return &row;
  }
  return nullptr;
}

const AlgorithmRow* find_algorithm(std::string_view name) {
  for (const AlgorithmRow& row : kAlgorithms) {
    // Compares the whole text, case included: "encode_lzss" finds nothing, and neither does
    // "ENCODE_ZSTD", whose row is in the other table.
    if (row.name == name) return &row;
  }
  return nullptr;
}

const AlgorithmRow* find_algorithm(AlgoCode code, Direction direction) {
  for (const AlgorithmRow& row : kAlgorithms) {
    // For lzss and unpacking, the ENCODE_LZSS row fails on direction and the DECODE_LZSS row after
    // it is returned. Codes none and extension match no row here.
    if (row.code == code && row.direction == direction) return &row;
  }
  return nullptr;
}

std::unique_ptr<Codec> make_codec(AlgoCode code, Direction direction) {
  const AlgorithmRow* row = find_algorithm(code, direction);
  assert(row != nullptr);
  // The codec keeps a reference to its row, so it must be made from the table's own element, not
  // from a local copy.
  return row->make_codec();
}

}  // namespace vorc
