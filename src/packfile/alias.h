// Long names: a name of 64 to 255 bytes does not fit the header (which reads names of at most
// 63 bytes), so the header holds a short alias and the extension section the full name. A
// reader of the format extracts the entry's content under the alias; this program under the
// full name.
//
//   alias = the name's longest prefix that fits, cut between characters, "~", 8 lower-case hex
//           digits of a hash of the full name, the name's extension (a dot and 1 to 10 bytes)
//
// at most 63 bytes, unique among the directory's names and aliases. Names of 256 bytes or more
// are taken by no Linux file system and are not packed.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorc {

// Whether a name of this length needs an alias (64 to 255 bytes).
bool needs_alias(std::string_view name);

// The name each entry of one directory has in the header, in the order of names: a name of at
// most 63 bytes itself, a name of 64 to 255 bytes an alias. names are the directory's entries,
// distinct, each a valid name (1 to 255 bytes, no zero byte, no "/", not "." or ".."). The
// short names are kept first, then aliases are given in order: an alias taken by a short name
// or an earlier alias is made again with the next bits of the hash, then with a counter. An
// alias is never ".", ".." or "[destroyed]" (it always holds "~" and 8 hex digits).
std::vector<std::string> header_names(const std::vector<std::string>& names);

// The alias of a long name (64 to 255 bytes) that taken does not hold: the first one of the
// order header_names tries. For a name joining a directory that already has its header names.
std::string alias_avoiding(std::string_view name, const std::unordered_set<std::string>& taken);

}  // namespace vorc
