# Debian package of vorcastrine, built with CPack:
#   cmake --build build && (cd build && cpack)
# Two builds of the same sources with the same SOURCE_DATE_EPOCH give the
# same .deb, byte for byte. See docs/packaging.md.

set(VORC_DEB_RELEASE 1)
set(VORC_DEB_MAINTAINER "Vorcastrine developers <maintainers@vorcastrine.org>")

# The changelog that goes into the package must describe this version.
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog.Debian" vorc_changelog_top LIMIT_COUNT 1)
if(NOT vorc_changelog_top MATCHES "^vorcastrine \\(${PROJECT_VERSION}-${VORC_DEB_RELEASE}\\) ")
  message(WARNING "packaging/changelog.Debian does not begin with version "
                  "${PROJECT_VERSION}-${VORC_DEB_RELEASE}: add an entry for it")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorcastrine)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Vorcastrine developers")
set(CPACK_PACKAGE_CONTACT "${VORC_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "directory tree archiver with LZSS, Huffman and LZW")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
# Package directories 0755 whatever the umask of the one who builds it.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_NAME vorcastrine)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VORC_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORC_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the shared libraries the program links: libc6, libstdc++6, libgcc-s1,
# libxxhash0 (the packfile's checksums), libsodium23 (sealed entries) and libzstd1 (the zstd
# codec), and libfuse3-3 for vorcastrine-mount. The sealing's and zstd's libraries are named
# here too, so the package needs them even where the linker leaves out a library no code calls
# yet; fuse3 brings fusermount3, which mounts and unmounts for a user who is not root.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsodium23, libzstd1, fuse3")
# The extended description; the synopsis line is the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vorcastrine packs a directory tree into one archive file, the packfile,
and unpacks it again. Each file is packed on its own with LZSS, a static
Huffman coder, LZW or a fixed byte-shift cipher. It can list a packfile,
lock entries or the whole packfile behind a password, and choose the
algorithm and password file by file in an interactive mode.
vorcastrine-mount mounts a packfile read-only as a directory, decoding
each file when it is read.
.
It keeps names, the shape of the tree and file contents only: no times,
owners or permission modes. Files and packfiles are limited to 4 GiB.
Its locks and cipher are not encryption.")

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out[^/]*/")

include(CPack)
