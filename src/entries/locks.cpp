// Locks: the check a locked entry meets whenever a run reaches it, and locking an entry with a
// new password. A sealed lock (entries/sealing.h) is checked and set there; a wrong password
// on an entry with self-destruction destroys it (entries/destruction.h).
#include "entries/locks.h"

#include <string>

#include "entries/console.h"
#include "entries/destruction.h"
#include "entries/passwords.h"
#include "entries/sealing.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {

Access lock_check(const HUFF_ENTRY& source, HUFF_ENTRY& new_node, RunState& run) {
  if (sealed_lock_of(source) != nullptr) {
    return sealed_lock_granted(source, new_node, run) ? Access::granted : Access::denied;
  }
  write_err("\nEntry locked: " + shown_on_err(source.name));
  // In a packfile with a wide area the header never holds the bit: the A record does.
  const bool self_destructs = source.self_destructs() || source.records->destructs;
  if (self_destructs) {
    write_err(
        " [Warning: Self-destruction mode activated]"
        "\n You have one try before self-destruction (of this entry)"
        "\n Press Enter to skip");
  }
  const PasswordAnswer answer = get_password(*run.console, PasswordForm::checking, self_destructs);
  if (answer.empty) return Access::denied;
  if (answer.hash == source.password_hash) return Access::granted;
  if (!self_destructs) return Access::denied;
  // A header that failed its checksum is never written back: the damage would pass for a
  // header the program wrote, and its records may point at another entry's data.
  if (run.reading.integrity == Integrity::header_damaged) {
    write_err("\nEntry not destroyed: the header of " + shown_on_err(run.packfile_path) + " is damaged\n");
  } else if (destroy_entry(new_node, run)) {
    write_err("\nEntry destroyed, sorry\n");
  }
  return Access::denied;
}

void lock_entry(HUFF_ENTRY& node, RunState& run) {
  if (run.seal_locks) return lock_sealed(node, run);
  const PasswordAnswer answer = get_password(*run.console, PasswordForm::setting);
  // An empty line (Enter, or the end of input) would lock the entry with the hash of nothing,
  // which no answer can open: the run stops instead, before its result is put in place.
  if (answer.empty) fatal_frame("No password typed: can't lock " + shown_on_err(node.name));
  node.password_hash = answer.hash;
  node.flags = static_cast<std::uint8_t>(node.flags | kLocked);
}

}  // namespace vorc
