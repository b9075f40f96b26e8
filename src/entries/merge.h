// Extraction into an existing directory (-k, -K): the tree is extracted beside it as any
// extraction is, then moved into it entry by entry, each with one rename, so every file appears
// whole or not at all. A new entry is added; an existing file is kept and named ("Kept: PATH"
// on standard error), or replaced when asked; an existing directory is gone into. Nothing is
// written through a symbolic link: a link, or anything but a directory, where the tree has a
// directory is kept, with all the tree had below it, and an existing directory is never
// replaced by a file.
//
// What was there may change where the tree's links lead: under -L (run.reading.contained) each link
// moved in is resolved again on the disk below the output, and one that leads out of it (or
// loops) is removed with the frame of a refused link; without it every link stays as recorded. The recorded attributes
// of directories are given last, deepest first (by the disk writer, entries/disk_writer.h), to the directories the tree
// brought and, when replacing, to those it went into (the output itself among them); a directory kept keeps its own.
#pragma once

#include <string>

#include "entries/run_state.h"
#include "fs/file_system.h"
#include "packfile/entry_tree.h"

namespace vorc {

// Moves what was extracted into from (the tree of the packfile's root, as extracted under the
// full names of run.extension: what is missing there was not extracted) into into; shown is
// into's path as the user named it. Whatever fails is named in a frame and fails the run.
void merge_tree(const HUFF_DIR& root, const RunState& run, const DIRECTORY& from, const DIRECTORY& into,
                const std::string& shown, bool replace);

}  // namespace vorc
