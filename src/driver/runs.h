// The two runs that follow start-up. Both end the process.
//
// A packing run checks its input, writes the packfile to a temporary file beside the target and
// renames it over the target only once it is complete and flushed.
// A reading run checks the whole packfile first; an extraction then writes the tree into a
// temporary directory beside the output path and moves it into place at the end, after moving
// the old tree aside, so a run that fails part way leaves the old tree as it was.
#pragma once

#include <optional>
#include <string>

#include "codecs/registry.h"
#include "driver/command_line.h"
#include "entries/console.h"
#include "entries/run_state.h"
#include "entries/sealing.h"
#include "fs/file_lock.h"
#include "packfile/entry_tree.h"
#include "packfile/header.h"
#include "streams/stream.h"

namespace vorc {

// What every run takes from the command line, made in one place; packfile_path is the packfile
// as the user named it (the output of a packing run, the input of a reading run).
RunState run_state_of(CommandLine& line, const Registry& registry, Console& console, const std::string& packfile_path);

// The packfile of a run that reads it and may write it back (a reading run, -u, -d, -c), and the
// run's state made for it; each run opens the descriptor, and says what it refuses, in its own
// words. Made in place: the run's state points at its stream, its console and its sealing.
class OpenedPackfile {
 public:
  // Reads the header of the packfile fd (the stream's from now on) and checks it against its
  // trailer. rw, when there is one, is the descriptor writes go through; locked takes the
  // exclusive lock the write-backs take, first, and holds it to the end of the run.
  OpenedPackfile(int fd, int rw, bool locked);
  OpenedPackfile(const OpenedPackfile&) = delete;
  OpenedPackfile& operator=(const OpenedPackfile&) = delete;

  // The run's state for it (shown: the packfile as the user named it; location: its path), the
  // header's place and what the trailer said of it.
  void make_run(CommandLine& line, const Registry& registry, const std::string& shown, const std::string& location);
  // Reads the section into the records of root; run_failed() then says whether it read.
  void read_records();

  STREAM_RW packfile;
  std::optional<ExclusiveFileLock> lock;
  HUFF_DIR root{"root"};
  PackfileCheck check;
  Console console;
  std::optional<Sealing> sealing;  // the locks the run opens: made with the run's state
  RunState run;
};

[[noreturn]] void packing_run(CommandLine& line, const Registry& registry);
[[noreturn]] void reading_run(CommandLine& line, const Registry& registry);

// The end of a run that reached its end: the closing line on standard error when it is a
// terminal, one newline on standard output, then status 1 when anything was reported or left
// out, else 0.
[[noreturn]] void finish_run(const CommandLine& line);

}  // namespace vorc
