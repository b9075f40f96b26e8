// Start-up: the banner, the registry, the command line, then the run its action calls for.
#pragma once

#include <string>
#include <vector>

#include "entries/sealing.h"

namespace vorc {

// The whole program within the current seam; returns the exit status when the seam's end
// hands control back (tests, fuzzers).
// sealing is what new sealed locks use: the program's own unless a test gives lighter work.
int run_program(const std::vector<std::string>& words, const SealingSetup& sealing = {});

// The process entry point.
int vorcastrine_main(int argc, char** argv, const SealingSetup& sealing = {});

}  // namespace vorc
