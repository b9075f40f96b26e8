// A list of paths, one a line, from a file or from standard input ("-"): the inputs of a packing
// run read as tar -T reads them. Each line is a path as typed (its bytes exact, the newline
// aside); empty lines are passed over.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorc {

// The paths of the list; none when the file cannot be read (errno tells why; EFBIG for a list
// of more than 64 MiB).
std::optional<std::vector<std::string>> read_path_list(const std::string& file);

}  // namespace vorc
