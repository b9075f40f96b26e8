// The check of a packfile's symbolic links before any is made: each target is resolved in the
// packfile's own tree, from the link's directory, following the packfile's other links, as the
// kernel will resolve it once the tree is extracted. Asked for (-L, a packfile from elsewhere),
// a link is refused when its target is empty or absolute, or when the resolution climbs above
// the root at any step, so that nothing made from the packfile points outside the tree it was
// extracted into.
#pragma once

#include <string>
#include <vector>

#include "packfile/entry_tree.h"
#include "packfile/extension.h"

namespace vorc {

// The links followed in one resolution, the link itself included: the kernel's limit.
inline constexpr unsigned kMaxLinkSteps = 40;

enum class LinkProblem {
  empty,           // an empty target
  absolute,        // a target that begins with "/"
  escapes,         // its resolution climbs above the root (through ".." or another link)
  too_many_links,  // more than kMaxLinkSteps links, a loop among them
  shares_name,     // its name, or a name its resolution passes, belongs to two entries
};

struct RefusedLink {
  const HUFF_ENTRY* link;
  LinkProblem problem;
};

// Every link of root (a file node whose extension holds a target) that must not be made, in
// header order. Entries are known by the names they are extracted under (the full name of a
// long name); names that are never made ("", ".", "..", holding "/") are not in the tree. A
// name the tree does not hold, or a file's name followed by more of the path, is resolved
// lexically from there on (a later ".." goes back up), so a target that would climb above the
// root once such a name appeared is refused too.
std::vector<RefusedLink> refused_links(const HUFF_DIR& root);

// The words of a frame for a refused link: why it is refused.
std::string link_problem_text(LinkProblem problem);

}  // namespace vorc
