// Channels, input, cleanup and interrupts. Both channels are buffered; switching from one
// to the other, reading input and ending the process flush them, so their order is kept.
#include "support/channels.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "support/progress.h"
#include "support/threads.h"
#include "support/utf8.h"

namespace vorc {
namespace {

volatile std::sig_atomic_t pending_signal = 0;
int interrupts_deferred = 0;  // live InterruptsDeferred guards on the calling thread

// The signals that interrupt a run.
sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Waits until fd is ready for events; false when it is not and an interrupt is pending, at once
// when one is pending already. The interrupt signals are blocked from each look at
// pending_signal until ppoll lets them in while it waits, so one that comes in between ends
// the wait instead of being waited through.
bool ready_unless_interrupted(int fd, short events) {
  const sigset_t interrupts = interrupt_signals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
  bool ready = false;
  for (;;) {
    const bool interrupted = pending_signal != 0;
    const timespec now{0, 0};
    pollfd p{fd, events, 0};
    const int n = ::ppoll(&p, 1, interrupted ? &now : nullptr, &previous);
    if (n > 0 || (n < 0 && errno != EINTR)) {
      ready = true;  // ready, or an error the call itself will meet
      break;
    }
    if (interrupted) break;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ready;
}

struct FdChannel {
  int fd;
  std::string buffer;
  // Whether it is a terminal, known at the first write: a terminal is written to at once.
  int terminal = -1;
  // Whether a write can wait for a reader (a pipe, a socket, a terminal), known at the first
  // flush: such writes wait in ready_unless_interrupted, and go in pieces that a pipe ready for
  // writing takes without waiting.
  int waits = -1;

  // Writes the buffer out; false when an interrupt cut it short: what the reader would have to
  // take before it goes on is dropped (the run ends), so that a stalled reader never holds an
  // interrupted run.
  bool flush() {
    if (waits < 0) {
      struct stat st {};
      waits = ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) ? 1 : 0;
    }
    bool whole = true;
    std::size_t done = 0;
    while (done < buffer.size()) {
      std::size_t piece = buffer.size() - done;
      if (waits == 1) {
        if (!ready_unless_interrupted(fd, POLLOUT)) {
          whole = false;
          break;
        }
        piece = std::min<std::size_t>(piece, PIPE_BUF);
      }
      const ssize_t n = ::write(fd, buffer.data() + done, piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a closed channel loses its text, nothing else
      done += static_cast<std::size_t>(n);
    }
    buffer.clear();
    return whole;
  }
};

FdChannel out_channel{1, {}};
FdChannel err_channel{2, {}};
FdChannel* last_channel = nullptr;

// The run's live progress line, while standard error is a terminal and the run shows one; the
// counts it draws, which the walks' threads add to; and whether it is drawing (a write it makes
// meets no update of its own).
struct LiveProgress {
  std::unique_ptr<LiveLine> line;
  std::atomic<bool> on{false};
  std::atomic<std::uint64_t> files_done{0}, bytes_done{0};
  std::optional<std::uint64_t> files_total, bytes_total;
  bool drawing = false;
};
LiveProgress live;
// Whether the texts on the terminal end with a newline (either channel, taken to be one terminal).
bool terminal_at_line_start = true;

void note_terminal_text(std::string_view text) {
  if (!text.empty()) terminal_at_line_start = text.back() == '\n';
}

bool is_terminal(FdChannel& channel) {
  if (channel.terminal < 0) channel.terminal = ::isatty(channel.fd) == 1 ? 1 : 0;
  return channel.terminal == 1;
}

// The live line erased and what it held back, before the last words of a run.
void finish_live() {
  if (!live.line) return;
  err_channel.buffer.append(live.line->finish());
  terminal_at_line_start = live.line->at_line_start();
  live.on.store(false, std::memory_order_relaxed);
  live.line.reset();
}

// Both channels written out; false when an interrupt cut a write short.
bool flush_both() {
  const bool out = out_channel.flush();
  return err_channel.flush() && out;
}

// A terminal's text goes out within this long of being written: at once after a pause, and
// gathered while texts come faster, so a run of many small files makes few writes.
constexpr auto kTerminalDelay = std::chrono::milliseconds(20);
ProgressClock::time_point last_terminal_flush;
bool terminal_pending = false;  // a terminal's text waits in a buffer

// Flushes both channels when their text has waited long enough (or now, with due).
void flush_terminal(bool due) {
  const auto now = ProgressClock::now();
  if (!due && now - last_terminal_flush < kTerminalDelay) return;
  last_terminal_flush = now;
  terminal_pending = false;
  if (!flush_both()) check_interrupt();
}

// On a terminal, text goes out at once or within kTerminalDelay; with the live line, through it.
void terminal_write(FdChannel& channel, std::string_view text) {
  bool whole = true;
  if (last_channel != nullptr && last_channel != &channel) whole = last_channel->flush();
  last_channel = &channel;
  note_terminal_text(text);
  live.drawing = true;
  if (live.line && &channel == &err_channel) {
    channel.buffer.append(live.line->on_err(text));
  } else {
    if (live.line) err_channel.buffer.append(live.line->on_out(text));
    whole = err_channel.flush() && whole;
    channel.buffer.append(text);
  }
  live.drawing = false;
  if (!whole) check_interrupt();
  terminal_pending = true;
  flush_terminal(channel.buffer.size() >= 1 << 16);
}

void buffered_write(FdChannel& channel, std::string_view text) {
  if (is_terminal(channel)) return terminal_write(channel, text);
  bool whole = true;
  if (last_channel != nullptr && last_channel != &channel) whole = last_channel->flush();
  last_channel = &channel;
  channel.buffer.append(text);
  if (channel.buffer.size() >= 1 << 16) whole = channel.flush() && whole;
  if (!whole) check_interrupt();
}

int fd_read_input() {
  if (live.line) err_channel.buffer.append(live.line->before_input());
  if (!flush_both()) check_interrupt();
  for (;;) {
    unsigned char c;
    // An interrupt that is deferred lets the read wait for the answer.
    if (!ready_unless_interrupted(0, POLLIN)) check_interrupt();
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
        finish_live();
        if (!flush_both()) check_interrupt();  // its last words cut short: it ends as interrupted
        std::_Exit(status);
      },
      ::isatty(1) == 1,
      ::isatty(2) == 1,
  };
}

// Whether a terminal would act on c instead of only showing it: a C1 control, or a format
// character that reorders or hides text (the bidirectional embeddings, overrides, isolates and
// marks, the zero-width characters, the line and paragraph separators, the byte order mark).
bool acted_on(std::uint32_t c) {
  return c <= 0x9F || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

// The length of the valid UTF-8 sequence of two or more bytes at the start of s, other than a
// character a terminal acts on; 0 when there is none.
std::size_t shown_utf8_length(std::string_view s) {
  const std::size_t length = utf8_length(s);
  if (length < 2) return 0;
  return acted_on(utf8_value(s, length)) ? 0 : length;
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

namespace {
std::atomic<bool> out_carries_data{false};
}  // namespace

void set_out_carries_data(bool on) { out_carries_data = on; }

void write_out(std::string_view text) {
  if (out_carries_data) {
    current_seam().err(text);
  } else {
    current_seam().out(text);
  }
}
void write_err(std::string_view text) { current_seam().err(text); }

void flush_channels() { flush_both(); }

std::string escaped_for_terminal(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '\\') {
      shown.append("\\\\");
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      shown.push_back(static_cast<char>(c));
      ++i;
    } else if (const std::size_t n = c >= 0x80 ? shown_utf8_length(name.substr(i)) : 0; n != 0) {
      shown.append(name.substr(i, n));
      i += n;
    } else {
      const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7))};
      shown.append(octal, sizeof octal);
      ++i;
    }
  }
  return shown;
}

std::string shown_on_out(std::string_view name) {
  return current_seam().out_is_terminal ? escaped_for_terminal(name) : std::string(name);
}
std::string listed_on_out(std::string_view name) {
  if (current_seam().out_is_terminal) return escaped_for_terminal(name);
  std::string text;
  text.reserve(name.size());
  for (const char c : name) {
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\\') {
      text += "\\\\";
    } else {
      text += c;
    }
  }
  return text;
}
std::string shown_on_err(std::string_view name) {
  return current_seam().err_is_terminal ? escaped_for_terminal(name) : std::string(name);
}

int read_input_byte() { return current_seam().read_input(); }

bool err_is_terminal() { return current_seam().err_is_terminal; }

bool start_live_progress(ProgressClock::time_point start) {
  if (live.line || !current_seam().err_is_terminal || !is_terminal(err_channel)) return false;
  live.line = std::make_unique<LiveLine>(start);
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) == 0) live.line->set_columns(size.ws_col);
  live.on.store(true, std::memory_order_relaxed);
  return true;
}

void set_progress_totals(std::uint64_t files, std::uint64_t bytes) {
  live.files_total = files;
  live.bytes_total = bytes;
  live.files_done.store(0, std::memory_order_relaxed);
  live.bytes_done.store(0, std::memory_order_relaxed);
}

void count_progress_bytes(std::uint64_t bytes) {
  if (live.on.load(std::memory_order_relaxed)) live.bytes_done.fetch_add(bytes, std::memory_order_relaxed);
}

void count_progress_file() {
  if (!live.on.load(std::memory_order_relaxed)) return;
  live.files_done.fetch_add(1, std::memory_order_relaxed);
  update_live_progress();
}

void update_live_progress() {
  if (!live.line || live.drawing || on_worker_thread()) return;
  ProgressCounts counts;
  counts.files_done = live.files_done.load(std::memory_order_relaxed);
  counts.files_total = live.files_total;
  counts.bytes_done = live.bytes_done.load(std::memory_order_relaxed);
  counts.bytes_total = live.bytes_total;
  const std::string drawn = live.line->update(counts, ProgressClock::now());
  if (drawn.empty()) return;
  live.drawing = true;
  if (last_channel != nullptr && last_channel != &err_channel) last_channel->flush();
  last_channel = &err_channel;
  err_channel.buffer.append(drawn);
  err_channel.flush();
  live.drawing = false;
}

void end_live_progress() {
  if (!live.line) return;
  finish_live();
  err_channel.flush();
}

bool live_progress_at_line_start() { return live.line ? live.line->at_line_start() : terminal_at_line_start; }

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
  // A worker leaves the interrupt to the calling thread, which stops the workers first.
  if (on_worker_thread()) return;
  const int sig = pending_signal;
  if (sig == 0 || interrupts_deferred > 0) {
    if (terminal_pending) flush_terminal(false);
    if (live.on.load(std::memory_order_relaxed)) update_live_progress();
    return;
  }
  finish_live();
  run_cleanups();
  flush_channels();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  std::_Exit(128 + sig);
}

InterruptsDeferred::InterruptsDeferred() { ++interrupts_deferred; }

InterruptsDeferred::~InterruptsDeferred() {
  if (--interrupts_deferred == 0) check_interrupt();
}

}  // namespace vorc
