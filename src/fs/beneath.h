// Where a symbolic link leads in a tree on the disk, resolved name by name from an open
// directory as the kernel resolves it, never leaving that directory: what shows that a link
// made into a tree that was already there (extraction into an existing directory) stays below
// it, whatever the tree held before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fs/file_system.h"

namespace vorc {

enum class Beneath {
  inside,          // every step stays below the top, up to the end or a name that is not there
  escapes,         // a step climbs above the top, an absolute target is met, or a name cannot be looked at
  too_many_links,  // more than 40 links, the link itself counted: a loop among them
};

// Resolves target from the directory below top reached through dirs (names of directories,
// each opened without following a link), following every link it meets on the disk. A name
// that is not there, or a file's name with more path after it, is taken as a plain directory
// from there on (a later ".." goes back up), so that what would climb above top once that name
// appeared escapes too.
Beneath resolve_beneath(const DIRECTORY& top, const std::vector<std::string>& dirs, std::string_view target);

}  // namespace vorc
