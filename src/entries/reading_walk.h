// The reading walk: every file of a packfile's tree extracted below output, checked (-t) or
// listed (VIEW, output none), on copy, the tree the header is written back from (see execute.h).
#pragma once

#include "codecs/algo.h"
#include "entries/run_state.h"
#include "fs/file_system.h"
#include "packfile/entry_tree.h"

namespace vorc {

void read_tree(const HUFF_DIR& root, HUFF_DIR& copy, ALGO& action, const DIRECTORY* output, RunState& run);

}  // namespace vorc
