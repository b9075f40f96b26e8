// Password prompts: the confirmation loop, hiding the typed line on a terminal, and storage
// for the line that is wiped before it is given back to the heap or goes out of scope.
#include "entries/passwords.h"

#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "streams/seal.h"
#include "support/channels.h"
#include "support/hash.h"

namespace vorc {

void wipe_block(void* data, std::size_t size) { wipe_secret(data, size); }

void SecretText::assign(std::string_view text) {
  clear();
  text_.reserve(text.size());
  for (const char c : text) text_.push_back(c);
}

void SecretText::clear() {
  wipe_secret(text_.data(), text_.capacity());
  text_.clear();
}

namespace {

// Turns echo off on a terminal for its lifetime. Canonical mode stays on, so the line can be
// edited, and ECHONL lets the terminal show the Enter the user typed: what follows the prompt
// then starts on a new line as it would with echo on, and the program prints nothing extra.
// A cleanup action restores the settings if the run ends, or is interrupted, meanwhile.
class HiddenInput {
 public:
  HiddenInput() {
    termios saved{};
    if (::isatty(0) == 0 || ::tcgetattr(0, &saved) != 0) return;
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    saved_ = saved;
    cleanup_ = add_cleanup([saved] { ::tcsetattr(0, TCSANOW, &saved); });
    ::tcsetattr(0, TCSANOW, &hidden);
  }
  ~HiddenInput() {
    if (!saved_) return;
    ::tcsetattr(0, TCSANOW, &*saved_);
    remove_cleanup(cleanup_);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  std::optional<termios> saved_;
  CleanupId cleanup_ = 0;
};

// One prompt and one line; echo goes off before the prompt appears, so nothing typed after
// the prompt is shown.
PasswordAnswer read_password_line(Console& console, SecretText& line) {
  const HiddenInput hidden;
  write_err("\nPassword: ");
  line.clear();
  console.read_line_in(line);
  return PasswordAnswer{password_hash(line.view()), line.view().empty()};
}

bool confirms(PasswordForm form, bool self_destruction) {
  switch (form) {
    case PasswordForm::checking:
      return self_destruction;
    case PasswordForm::setting:
      return true;
    case PasswordForm::confirmation:
      return false;
  }
  return false;
}

}  // namespace

PasswordAnswer get_password(Console& console, PasswordForm form, bool self_destruction, SecretText* text) {
  SecretText first_line;
  SecretText& first_text = text != nullptr ? *text : first_line;
  for (;;) {
    const PasswordAnswer first = read_password_line(console, first_text);
    if (first.empty || !confirms(form, self_destruction)) return first;
    write_err("  confirmation:");
    SecretText second_text;
    const PasswordAnswer second = get_password(console, PasswordForm::confirmation, false, &second_text);
    // A key is derived from the text: two texts of one hash are no confirmation of it.
    if (second.hash == first.hash && (text == nullptr || second_text.view() == first_text.view())) return second;
    write_err("new try: no match");
  }
}

}  // namespace vorc
