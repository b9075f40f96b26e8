// The command line: options are read in order and act as they are read; the letter after "-"
// alone names an option (-input is -i); a word that is not an option is skipped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codecs/registry.h"
#include "entries/actions.h"
#include "entries/extended_coding.h"

namespace vorc {

// The longest word taken; a longer one is refused rather than cut.
inline constexpr std::size_t kMaxWordLength = 1025;

struct CommandLine {
  std::string input_path;
  std::string output_path;
  ALGO* action = nullptr;
  bool lock_archive = false;
  bool plain_layout = false;  // -p: pack the format's own fields alone
  bool exact_modes = false;   // -P: restore permission bits as recorded, the umask aside
  // The worker threads beside the calling one (support/threads.h: workers_beside) of the threads
  // the run codes on: VORCASTRINE_THREADS, else every CPU it may use; given to the reader.
  unsigned workers = 0;
  std::vector<std::unique_ptr<USER>> users;  // the USER actions made by -x
  std::unique_ptr<Verify> verify;            // made by -t
  CodingSettings coding;                     // -a ENCODE_ZSTD:LEVEL[:nodict]
};

// The status of a run whose command line is incomplete: no input, no output, or an option
// that takes an argument as the last word (no arguments at all included).
inline constexpr int kUsageError = 2;

// The usage text on standard error, then the end of the run with status.
[[noreturn]] void usage(int status);

// Reads words[1..]. Ends the run where the usage text, -g WINDOW, an unknown algorithm, a
// word too long or a -x without input say so: status 2 for an incomplete command line, 0 for
// an unknown option letter. The exact words "--help" (the usage text on standard output) and
// "--version" ("vorcastrine " and the version on standard output) end it with status 0 where
// they are read. Chooses the default action when none was given.
// The run's workers (support/threads.h: workers_beside) are recorded with the rest.
CommandLine read_command_line(const std::vector<std::string>& words, const Registry& registry, VIEW& view,
                              unsigned workers = 0);

// The default action for an input: ENCODE_LZSS for a directory that can be listed, else
// DECODE_LZSS. Without input: "no input!!", the usage text, status 1.
Codec& choose_action(const std::string& input_path, const Registry& registry);

}  // namespace vorc
