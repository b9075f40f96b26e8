#include "support/report.h"

#include <string>

#include "support/channels.h"

namespace vorc {
namespace {
bool failed = false;
}

void error_frame(std::string_view message) {
  std::string text = "\n==== Error ====\n";
  text.append(message);
  text.append("\n===============\n");
  write_err(text);
  failed = true;
}

void fatal_frame(std::string_view message) {
  std::string text = "\n==== Fatal Error ====\n";
  text.append(message);
  text.append("\n===============\n");
  write_err(text);
  end_process(1);
}

void mark_run_failed() { failed = true; }
bool run_failed() { return failed; }
void reset_run_failed() { failed = false; }

}  // namespace vorc
