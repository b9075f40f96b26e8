// The two runs that follow start-up. Both end the process.
//
// A packing run checks its input, writes the packfile to a temporary file beside the target and
// renames it over the target only once it is complete and flushed.
// A reading run checks the whole packfile first; an extraction then writes the tree into a
// temporary directory beside the output path and moves it into place at the end, after moving
// the old tree aside, so a run that fails part way leaves the old tree as it was.
#pragma once

#include "codecs/registry.h"
#include "driver/command_line.h"
#include "entries/console.h"
#include "entries/run_state.h"

namespace vorc {

// What every run takes from the command line, made in one place; packfile_path is the packfile
// as the user named it (the output of a packing run, the input of a reading run).
RunState run_state_of(CommandLine& line, const Registry& registry, Console& console, const std::string& packfile_path);

[[noreturn]] void packing_run(CommandLine& line, const Registry& registry);
[[noreturn]] void reading_run(CommandLine& line, const Registry& registry);

// The end of a run that reached its end: the closing line on standard error when it is a
// terminal, one newline on standard output, then status 1 when anything was reported or left
// out, else 0.
[[noreturn]] void finish_run(const CommandLine& line);

}  // namespace vorc
