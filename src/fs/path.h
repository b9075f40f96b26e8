// Paths: resolving a path given by the user against the working directory, and the lexical
// reduction of "." and ".." components.
#pragma once

#include <string>
#include <string_view>

namespace vorc {

// Reduces an absolute path in place of its "." and ".." components: /a/b/../c -> /a/c,
// /a/./b -> /a/b, /a/b/ -> /a/b, /a/b/.. -> /a, /.. -> /, /a/... unchanged. A double slash
// restarts the path (/u/v//w -> /w); an empty result is "/".
std::string reduce_path(std::string path);

// The path the user means: an absolute path as it is, a relative one below cwd; runs of "/"
// count as one, an empty path names cwd. The result is absolute and reduced.
std::string resolve_path(std::string_view path, std::string_view cwd);

// Everything before the last "/" ("/" for a top-level path), and everything after it.
std::string parent_path(std::string_view path);
std::string base_name(std::string_view path);

// True when path is ancestor or equal to other (both absolute and reduced).
bool path_contains(std::string_view path, std::string_view other);

}  // namespace vorc
