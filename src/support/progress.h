// The live progress line of a run on a terminal, and the closing line of a run. The texts are
// made by pure functions of the counts and the time; LiveLine decides what goes to a terminal
// and when, given the clock's reading by its caller, so that everything here can be tested
// without a terminal or a real clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorc {

using ProgressClock = std::chrono::steady_clock;

// Where a run stands. A total is unknown (empty) until the run has counted it.
struct ProgressCounts {
  std::uint64_t files_done = 0;
  std::optional<std::uint64_t> files_total;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
};

// A size in binary units: "0 B" to "1023 B", then one decimal below 1000 of a unit ("1.0 KiB",
// "12.3 MiB", "999.9 GiB") and whole numbers from 1000 to 1023 ("1000 KiB"); rounded to the
// nearest shown digit, halves up, and a size that rounds to 1024 of a unit is shown in the next.
std::string format_size(std::uint64_t bytes);

// A time taken: "0.0 s" to "59.9 s" (tenths), then "1:00" (minutes and seconds) and "1:00:00"
// (hours, minutes, seconds); rounded to the nearest shown digit. A negative time is 0.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The progress text (no newline): files done, of the total when known; bytes done, of the total
// when known, with the share done; the mean rate since the start; the time left at that rate.
//   "120/325 files, 40.0 MiB/108.0 MiB (37%), 12.5 MiB/s, 5 s left"
//   "120 files, 40.0 MiB, 12.5 MiB/s"            (totals unknown)
//   "0/325 files, 0 B/108.0 MiB (0%)"            (no time elapsed yet: no rate, no time left)
// The share and the time left go by bytes when the byte total is known and not 0, else by
// files; the share is rounded down, so 100% means done, and counts past a total show 100% and
// "0 s left". The time left is "N s" below a minute, then as format_elapsed.
std::string progress_text(const ProgressCounts& counts, std::chrono::nanoseconds elapsed);

// How a run ended, for its closing line.
struct RunTally {
  std::uint64_t files_done = 0;     // files packed, extracted, listed or tested
  std::uint64_t left_out = 0;       // entries the run was asked to leave out
  std::uint64_t failed = 0;         // entries that could not be done (each named in a frame)
  std::uint64_t bytes_read = 0;     // from the source files or the packfile
  std::uint64_t bytes_written = 0;  // into the packfile or the extracted files
};

// The closing line, ended by a newline:
//   "897 files done, 3 left out, 2 failed; 12.4 MiB read, 3.1 MiB written in 1.2 s\n"
// ("1 file done" for one).
std::string closing_line(const RunTally& tally, std::chrono::nanoseconds elapsed);

// The erase sequence: back to the start of the row and clear it.
inline constexpr std::string_view kEraseLine = "\r\x1b[K";

// A progress line kept on the last row of a terminal, below the run's own texts. It is given
// every byte bound for the terminal, on either channel, and returns what to write in its place,
// so that the run's texts come out exactly as without it:
// - the progress line is drawn only where a line of the run's texts would begin, and erased
//   before any other text is written; the next update draws it again;
// - a standard-error text after the last newline (a line in progress, such as a file's name
//   before its timing) is held back while the cursor is at the start of a row and written with
//   the rest of its line, so a long file shows the progress line instead of a half line; it is
//   written at once before input is read (a prompt), before standard output, and at the end;
// - an update draws at most once per interval (the first one interval after the start), and
//   only when the text changed; a line as wide as the terminal loses its last parts (the
//   time left, then the rate) and is cut to one byte less than the width if it must.
// Not thread-safe: the channels call it in the order the bytes go out.
class LiveLine {
 public:
  LiveLine(ProgressClock::time_point start, std::chrono::milliseconds interval = std::chrono::milliseconds(200),
           std::size_t columns = 80);

  // Text bound for standard error: returns the bytes to write to it now.
  std::string on_err(std::string_view text);
  // Text bound for standard output on the same terminal: returns the bytes to write to standard
  // error first; text itself is then written to standard output as it is.
  std::string on_out(std::string_view text);
  // Before standard input is read: the bytes to write to standard error first.
  std::string before_input();
  // A new reading of the counts: the bytes to write to standard error now (often none).
  std::string update(const ProgressCounts& counts, ProgressClock::time_point now);
  // At the end of the run (or of its output): the progress line erased and what was held back.
  std::string finish();

  // Whether the next text begins at the start of a row: a closing line needs a newline first
  // when it does not.
  bool at_line_start() const { return at_line_start_; }
  // The terminal's width; 0 is taken as 80.
  void set_columns(std::size_t columns);

 private:
  std::string erased();

  ProgressClock::time_point start_;
  ProgressClock::time_point last_draw_;
  std::chrono::milliseconds interval_;
  std::size_t columns_;
  bool shown_ = false;         // the progress line is on the screen, the cursor at its end
  bool at_line_start_ = true;  // the run's texts end with a newline (or nothing was written)
  std::string held_;           // a standard-error line in progress, not yet written
  std::string last_text_;      // the progress text on the screen
};

}  // namespace vorc
