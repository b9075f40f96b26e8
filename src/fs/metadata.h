// What a file's status says beyond its content, read while packing and given back while
// extracting: a symbolic link's target, the umask (the attributes: fs/attributes.h). Every call is
// relative to an open directory and never follows a final symbolic link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fs/file_system.h"

namespace vorc {

// The target of the symbolic link name in the directory dirfd (AT_FDCWD: name is a path), as
// readlinkat gives it; none with errno set when it cannot be read, or is longer than max.
std::optional<std::string> read_link_at(int dirfd, const std::string& name, std::size_t max);

// Whether path names a directory once every symbolic link is followed (the input of a packing
// run may be a link to one).
bool is_directory_following(const std::string& path);
// The same for a regular file (a single file given as a packing run's input).
bool is_regular_following(const std::string& path);

// The process's umask, read once before any thread starts (reading it sets it for a moment).
mode_t current_umask();

// The modification time the file system kept for fd (or, with a name, for that entry of the
// directory dirfd, a link not followed) when it is not seconds: a time outside the range the
// file system holds is clamped to its end without a word from the system. Within two seconds
// (the coarsest granularity of a file system) it counts as kept; a time from 1980 to 2037, which
// every file system holds, is not read back.
std::optional<std::int64_t> time_not_kept(int fd, std::int64_t seconds);
std::optional<std::int64_t> time_not_kept_at(int dirfd, const std::string& name, std::int64_t seconds);

// Makes the symbolic link name to target in the directory dirfd, where nothing may be named
// name yet. False when it could not be made (errno tells why).
bool make_link_at(int dirfd, const std::string& name, const std::string& target);

// Makes the FIFO (kind 'p'), character device ('c') or block device ('b', of major and minor)
// name in the directory dirfd, mode 0600 until its attributes are given, where nothing may be
// named name yet. False when it could not be made (errno tells why).
bool make_node_at(int dirfd, const std::string& name, char kind, std::uint32_t major, std::uint32_t minor);

// The bytes of holes in the regular file at path (never through a final link), as SEEK_DATA
// and SEEK_HOLE find them; 0 where the file system has none to show or the file cannot be
// opened.
std::uint64_t hole_bytes(const std::string& path);

// Removes name from the directory dirfd when it is a symbolic link; anything else is left.
void remove_link_at(int dirfd, const std::string& name);

// The identity of name in the directory dirfd (a link not followed); none when it cannot be had.
std::optional<FileId> identity_at(int dirfd, const std::string& name);

}  // namespace vorc
