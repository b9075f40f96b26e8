// Console input shared by every interactive part of the program: the character reader with
// its one remembered character, the line reader, yes/no answers and the integer reader of the
// user-mode menu. All of it reads standard input byte by byte through read_input_byte().
#pragma once

#include <cstdint>
#include <string>

namespace vorc {

class Console {
 public:
  // End of input is delivered as this byte; a real 0xFF byte reads the same to every reader.
  static constexpr std::uint8_t kEndOfInput = 0xFF;

  // The last character read from standard input, and whether the next read delivers it again.
  // One run-wide Console holds them; both start cleared.
  std::uint8_t memory = 0;
  bool push_back_flag = false;

  // The character reader. With push_back_flag set: clears it and returns memory. Otherwise
  // reads one byte (end of input as 0xFF), stores it in memory and returns it.
  std::uint8_t read_char();

  // The line reader. Appends the characters up to the next newline or 0xFF to buffer; the
  // terminator is left in memory, is not appended and is not delivered again. A leading
  // newline or 0xFF gives an empty line. A carriage return before the newline stays in the
  // line. Starts with whatever follows the last character consumed (memory, if pushed back).
  // Any buffer with push_back(char) will do, so secrets can go into storage that wipes itself.
  template <class Buffer>
  void read_line_in(Buffer& buffer) {
    for (std::uint8_t c = read_char(); c != '\n' && c != kEndOfInput; c = read_char()) {
      buffer.push_back(static_cast<char>(c));
    }
  }

  // A yes/no answer: one character, yes for 'y' or 'Y', anything else (a bare newline, end of
  // input) no. The rest of the answer's line is discarded up to and including its newline, so
  // the next reader starts on the following line. If the input ends before a newline comes,
  // the answer still counts and push_back_flag is set, so the next reader sees the end too.
  bool read_yes_no();

  // The integer reader of the user-mode menu: skips separators (NUL, tab, newline, vertical
  // tab, form feed, carriage return, blank), takes one optional sign, further separators, then
  // decimal digits; the first non-digit after them is consumed. Arithmetic wraps at 32 bits.
  // When the last character read was the end of input, push_back_flag is set. Input that is
  // not a number prints "Error in INPUT_STREAM.read_integer.\n", "Crash system." and a newline
  // on standard output and ends the run with status 1 (does not return).
  std::int32_t read_integer();
};

}  // namespace vorc
