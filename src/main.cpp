// The vorcastrine command: everything but this line lives in the library.
#include "driver/run.h"

int main(int argc, char** argv) { return vorc::vorcastrine_main(argc, argv); }
