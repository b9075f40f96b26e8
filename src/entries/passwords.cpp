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
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// The password line; wiped (inline buffer included) when it goes out of scope.
class SecretLine {
 public:
  SecretLine() = default;
  SecretLine(const SecretLine&) = delete;
  SecretLine& operator=(const SecretLine&) = delete;
  ~SecretLine() {
    wipe(text_.data(), text_.capacity());
    text_.clear();
  }
  void push_back(char c) { text_.push_back(c); }
  std::string_view view() const { return {text_.data(), text_.size()}; }

 private:
  std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> text_;
};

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
PasswordAnswer read_password_line(Console& console) {
  const HiddenInput hidden;
  write_err("\nPassword: ");
  SecretLine line;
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

PasswordAnswer get_password(Console& console, PasswordForm form, bool self_destruction) {
  for (;;) {
    const PasswordAnswer first = read_password_line(console);
    if (first.empty || !confirms(form, self_destruction)) return first;
    write_err("  confirmation:");
    const PasswordAnswer second = get_password(console, PasswordForm::confirmation);
    if (second.hash == first.hash) return second;
    write_err("new try: no match");
  }
}

}  // namespace vorc
