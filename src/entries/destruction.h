// Self-destruction: an entry destroyed in the packfile's header, written back in place, and its
// data zeroed.
#pragma once

#include <string>
#include <vector>

#include "entries/run_state.h"
#include "packfile/entry_tree.h"

namespace vorc {

// True when node is destroyed: the header naming it "[destroyed]" is in place and its data
// are zeroed. Without room for that header nothing is destroyed: the old header and the data
// stay as they were, and the entry as the run knows it too.
bool destroy_entry(HUFF_ENTRY& node, RunState& run);

// Destroys every one of nodes (entries of run.reading.new_root) in one header written back, as
// destroy_entry does one: true when the header is in place (and *zeroed says whether all their
// data are zeroed); without room for it nothing is destroyed and the nodes stay as they were.
bool destroy_entries(const std::vector<HUFF_ENTRY*>& nodes, RunState& run, bool* zeroed);

// Writes the header of run.reading.new_root back in place of the packfile's header (which never tears,
// see packfile/header.h), asking for write access to the packfile first when the run has only
// read it. Reports a failure with an error frame naming the packfile and the reason, followed
// by what_failed; false then. Once it is in place, the data of every entry it names destroyed
// are zeroed (*zeroed: whether all were; a failure is reported as well).
bool write_header_back(RunState& run, const std::string& what_failed = "", bool* zeroed = nullptr);

// Finishes what a destruction stopped between its header and its zeroing (a run killed) left
// undone in the packfile whose header root holds: the data of each file the header names
// destroyed that are not all zeros are zeroed, and the section is written again without the
// records that bind no entry (a destroyed entry's, its lock's salt and check value among them).
// Only when the header names something destroyed, and only under the packfile's lock taken
// without waiting: a packfile that can't be written or is being written by another run is left
// as it is, and the run goes on as before.
void finish_destructions(const HUFF_DIR& root, RunState& run);

}  // namespace vorc
