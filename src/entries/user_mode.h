// The interactive user mode: a question for every directory (lock it?) and a menu for every
// file (algorithm, password, go, quit the user mode).
#pragma once

#include "codecs/algo.h"
#include "entries/run_state.h"
#include "packfile/entry_tree.h"

namespace vorc {

// "Lock Directory? (y/n)" for the directory source; may lock new_node.
void directory_question(const HUFF_DIR& source, HUFF_DIR& new_node, RunState& run);

// The file menu for source; may lock new_node. Returns the codec to run: the one chosen, or the
// default of the direction of action (the user action).
Codec& file_menu(const HUFF_FILE& source, HUFF_FILE& new_node, const ALGO& action, RunState& run);

}  // namespace vorc
