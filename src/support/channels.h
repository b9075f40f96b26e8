// The program's contact with the outside: standard output, standard error, standard input,
// interrupts and the end of the process. Everything that leaves the process goes through here,
// so a test or a fuzzer can run a whole run in-process by installing its own seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorc {

// Where the bytes of the two channels go and where input comes from.
struct Seam {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  std::function<int()> read_input;            // next byte of standard input, -1 at its end
  // Ends the run with a status. The default flushes and exits the process; a test seam throws
  // ProcessEnd so the caller regains control.
  std::function<void(int)> end;
  // Whether standard output and standard error are terminals, which decides how names are
  // shown on them (shown_on_out, shown_on_err).
  bool out_is_terminal = false;
  bool err_is_terminal = false;
};

struct ProcessEnd {
  int status;
};

// Installs a seam; the returned guard puts the previous one back.
class SeamGuard {
 public:
  explicit SeamGuard(Seam seam);
  ~SeamGuard();
  SeamGuard(const SeamGuard&) = delete;
  SeamGuard& operator=(const SeamGuard&) = delete;

 private:
  Seam previous_;
};

// A seam that collects both channels into strings, reads input from a string and throws
// ProcessEnd at the end of the run.
struct CapturedRun {
  std::string out, err, input;
  std::size_t input_pos = 0;
  Seam seam();
};

void write_out(std::string_view text);
void write_err(std::string_view text);
// While on, standard output carries the run's packfile (written into it directly, not through
// these channels), and every text bound for it goes to standard error instead.
void set_out_carries_data(bool on);
void flush_channels();

// A name, or a path made of names, as it is put into a text for standard output or standard
// error. In a pipe or a file the bytes stay exact. On a terminal, what the terminal would act
// on instead of showing is escaped as ls -b does, each byte as a backslash and three octal
// digits: the control characters (bytes below 0x20 and 0x7F), the C1 controls (U+0080 to
// U+009F, written in UTF-8 as 0xC2 0x80 to 0xC2 0x9F), the format characters that reorder or
// hide text (U+061C, U+200B to U+200F, U+2028 to U+202E, U+2060 to U+2064, U+2066 to U+206F,
// U+FEFF) and every byte that is not part of a valid UTF-8 sequence; a backslash is shown as
// two, so that no escaped name reads as another.
std::string shown_on_out(std::string_view name);
std::string shown_on_err(std::string_view name);
// A name, or a path, in a line of a listing on standard output (-t, -f): on a terminal as
// shown_on_out shows it; in a pipe or a file its bytes but "\n", written as "\\n", and "\\",
// written as two, so that no name ends a line and begins a forged one, and each reads back.
std::string listed_on_out(std::string_view name);
// The terminal form above, whatever the channels are.
std::string escaped_for_terminal(std::string_view name);
// Whether standard error is a terminal (the seam's word).
bool err_is_terminal();

// One byte of standard input, or -1 at its end. An interrupt while waiting ends the run.
int read_input_byte();

// A terminal is written to as each text is written; in a pipe or a file the channels are
// buffered. The live progress line of a run (support/progress.h: LiveLine) is drawn below the
// run's texts while standard error is a terminal of the process's own channels: started here
// (false, and nothing drawn, otherwise), redrawn from the counts at each file finished and
// each time the calling thread checks for an interrupt, erased before every other text, before
// input is read and at the end of the process.
bool start_live_progress(std::chrono::steady_clock::time_point start);
// The totals, known once the run has its tree; the counts start again from 0.
void set_progress_totals(std::uint64_t files, std::uint64_t bytes);
// Bytes read toward the total: from any thread.
void count_progress_bytes(std::uint64_t bytes);
// One file done: on the calling thread.
void count_progress_file();
void update_live_progress();
// The line erased and what it held back written, before a closing text.
void end_live_progress();
// Whether the next text begins a row (always so without the live line).
bool live_progress_at_line_start();

// Ends the run: runs the cleanup actions, flushes the channels and leaves with status.
[[noreturn]] void end_process(int status);

// Cleanup actions run when a run ends early (a fatal frame, an interrupt); a run that
// finishes removes its own actions first. Actions run newest first.
using CleanupId = int;
CleanupId add_cleanup(std::function<void()> action);
void remove_cleanup(CleanupId id);

// SIGINT, SIGTERM and SIGHUP are noted by a handler and acted on at the next check:
// the cleanup actions run and the process ends by the same signal. On a worker thread
// (support/threads.h) the check does nothing: the calling thread acts on the signal.
void install_interrupt_handlers();
void check_interrupt();

// While one of these lives (on the calling thread), an interrupt is noted but not acted on, so
// a step that must not stop half-way (a self-destruction: the header written back, then the
// data zeroed) is finished first; when the last one goes, a noted interrupt is acted on.
class InterruptsDeferred {
 public:
  InterruptsDeferred();
  ~InterruptsDeferred();
  InterruptsDeferred(const InterruptsDeferred&) = delete;
  InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;
};

}  // namespace vorc
