// What a file's status says beyond its content, read while packing and given back while
// extracting: permission bits, the modification time, a symbolic link's target. Every call is
// relative to an open directory and never follows a final symbolic link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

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

// Sets the permission bits and the modification time (the access time left alone) of the open
// file or directory fd. False when one could not be set (errno tells why).
bool set_mode_and_time(int fd, mode_t mode, std::int64_t seconds, std::uint32_t nanoseconds);

// The modification time the file system kept for fd (or, with a name, for that entry of the
// directory dirfd, a link not followed) when it is not seconds: a time outside the range the
// file system holds is clamped to its end without a word from the system. Within two seconds
// (the coarsest granularity of a file system) it counts as kept.
std::optional<std::int64_t> time_not_kept(int fd, std::int64_t seconds);
std::optional<std::int64_t> time_not_kept_at(int dirfd, const std::string& name, std::int64_t seconds);

// Makes the symbolic link name to target in the directory dirfd, where nothing may be named
// name yet, and sets its modification time. False when it could not be made (errno tells why);
// a time that cannot be set is let be.
bool make_link_at(int dirfd, const std::string& name, const std::string& target, std::int64_t seconds,
                  std::uint32_t nanoseconds, bool with_time);

}  // namespace vorc
