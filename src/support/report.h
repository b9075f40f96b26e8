// The two frames every problem is reported in. error_frame returns and the run goes on;
// fatal_frame ends the run with status 1. Nothing else writes frame text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorc {

// "\n==== Error ====\n" message "\n===============\n" on standard error; marks the run failed.
void error_frame(std::string_view message);

// "\n==== Fatal Error ====\n" message "\n===============\n" on standard error, then status 1.
[[noreturn]] void fatal_frame(std::string_view message);

// " (" the system's text of errno err ")": the reason a frame gives.
std::string reason(int err);
// "what: path (reason)", the path as standard error shows names (shown_on_err).
std::string with_reason(std::string_view what, std::string_view path, int err);

// A run is failed once an error frame was printed or an entry was left out or denied;
// it then ends with status 1 instead of 0.
void mark_run_failed();
bool run_failed();
void reset_run_failed();
// The error frames printed since the run began.
std::uint64_t error_frames();

}  // namespace vorc
