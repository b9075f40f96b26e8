#include "driver/run.h"

#include <csignal>
#include <new>
#include <system_error>

#include "codecs/registry.h"
#include "driver/command_line.h"
#include "driver/runs.h"
#include "entries/actions.h"
#include "support/channels.h"
#include "support/report.h"
#include "support/threads.h"

namespace vorc {

int run_program(const std::vector<std::string>& words, const SealingSetup& sealing) {
  reset_run_failed();
  set_out_carries_data(false);
  const auto started = ProgressClock::now();
  try {
    // Running out of memory or of threads can happen anywhere; by the time the run gets here
    // what it held is freed, and the fatal end removes its temporaries as any other does.
    try {
      if (!asks_quiet(words)) write_err("\n====================\n=== Vorcastrine ====\n====================\n");
      const ThreadSetting threads = process_thread_setting();
      if (!threads.problem.empty()) write_err(threads.problem);
      const Registry registry;
      VIEW view;
      CommandLine line = read_command_line(words, registry, view, workers_beside(threads.count));
      line.sealing = sealing;
      line.started = started;
      if (!line.quiet) start_live_progress(started);
      if (line.action->is_packing()) packing_run(line, registry);
      reading_run(line, registry);
    } catch (const std::bad_alloc&) {
      fatal_frame("Out of memory");
    } catch (const std::system_error& e) {
      fatal_frame("Out of system resources (" + e.code().message() + ")");
    }
  } catch (const ProcessEnd& end) {
    return end.status;
  }
}

int vorcastrine_main(int argc, char** argv, const SealingSetup& sealing) {
  install_interrupt_handlers();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit shows as a write error naming the file
  std::vector<std::string> words(argv, argv + argc);
  return run_program(words, sealing);
}

}  // namespace vorc
