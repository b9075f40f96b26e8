// What the tests of wide files and of the wide area share: a run of a program at a thread count,
// the light program (light_wide_main.cpp) with its lowered limits, and a 64-bit big-endian read.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "support/big_endian.h"

namespace vorc::e2e {

inline Result run_with(const char* program, const fs::path& dir, const std::vector<std::string>& args, int threads = 1,
                       const std::string& input = "", std::vector<std::string> prefix = {}) {
  RunOptions options;
  options.cwd = dir;
  options.input = input;
  options.prefix = std::move(prefix);
  options.in_child = [threads] { ::setenv("VORCASTRINE_THREADS", std::to_string(threads).c_str(), 1); };
  return run_program(program, args, options);
}

inline Result light(const fs::path& dir, const std::vector<std::string>& args, int threads = 1,
                    const std::string& input = "") {
  return run_with(VORC_LIGHT_WIDE, dir, args, threads, input);
}

inline std::uint64_t be64(const Bytes& bytes, std::size_t at) {
  return load_be(std::span<const std::uint8_t>(bytes).subspan(at, 8));
}

}  // namespace vorc::e2e
