// A small program for the terminal tests: asks for one password in the form named by its
// argument, then reports the result and whether the terminal echoes again, and finally reads
// one ordinary line so the test can see it echoed.
#include <termios.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "entries/console.h"
#include "entries/passwords.h"
#include "support/channels.h"

int main(int argc, char** argv) {
  using namespace vorc;
  install_interrupt_handlers();
  const std::string_view form_name = argc > 1 ? argv[1] : "checking";
  const PasswordForm form = form_name == "setting" ? PasswordForm::setting : PasswordForm::checking;

  Console console;
  const PasswordAnswer answer = get_password(console, form);

  termios now{};
  const bool echo = ::tcgetattr(0, &now) == 0 && (now.c_lflag & ECHO) != 0;
  write_out("[hash " + std::to_string(answer.hash) + (answer.empty ? " empty" : "") + "]");
  write_out(echo ? "[echo on]\n" : "[echo off]\n");

  std::string line;
  console.read_line_in(line);
  write_out("[line " + line + "]\n");
  end_process(0);
}
