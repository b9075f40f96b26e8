// The program as the tests of wide files run it: files above 1 MiB are wide, as files past the
// header's 32-bit size field are in a real run, so that the wide path runs on small files.
#include <cstdint>

#include "driver/run.h"

int main(int argc, char** argv) {
  vorc::SealingSetup setup;
  setup.wide_above = std::uint64_t{1} << 20;
  setup.params = {1, 8192};
  return vorc::vorcastrine_main(argc, argv, setup);
}
