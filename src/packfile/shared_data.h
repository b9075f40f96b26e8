// Shared data: two file records may name the very same data (the same offset and packed size),
// when their contents are the same: identical files stored once, the names of one hard-linked
// file. A reader of the format decodes each record in full from its own offset, so it reads
// both; this program's reader accepts identical extents of the same size and code (or one a
// destruction left with code 0) and refuses every partial overlap. A destruction zeroes only
// data that no live record still names.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

#include "packfile/entry_tree.h"

namespace vorc {

// The data a file record names: its offset and packed size.
using DataExtent = std::pair<std::uint32_t, std::uint32_t>;
inline DataExtent extent_of(const HUFF_FILE& file) { return {file.offset, file.packed_size}; }

// Whether two records that name the same data may share them: the same size and code, or one
// of them of code 0 (destroyed: it names data it no longer reads).
bool may_share(std::uint32_t size_a, std::uint8_t code_a, std::uint32_t size_b, std::uint8_t code_b);

// Each file of root whose data (at least one byte) an earlier file in header order names too,
// with the same size and code (never 0), with the first file that names them.
std::unordered_map<const HUFF_FILE*, const HUFF_FILE*> copies_of(const HUFF_DIR& root);

// The extents of data the live files of root name (every file that does not read destroyed).
std::set<DataExtent> live_extents(const HUFF_DIR& root);

}  // namespace vorc
