// Password prompts: the confirmation loop, hiding the typed line on a terminal, and storage
// for the line that is wiped before it is given back to the heap or goes out of scope.
#include "entries/passwords.h"

#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "support/channels.h"
#include "support/hash.h"

namespace vorc {
namespace {

void wipe(void* data, std::size_t size) {
  // Through a volatile pointer, so the stores are not dropped as dead.
  volatile auto* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// Clears every block before releasing it, so the copies a growing string leaves behind are
// gone as well.
template <class T>
struct WIPING_ALLOCATOR {
  using value_type = T;
  WIPING_ALLOCATOR() = default;
  template <class U>
  WIPING_ALLOCATOR(const WIPING_ALLOCATOR<U>&)
  noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WIPING_ALLOCATOR&, const WIPING_ALLOCATOR&) { return true; }
};

// The password line; wiped (inline buffer included) when it goes out of scope.
class SECRET_LINE {
 public:
  SECRET_LINE() = default;
  SECRET_LINE(const SECRET_LINE&) = delete;
  SECRET_LINE& operator=(const SECRET_LINE&) = delete;
  ~SECRET_LINE() {
    wipe(text_.data(), text_.capacity());
    text_.clear();
  }
  void push_back(char c) { text_.push_back(c); }
  std::string_view view() const { return {text_.data(), text_.size()}; }

 private:
  std::basic_string<char, std::char_traits<char>, WIPING_ALLOCATOR<char>> text_;
};

// Turns echo off on a terminal for its lifetime. Canonical mode stays on, so the line can be
// edited, and ECHONL lets the terminal show the Enter the user typed: what follows the prompt
// then starts on a new line as it would with echo on, and the program prints nothing extra.
// A cleanup action restores the settings if the run ends, or is interrupted, meanwhile.
class HIDDEN_INPUT {
 public:
  HIDDEN_INPUT() {
    termios saved{};
    if (::isatty(0) == 0 || ::tcgetattr(0, &saved) != 0) return;
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    saved_ = saved;
    cleanup_ = add_cleanup([saved] { ::tcsetattr(0, TCSANOW, &saved); });
    ::tcsetattr(0, TCSANOW, &hidden);
  }
  ~HIDDEN_INPUT() {
    if (!saved_) return;
    ::tcsetattr(0, TCSANOW, &*saved_);
    remove_cleanup(cleanup_);
  }
  HIDDEN_INPUT(const HIDDEN_INPUT&) = delete;
  HIDDEN_INPUT& operator=(const HIDDEN_INPUT&) = delete;

 private:
  std::optional<termios> saved_;
  CleanupId cleanup_ = 0;
};

// One prompt and one line; echo goes off before the prompt appears, so nothing typed after
// the prompt is shown.
PASSWORD_ANSWER read_password_line(CONSOLE& console) {
  const HIDDEN_INPUT hidden;
  write_err("\nPassword: ");
  SECRET_LINE line;
  console.read_line_in(line);
  return PASSWORD_ANSWER{password_hash(line.view()), line.view().empty()};
}

bool confirms(PASSWORD_FORM form, bool self_destruction) {
  switch (form) {
    case PASSWORD_FORM::checking:
      return self_destruction;
    case PASSWORD_FORM::setting:
      return true;
    case PASSWORD_FORM::confirmation:
      return false;
  }
  return false;
}

}  // namespace

PASSWORD_ANSWER get_password(CONSOLE& console, PASSWORD_FORM form, bool self_destruction) {
  for (;;) {
    const PASSWORD_ANSWER first = read_password_line(console);
    if (first.empty || !confirms(form, self_destruction)) return first;
    write_err("  confirmation:");
    const PASSWORD_ANSWER second = get_password(console, PASSWORD_FORM::confirmation);
    if (second.hash == first.hash) return second;
    write_err("new try: no match");
  }
}

}  // namespace vorc
