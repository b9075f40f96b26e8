// What stands at the output path of an extraction, and the places an extraction never replaces
// whatever the user types: the questions the reading run asks before it makes anything.
#pragma once

#include <string>

namespace vorc {

struct OutputPlace {
  enum class Kind {
    nothing,            // nothing is there: the tree is made there
    directory,          // a directory
    link_to_directory,  // a symbolic link to one, followed: path is the directory it leads to
    not_directory,      // a file, a device, a dangling link or a link to anything but a directory
  };
  Kind kind = Kind::nothing;
  std::string path;  // absolute; the directory itself when a link at the output leads to it
};

// What the absolute path names; a symbolic link there is followed, and only that one.
OutputPlace output_place(const std::string& path);

// Whether the directory at path is the root of a mounted file system.
bool is_mount_point(const std::string& path);

// The user's home directory ($HOME, else the password database's), reduced; "" when none.
std::string home_directory();

}  // namespace vorc
