// The program as the tests of wide files run it: files above 1 MiB are wide, as files past the
// header's 32-bit size field are in a real run, and the plain part of a packfile holds 8 MiB at
// most, as 4 GiB in a real run, so that the wide paths and the wide area run on small trees;
// sealed locks light, with random bytes from a fixed sequence, as in the sealing tests.
#include <cstdint>
#include <span>

#include "driver/run.h"

int main(int argc, char** argv) {
  vorc::SealingSetup setup;
  setup.wide_above = std::uint64_t{1} << 20;
  setup.plain_limit = std::uint64_t{8} << 20;
  setup.params = {1, 8192};
  setup.random = [state = std::uint64_t{0x5EA1ED}](std::span<std::uint8_t> out) mutable {
    for (std::uint8_t& b : out) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<std::uint8_t>(state >> 56);
    }
  };
  return vorc::vorcastrine_main(argc, argv, setup);
}
