// The program as the tests of sealed entries run it: a sealed lock's derivation made light (1
// pass over 8 MiB, where a run takes 3 over 256 MiB) and random bytes from a fixed sequence,
// so that a table of runs stays quick and the same tree packs to the same bytes.
#include <cstdint>
#include <span>

#include "driver/run.h"

int main(int argc, char** argv) {
  vorc::SealingSetup setup;
  setup.params = {1, 8192};
  setup.random = [state = std::uint64_t{0x5EA1ED}](std::span<std::uint8_t> out) mutable {
    for (std::uint8_t& b : out) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<std::uint8_t>(state >> 56);
    }
  };
  return vorc::vorcastrine_main(argc, argv, setup);
}
