/*
 * Keeps a failed flag and a frame count for the run, and builds each frame as one string for a
 * single write_err call. An error frame updates both and returns; a fatal frame ends the process
 * with status 1 instead.
 */
#include "support/report.h"

#include <cstring>
#include <string>

#include "support/channels.h"

namespace vorc {
namespace {
bool failed = false;
std::uint64_t frames = 0;
}  // namespace

void error_frame(std::string_view message) {
  std::string text = "\n==== Error ====\n";
  text.append(message);
  text.append("\n===============\n");
  write_err(text);
  failed = true;
  ++frames;
}

void fatal_frame(std::string_view message) {
  std::string text = "\n==== Fatal Error ====\n";
  text.append(message);
  text.append("\n===============\n");
  write_err(text);
  end_process(1);
}

std::string reason(int err) { return std::string(" (") + std::strerror(err) + ")"; }

std::string with_reason(std::string_view what, std::string_view path, int err) {
  return std::string(what) + ": " + shown_on_err(path) + reason(err);
}

// Sets the flag without counting a frame, so run_failed() can be true while error_frames() is 0.
void mark_run_failed() { failed = true; }
bool run_failed() { return failed; }
void reset_run_failed() {
  failed = false;
  frames = 0;
}
std::uint64_t error_frames() { return frames; }

}  // namespace vorc
