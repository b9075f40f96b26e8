// Password prompts. A password is read as one line from standard input; its hash leaves this
// unit, and its text only into a SecretText (what a sealed lock derives its key from). The text
// is never printed and every buffer that held it is wiped. On a terminal the typed characters
// are not echoed while a password line is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "entries/console.h"

namespace vorc {

// The three forms of the prompt differ only in when they ask for a confirmation:
//   checking      the lock check; confirms when the entry self-destructs and the line is not empty
//   setting       locking an entry, "Add a password"; confirms when the line is not empty
//   confirmation  the second read of the other two; never confirms
enum class PasswordForm { checking, setting, confirmation };

// Clears every block before releasing it, so the copies a growing string leaves behind are
// gone as well.
void wipe_block(void* data, std::size_t size);
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_block(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// A password's text, in storage that is wiped (its inline buffer included) when it is cleared,
// grows or goes out of scope. Never copied.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { clear(); }
  void push_back(char c) { text_.push_back(c); }
  void assign(std::string_view text);
  void clear();
  std::string_view view() const { return {text_.data(), text_.size()}; }

 private:
  std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> text_;
};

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
// When text is given, the line returned is also put there (a confirmation then has to repeat
// the text itself, not only its hash).
PasswordAnswer get_password(Console& console, PasswordForm form, bool self_destruction = false,
                            SecretText* text = nullptr);

}  // namespace vorc
