// Start-up: the banner, the registry, the command line, then the run its action calls for.
#pragma once

#include <string>
#include <vector>

namespace vorc {

// The whole program within the current seam; returns the exit status when the seam's end
// hands control back (tests, fuzzers).
int run_program(const std::vector<std::string>& words);

// The process entry point.
int vorcastrine_main(int argc, char** argv);

}  // namespace vorc
