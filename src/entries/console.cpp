// Console input: the character reader, yes/no answers and the menu's integer reader. The
// line reader is a template in the header.
#include "entries/console.h"

#include "support/channels.h"

namespace vorc {
namespace {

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

std::uint8_t CONSOLE::read_char() {
  if (push_back_flag) {
    push_back_flag = false;
    return memory;
  }
  const int c = read_input_byte();
  memory = c < 0 ? end_of_input : static_cast<std::uint8_t>(c);
  return memory;
}

bool CONSOLE::read_yes_no() {
  const std::uint8_t answer = read_char();
  if (answer != '\n' && answer != end_of_input) {
    std::uint8_t c = read_char();
    while (c != '\n' && c != end_of_input) c = read_char();
    if (c == end_of_input) push_back_flag = true;
  }
  return answer == 'y' || answer == 'Y';
}

std::int32_t CONSOLE::read_integer() {
  enum class STATE { start, sign, digits, done, error };
  STATE state = STATE::start;
  bool negative = false;
  std::uint32_t value = 0;  // unsigned, so an overlong number wraps instead of overflowing
  std::uint8_t c = 0;

  while (state != STATE::done && state != STATE::error) {
    c = read_char();
    switch (state) {
      case STATE::start:
        if (is_separator(c)) break;
        if (is_digit(c)) {
          value = c - '0';
          state = STATE::digits;
        } else if (c == '-') {
          negative = true;
          state = STATE::sign;
        } else if (c == '+') {
          state = STATE::sign;
        } else {
          state = STATE::error;
        }
        break;
      case STATE::sign:
        if (is_separator(c)) break;
        if (is_digit(c)) {
          value = c - '0';
          state = STATE::digits;
        } else {
          state = STATE::error;
        }
        break;
      case STATE::digits:
        if (is_digit(c)) {
          value = value * 10u + (c - '0');
        } else {
          state = STATE::done;
        }
        break;
      case STATE::done:
      case STATE::error:
        break;
    }
    if (c == end_of_input) {
      if (state == STATE::start || state == STATE::sign) state = STATE::error;
      if (state == STATE::digits) state = STATE::done;
    }
  }

  if (c == end_of_input) push_back_flag = true;
  if (state == STATE::error) {
    write_out("Error in INPUT_STREAM.read_integer.\n");
    write_out("Crash system.");
    write_out("\n");
    end_process(1);
  }
  return static_cast<std::int32_t>(negative ? 0u - value : value);
}

}  // namespace vorc
