// The user mode's questions. Every text goes to standard error; the answers come from the
// run's console.
#include "entries/user_mode.h"

#include <string>

#include "entries/console.h"
#include "entries/extended_coding.h"
#include "entries/locks.h"
#include "entries/sealing.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {
namespace {

// The answer goes to sealed_self_destruction first, a no as well as a yes, because a sealed lock
// keeps it in its record. Only when that returns false does a yes set the two header flags; a no
// then leaves the flags as they are.
void ask_self_destruction(HUFF_ENTRY& node, RunState& run) {
  write_err("\nActive self-destruction mode? (y/n) ");
  const bool yes = run.console->read_yes_no();
  if (sealed_self_destruction(node, yes, run)) return;
  if (yes) node.flags = static_cast<std::uint8_t>(node.flags | kLocked | kSelfDestruct);
}

}  // namespace

void directory_question(const HUFF_DIR& source, HUFF_DIR& new_node, RunState& run) {
  write_err("\n**** " + shown_on_err(source.name) + " ****\nLock Directory? (y/n)\n**** choice: ");
  // The order matters: relock_refused shows a frame when it refuses, so it is asked only after a
  // yes.
  if (!run.console->read_yes_no() || relock_refused(source, run)) return;
  lock_entry(new_node, run);
  // Must follow lock_entry: sealed_self_destruction looks for a sealed lock this run has already
  // set on the node.
  ask_self_destruction(new_node, run);
}

// Repeats the menu until 3 ends it for this file or 4 clears run.is_active. A password takes
// effect on new_node at once and stays whichever way the menu ends, while the codec is only
// remembered and returned at the end. If the user mode is already off on entry, the loop is
// skipped and the default codec comes back without a question or warning.
Codec& file_menu(const HUFF_FILE& source, HUFF_FILE& new_node, const ALGO& action, RunState& run) {
  Codec* chosen = nullptr;
  bool done = false;
  while (!done && run.is_active) {
    write_err("\n**** " + shown_on_err(source.name) +
              " ****\n"
              "\n- 1: Select algorithm"
              "\n- 2: Add a password"
              "\n- 3: Go"
              "\n- 4: Quit user mode"
              "\n**** choice: ");
    switch (run.console->read_integer()) {
      case 1: {
        write_err("\nalgorithm: (enter to list) ");
        std::string name;
        run.console->read_line_in(name);
        // An empty name only lists the codecs; this break leaves the switch, so a codec chosen
        // earlier still stands.
        if (name.empty()) {
          for (std::size_t i = 1; i <= Registry::count(); ++i) {
            const Codec& codec = run.dico->item(i);
            write_err("\n - " + std::string(codec.name()) + " : " + std::string(codec.title()));
          }
          break;
        }
        // The new name replaces the earlier choice even when it is unknown or refused below: after
        // a valid choice and then a wrong one, chosen is null and 3 gives the default.
        chosen = run.dico->get(name);
        if (chosen != nullptr && chosen->is_packing() != action.is_packing()) {
          error_frame("Wrong type of algorithm");
          chosen = nullptr;
        }
        // Refused as on the command line; the menu asks again.
        if (const std::string why = chosen != nullptr ? codec_refusal(*chosen, run.plain_layout, run.seal_locks) : "";
            !why.empty()) {
          error_frame(why);
          chosen = nullptr;
        }
        break;
      }
      case 2: {
        if (relock_refused(source, run)) break;
        lock_entry(new_node, run);
        ask_self_destruction(new_node, run);
        break;
      }
      case 3:
        done = true;
        break;
      case 4:
        // Ends the loop through its condition. A codec already chosen is still used for this file.
        run.is_active = false;
        break;
      default:
        break;
    }
  }
  if (chosen == nullptr) {
    if (run.is_active) write_err("{Warning: no selected algorithm: taking default}");
    chosen = run.dico->find(action.is_packing() ? "ENCODE_LZSS" : "DECODE_LZSS");
  }
  return *chosen;
}

}  // namespace vorc
