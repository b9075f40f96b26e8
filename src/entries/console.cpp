// Console input: the character reader, yes/no answers and the menu's integer reader. The
// line reader is a template in the header.
#include "entries/console.h"

#include "support/channels.h"

namespace vorc {
namespace {

// 0xFF is not in this set, so end of input takes read_integer to its error branch instead of being
// skipped like a blank.
bool is_separator(std::uint8_t c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return true;
    default:
      return false;
  }
}

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint8_t Console::read_char() {
  if (push_back_flag) {
    // Cleared before returning, so a pushed-back character is delivered again only once; memory
    // still keeps it.
    push_back_flag = false;
    return memory;
  }
  const int c = read_input_byte();
  memory = c < 0 ? kEndOfInput : static_cast<std::uint8_t>(c);
  return memory;
}

bool Console::read_yes_no() {
  const std::uint8_t answer = read_char();
  // A bare newline has already ended the answer's line, so reading on here would swallow the line
  // meant for the next reader.
  if (answer != '\n' && answer != kEndOfInput) {
    std::uint8_t c = read_char();
    while (c != '\n' && c != kEndOfInput) c = read_char();
    if (c == kEndOfInput) push_back_flag = true;
  }
  return answer == 'y' || answer == 'Y';
}

std::int32_t Console::read_integer() {
  enum class State { start, sign, digits, done, error };
  State state = State::start;
  bool negative = false;
  std::uint32_t value = 0;  // unsigned, so an overlong number wraps instead of overflowing
  std::uint8_t c = 0;

  while (state != State::done && state != State::error) {
    c = read_char();
    switch (state) {
      case State::start:
        // This break leaves only the switch: the state stays at start and the loop reads the next
        // character.
        if (is_separator(c)) break;
        if (is_digit(c)) {
          value = c - '0';
          state = State::digits;
        } else if (c == '-') {
          negative = true;
          state = State::sign;
        } else if (c == '+') {
          state = State::sign;
        } else {
          state = State::error;
        }
        break;
      case State::sign:
        // Blanks may follow the sign, so "- 5" gives -5, while a second sign is an error.
        if (is_separator(c)) break;
        if (is_digit(c)) {
          value = c - '0';
          state = State::digits;
        } else {
          state = State::error;
        }
        break;
      case State::digits:
        if (is_digit(c)) {
          // With "42" and a newline, value goes from 4 to 4 * 10 + 2 = 42, and the newline then
          // ends the number.
          value = value * 10u + (c - '0');
        } else {
          state = State::done;
        }
        break;
      case State::done:
      case State::error:
        break;
    }
    if (c == kEndOfInput) {
      if (state == State::start || state == State::sign) state = State::error;
      if (state == State::digits) state = State::done;
    }
  }

  if (c == kEndOfInput) push_back_flag = true;
  if (state == State::error) {
    write_out("Error in INPUT_STREAM.read_integer.\n");
    write_out("Crash system.");
    write_out("\n");
    end_process(1);
  }
  // The negation is done unsigned, so "-2147483648" needs no signed overflow; "-5" becomes
  // 4294967291, which converts to -5.
  return static_cast<std::int32_t>(negative ? 0u - value : value);
}

}  // namespace vorc
