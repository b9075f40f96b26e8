// Running a program as a child process for the tests: arguments, a working directory, standard
// input, a time limit, a file size limit and hooks for the child and the parent; standard output
// and standard error are captured whole. run_in is the one way the tests run the program under
// test in a scratch directory. Also the fixed texts the program under test writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorc::test_support {

// What the program writes first on standard error, and how it frames a problem there.
inline const std::string kBanner = "\n====================\n=== Vorcastrine ====\n====================\n";
inline std::string error_frame(const std::string& message) {
  return "\n==== Error ====\n" + message + "\n===============\n";
}

struct Result {
  int status = -1;         // the exit status, or 128 + the signal that ended the run
  int signal = 0;          // the signal that ended the run, 0 when it exited
  bool timed_out = false;  // it outlived its time limit and was killed
  std::string out, err;
  bool signalled() const { return signal != 0; }
};

struct RunOptions {
  std::filesystem::path cwd;  // the working directory; empty: the caller's
  std::string input;          // standard input, closed after it
  // Then the run and everything it started is killed. Two minutes: the trees of some tests are
  // large, and the sanitizer build is slow.
  std::chrono::milliseconds timeout{120000};
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE for the run
  std::vector<std::string> prefix;        // words before the program (setpriv ...), looked up in PATH
  std::function<void()> in_child;         // called in the child just before exec
  // Called in the parent with the child's pid once as much of the input as the pipe takes is in.
  std::function<void(pid_t)> while_running;
};

namespace detail {

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes what the pipe takes of input from *written on without blocking; closes fd at the end
// or when the child stopped reading.
inline void feed(int& fd, const std::string& input, std::size_t* written) {
  while (fd >= 0 && *written < input.size()) {
    const ssize_t n = ::write(fd, input.data() + *written, input.size() - *written);
    if (n > 0) {
      *written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      close_fd(fd);  // EPIPE: the child does not read (any more), which is fine
    }
  }
  close_fd(fd);
}

inline void kill_all(pid_t pid) {
  ::kill(-pid, SIGKILL);  // the child's process group: whatever a prefix started too
  ::kill(pid, SIGKILL);
}

}  // namespace detail

// Runs options.prefix + program + args. The run gets a process group of its own and the
// default disposition of SIGPIPE; a run that outlives options.timeout is killed with its group
// and reported as timed_out.
inline Result run_program(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {}) {
  Result result;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) {
      detail::close_fd(*fd);
    }
    return result;
  }
  std::vector<std::string> words = options.prefix;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // A child that stops reading its input must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.in_child) options.in_child();
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  detail::close_fd(in_pipe[0]);
  detail::close_fd(out_pipe[1]);
  detail::close_fd(err_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    for (int* fd : {&in_pipe[1], &out_pipe[0], &err_pipe[0]}) detail::close_fd(*fd);
    return result;
  }
  ::setpgid(pid, pid);  // also here, so that a kill of the group cannot come before it exists

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  const auto left_ms = [&deadline] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<long long>(0, left.count());
  };
  int in_fd = in_pipe[1];
  std::size_t written = 0;
  if (options.input.empty()) {
    detail::close_fd(in_fd);
  } else {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    detail::feed(in_fd, options.input, &written);
  }
  if (options.while_running) options.while_running(pid);

  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (left_ms() == 0) {
      result.timed_out = true;
      detail::kill_all(pid);
      break;
    }
    fds[2].fd = in_fd;
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left_ms(), 1000)));
    if (ready < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      detail::kill_all(pid);
      break;
    }
    if (ready <= 0) continue;
    if (in_fd >= 0 && fds[2].revents != 0) detail::feed(in_fd, options.input, &written);
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        detail::close_fd(fds[k].fd);
      }
    }
  }
  for (int* fd : {&fds[0].fd, &fds[1].fd, &in_fd}) detail::close_fd(*fd);

  // Its channels are closed; the child itself still has until the deadline to end.
  int wstatus = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &wstatus, result.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return result;
    }
    if (left_ms() == 0) {
      result.timed_out = true;
      detail::kill_all(pid);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
    result.status = 128 + result.signal;
  } else if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  return result;
}

// Runs the program under test (VORC_BINARY, defined by the test target).
inline Result run_binary(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return run_program(VORC_BINARY, args, options);
}

// Runs the program under test in cwd (whatever options.cwd says); a run that outlives its time
// limit (waiting for input?) is a failure of the test.
inline Result run_in(const std::filesystem::path& cwd, const std::vector<std::string>& args, RunOptions options = {}) {
  options.cwd = cwd;
  const Result r = run_binary(args, options);
  EXPECT_FALSE(r.timed_out) << "the run did not end within "
                            << std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count()
                            << " s (waiting for input?)";
  return r;
}

}  // namespace vorc::test_support
