// Channels, input, cleanup and interrupts. Both channels are buffered; switching from one
// to the other, reading input and ending the process flush them, so their order is kept.
#include "support/channels.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vorc {
namespace {

volatile std::sig_atomic_t pending_signal = 0;

struct FdChannel {
  int fd;
  std::string buffer;
  void flush() {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a closed channel loses its text, nothing else
      done += static_cast<std::size_t>(n);
    }
    buffer.clear();
  }
};

FdChannel out_channel{1, {}};
FdChannel err_channel{2, {}};
FdChannel* last_channel = nullptr;

void buffered_write(FdChannel& channel, std::string_view text) {
  if (last_channel != nullptr && last_channel != &channel) last_channel->flush();
  last_channel = &channel;
  channel.buffer.append(text);
  if (channel.buffer.size() >= 1 << 16) channel.flush();
}

int fd_read_input() {
  flush_channels();
  for (;;) {
    unsigned char c;
    const ssize_t n = ::read(0, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) {
      check_interrupt();
      continue;
    }
    return -1;
  }
}

Seam default_seam() {
  return Seam{
      [](std::string_view t) { buffered_write(out_channel, t); },
      [](std::string_view t) { buffered_write(err_channel, t); },
      fd_read_input,
      [](int status) {
        flush_channels();
        std::_Exit(status);
      },
  };
}

Seam& current_seam() {
  static Seam seam = default_seam();
  return seam;
}

struct Cleanup {
  CleanupId id;
  std::function<void()> action;
};
std::vector<Cleanup>& cleanups() {
  static std::vector<Cleanup> list;
  return list;
}
CleanupId next_cleanup_id = 1;

void run_cleanups() {
  auto& list = cleanups();
  while (!list.empty()) {
    auto action = std::move(list.back().action);
    list.pop_back();
    if (action) action();
  }
}

extern "C" void note_signal(int sig) { pending_signal = sig; }

}  // namespace

SeamGuard::SeamGuard(Seam seam) : previous_(std::exchange(current_seam(), std::move(seam))) {}
SeamGuard::~SeamGuard() { current_seam() = std::move(previous_); }

Seam CapturedRun::seam() {
  return Seam{
      [this](std::string_view t) { out.append(t); },
      [this](std::string_view t) { err.append(t); },
      [this]() -> int {
        if (input_pos >= input.size()) return -1;
        return static_cast<unsigned char>(input[input_pos++]);
      },
      [](int status) { throw ProcessEnd{status}; },
  };
}

void write_out(std::string_view text) { current_seam().out(text); }
void write_err(std::string_view text) { current_seam().err(text); }

void flush_channels() {
  out_channel.flush();
  err_channel.flush();
}

int read_input_byte() { return current_seam().read_input(); }

void end_process(int status) {
  run_cleanups();
  current_seam().end(status);
  std::_Exit(status);  // a seam's end that returns still ends the run
}

CleanupId add_cleanup(std::function<void()> action) {
  const CleanupId id = next_cleanup_id++;
  cleanups().push_back({id, std::move(action)});
  return id;
}

void remove_cleanup(CleanupId id) {
  auto& list = cleanups();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id == id) {
      list.erase(it);
      return;
    }
  }
}

void install_interrupt_handlers() {
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns so the signal is acted on
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void check_interrupt() {
  const int sig = pending_signal;
  if (sig == 0) return;
  run_cleanups();
  flush_channels();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace vorc
