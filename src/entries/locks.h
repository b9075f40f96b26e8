// Locks: the check a locked entry meets whenever a run reaches it, and locking an entry with a
// new password. The lock kinds stand in one line: this dispatch, over the sealed locks
// (entries/sealing.h), over the self-destruction both set off (entries/destruction.h).
#pragma once

#include "entries/run_state.h"
#include "packfile/entry_tree.h"

namespace vorc {

enum class Access { granted, denied };

// Asks for the password of the locked entry source. A wrong password on an entry with
// self-destruction destroys new_node (and, for a directory, the file entries below it).
Access lock_check(const HUFF_ENTRY& source, HUFF_ENTRY& new_node, RunState& run);

// Asks for a new, confirmed password and locks node with its hash (with -e, a sealed lock:
// entries/sealing.h). When no password is typed
// (an empty line, or the end of input), ends the run with a fatal frame instead.
void lock_entry(HUFF_ENTRY& node, RunState& run);

}  // namespace vorc
