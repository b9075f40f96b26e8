// The vorcastrine-mount command: everything but this line lives in the library.
#include "mount/mount_program.h"

int main(int argc, char** argv) { return vorc::mount_main(argc, argv); }
