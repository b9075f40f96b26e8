// The listing of a packfile: one line per file with its size and packing ratio.
#pragma once

#include <cstdint>
#include <string>

#include "packfile/entry_tree.h"

namespace vorc {

// packed_size * 100 / size with six decimals, truncated ("50.500000"). A size of 0 gives
// "empty"; a ratio of 2^31 % or more is written in full ("4294967296.000000").
std::string ratio_text(std::uint64_t packed_size, std::uint64_t size);

// "\n + name size: N   ( R% )" on standard output, "( empty )" for a file of size 0;
// " [locked]" on standard error when locked. name is the file's (its full name when the header
// holds an alias).
void view_line(const HUFF_FILE& file, const std::string& name);

}  // namespace vorc
