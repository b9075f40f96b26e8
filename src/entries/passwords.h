// Password prompts. A password is read as one line from standard input and only its hash
// leaves this unit; the text itself is never printed and its storage is wiped after hashing.
// On a terminal the typed characters are not echoed while a password line is read.
#pragma once

#include <cstdint>

#include "entries/console.h"

namespace vorc {

// The three forms of the prompt differ only in when they ask for a confirmation:
//   checking      the lock check; confirms when the entry self-destructs and the line is not empty
//   setting       locking an entry, "Add a password"; confirms when the line is not empty
//   confirmation  the second read of the other two; never confirms
enum class PasswordForm { checking, setting, confirmation };

// What a prompt leaves its caller: the password hash of the line (below 65535) and whether the
// last line read was empty (Enter, or end of input), which the lock check treats as a skip.
struct PasswordAnswer {
  std::uint32_t hash = 0;
  bool empty = true;
};

// Prints "\nPassword: " on standard error and reads one line with the console's line reader.
// An empty line returns at once with hash 0. When the form confirms, prints "  confirmation:"
// and reads a second line in the confirmation form; equal hashes return, otherwise
// "new try: no match" is printed and the form starts over, without a limit on the tries.
// self_destruction matters only to the checking form.
// When standard input is a terminal, echo is off while each line is typed (line editing stays
// on; the terminal still shows the newline) and is restored afterwards, also when the run ends
// early or is interrupted while waiting.
PasswordAnswer get_password(Console& console, PasswordForm form, bool self_destruction = false);

}  // namespace vorc
