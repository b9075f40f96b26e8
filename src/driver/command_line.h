// The command line: options are read in order and act as they are read. For the format's own
// options (-i -o -a -x -v -l -g) and -h and -t, the letter after "-" alone names the option
// (-input is -i); the options this program adds beside them (-n -s -f -q -k -K -p -P -e -A -T -u -d -c)
// are whole words.
// A word that is not an option, an unknown letter, and a word with characters after one of the
// added letters are usage errors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codecs/registry.h"
#include "entries/actions.h"
#include "entries/extended_coding.h"
#include "entries/sealing.h"
#include "support/pattern.h"
#include "support/progress.h"

namespace vorc {

// The longest word taken; a longer one is refused rather than cut.
inline constexpr std::size_t kMaxWordLength = 1025;

struct CommandLine {
  std::string input_path;
  std::string output_path;
  // -A PATH and -T FILE: inputs a packing run puts in the root each under its own name, as
  // typed, in the order given.
  std::vector<std::string> inputs;
  ALGO* action = nullptr;
  bool lock_archive = false;
  bool seal_locks = false;       // -e
  SealingSetup sealing;          // what new sealed locks use (the program's, or a test's)
  bool plain_layout = false;     // -p: pack the format's own fields alone
  bool exact_modes = false;      // -P: restore permission bits as recorded, the umask aside
  bool past_free_space = false;  // -F: extract even when the files take more than the free space
  bool update = false;           // -u: add and replace files in the existing packfile -o names
  bool compact = false;          // -c: drop the dead space of the packfile -i names
  bool contained = false;        // -L: refuse links that lead out of the output, and device nodes
  bool no_owners = false;        // -O: a run as root gives back no owners
  // The worker threads beside the calling one (support/threads.h: workers_beside) of the threads
  // the run codes on: VORCASTRINE_THREADS, else every CPU it may use; given to the reader.
  unsigned workers = 0;
  std::vector<std::unique_ptr<USER>> users;  // the USER actions made by -x
  std::unique_ptr<Verify> verify;            // made by -t
  PatternSet exclusions;                     // -n: left out when packing and when reading
  PatternSet selections;                     // -s: the entries a reading run takes
  PatternSet deletions;                      // -d: the entries deleted from the packfile -i names
  bool full_listing = false;                 // -f
  bool quiet = false;                        // -q: no per-file lines, no live progress
  // -k: an extraction goes into an existing output directory, keeping what is there; -K also
  // replaces an existing file by the packfile's.
  enum class Merge { none, keep, replace } merge = Merge::none;

  // The run's own, for its closing line: when it began, and what it did.
  ProgressClock::time_point started = ProgressClock::now();
  RunTally tally;
  CodingSettings coding;         // -a NAME:SETTINGS, read by the codec of NAME
  bool packfile_on_out = false;  // the packing run writes its packfile to standard output
};

// The status of a run whose command line is wrong: incomplete (no input, no output, an option
// that takes an argument as the last word, no arguments at all) or holding a word that is not
// an option.
inline constexpr int kUsageError = 2;

// The usage text on standard error, then the end of the run with status.
[[noreturn]] void usage(int status);
// A usage error: the frame naming the word and what is wrong with it, then the usage text on
// standard error, status 2.
[[noreturn]] void usage_error(const std::string& what);
// The usage text, then the options this program adds, one a line, on standard output; status 0.
[[noreturn]] void help();

// Reads words[1..]. Ends the run where the usage text, -g WINDOW, an unknown algorithm, a
// word too long, a bad pattern or a -x without input say so: status 2 for a usage error. The
// exact words "--help" (the usage text and the added options on standard output), "-h" (the
// usage text on standard output) and "--version" ("vorcastrine " and the version on standard
// output) end it with status 0 where they are read. Chooses the default action when none was
// given.
// The run's workers (support/threads.h: workers_beside) are recorded with the rest.
CommandLine read_command_line(const std::vector<std::string>& words, const Registry& registry, VIEW& view,
                              unsigned workers = 0);

// Whether the words hold -q where an option is read (not as the argument of one): the banner,
// printed before the words are read, is then left out too.
bool asks_quiet(const std::vector<std::string>& words);

// The default action for an input: ENCODE_LZSS for a directory that can be listed, else
// DECODE_LZSS. Without input: "no input!!", the usage text, status 1.
Codec& choose_action(const std::string& input_path, const Registry& registry);

}  // namespace vorc
