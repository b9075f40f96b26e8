// The vorcastrine-mount command: a packfile mounted read-only on a directory.
#pragma once

namespace vorc {

int mount_main(int argc, char** argv);

}  // namespace vorc
