// Self-destruction: an entry destroyed in the packfile's header, written back in place, and its
// data zeroed.
#pragma once

#include <string>

#include "entries/run_state.h"
#include "packfile/entry_tree.h"

namespace vorc {

// True when node is destroyed: the header naming it "[destroyed]" is in place and its data
// are zeroed. Without room for that header nothing is destroyed: the old header and the data
// stay as they were, and the entry as the run knows it too.
bool destroy_entry(HUFF_ENTRY& node, RunState& run);

// Writes the header of run.reading.new_root back in place of the packfile's header (which never tears,
// see packfile/header.h), asking for write access to the packfile first when the run has only
// read it. Reports a failure with an error frame naming the packfile and the reason, followed
// by what_failed; false then. Once it is in place, the data of every entry it names destroyed
// are zeroed (*zeroed: whether all were; a failure is reported as well).
bool write_header_back(RunState& run, const std::string& what_failed = "", bool* zeroed = nullptr);

}  // namespace vorc
