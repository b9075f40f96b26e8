// Placeholder until locks land: a locked entry is denied.
#include "entries/locks.h"

#include "support/channels.h"

namespace vorc {

Access lock_check(const HUFF_ENTRY& source, HUFF_ENTRY&, RUN_STATE&) {
  write_err("\nEntry locked: " + source.name);
  return Access::denied;
}

void lock_entry(HUFF_ENTRY& node, RUN_STATE&) { node.flags |= kLocked; }

bool rewrite_header(RUN_STATE&) { return true; }

}  // namespace vorc
