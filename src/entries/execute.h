// Entry execution: the one walk over an entry tree that every action goes through.
//
// Packing: every file of the source tree is packed with the action (or, in the user mode, the
// algorithm the user picks) into the packfile at run.packing.write_offset; the returned tree records
// each file's offset and packed size, and leaves out what could not be packed.
// Reading: the returned tree starts as a copy of the source tree (it is what the header is
// written back from) and changes only where an entry destroys itself; every file is extracted
// below output with the decoder its stored code names, or listed by VIEW when output is none.
// Problems with one entry are reported with a frame naming it; the walk goes on.
#pragma once

#include <memory>

#include "codecs/algo.h"
#include "entries/run_state.h"
#include "fs/file_system.h"
#include "packfile/entry_tree.h"

namespace vorc {

std::unique_ptr<HUFF_DIR> execute_output(const HUFF_DIR& root, ALGO& action, const DIRECTORY* output, RunState& run);

// Sets the algorithm's code into bits 0 to 2 of the node's flags (an OR: no bit is cleared).
void set_first_algo(HUFF_ENTRY& node, const ALGO& algo);

}  // namespace vorc
