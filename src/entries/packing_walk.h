// The packing walk: every file of the source tree packed into the packfile at run.packing.write_offset
// (see execute.h).
#pragma once

#include <memory>

#include "codecs/algo.h"
#include "entries/run_state.h"
#include "packfile/entry_tree.h"

namespace vorc {

std::unique_ptr<HUFF_DIR> pack_tree(const HUFF_DIR& root, ALGO& action, RunState& run);

}  // namespace vorc
