// What the hostile-packfile and fault tests share: temporary directories, a run of the real
// binary with a time limit, and a writer of packfiles from records, byte by byte.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace vorc_test {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// A new directory under /tmp, removed with everything below it at the end of its scope.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vh-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void write_text(const fs::path& path, const std::string& text) { write_bytes(path, Bytes(text.begin(), text.end())); }
inline Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline std::string read_text(const fs::path& path) {
  const Bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

struct RunResult {
  bool timed_out = false;
  bool signalled = false;
  int status = -1;  // the exit status, or the signal number when signalled
  std::string out, err;
};

struct RunOptions {
  fs::path cwd;
  std::string input;                         // standard input
  std::chrono::milliseconds timeout{30000};
  std::optional<rlim_t> file_size_limit;     // RLIMIT_FSIZE for the program
  std::vector<std::string> prefix;           // e.g. setpriv ... before the program
  // Called in the parent once the program runs, with its pid (to send it signals).
  std::function<void(pid_t)> while_running;
};

inline std::string program() { return VORC_BINARY; }

// Runs prefix + the program + args; kills it and reports a time-out when it runs too long.
inline RunResult run_program_binary(const std::vector<std::string>& args, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) std::abort();
  std::vector<std::string> words = options.prefix;
  words.push_back(program());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    if (options.file_size_limit) {
      struct rlimit lim {*options.file_size_limit, *options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ::setpgid(0, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The input is small: it fits the pipe, so writing it whole cannot block.
  if (!options.input.empty()) {
    [[maybe_unused]] const ssize_t n = ::write(in_pipe[1], options.input.data(), options.input.size());
  }
  ::close(in_pipe[1]);
  if (options.while_running) options.while_running(pid);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFSIGNALED(wstatus)) {
    result.signalled = true;
    result.status = WTERMSIG(wstatus);
  } else if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  return result;
}

// ---- packfiles ------------------------------------------------------------------------------

inline void put_u32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Writes a packfile: the data area from offset 8 on, then a header made of records. The
// header offset is patched to where the header begins unless set explicitly.
class PackfileWriter {
 public:
  // Appends packed data; returns their offset.
  std::uint32_t data(const Bytes& bytes) {
    const auto at = static_cast<std::uint32_t>(8 + data_.size());
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return at;
  }
  std::uint32_t header_offset() const { return static_cast<std::uint32_t>(8 + data_.size()); }

  PackfileWriter& file(const std::string& name, std::uint32_t size, std::uint32_t offset, std::uint32_t packed_size,
                       std::uint8_t flags, std::uint16_t hash = 0) {
    header_.push_back('F');
    name_bytes(name);
    put_u32(header_, size);
    put_u32(header_, offset);
    put_u32(header_, packed_size);
    stat(flags, hash);
    return *this;
  }
  // A file whose packed data are appended now.
  PackfileWriter& file_with(const std::string& name, std::uint32_t size, const Bytes& packed, std::uint8_t flags) {
    const std::uint32_t at = data(packed);
    return file(name, size, at, static_cast<std::uint32_t>(packed.size() + 1), flags);
  }
  PackfileWriter& dir(const std::string& name, std::uint8_t flags = 0) {
    header_.push_back('D');
    name_bytes(name);
    return stat(flags, 0);
  }
  PackfileWriter& end() {
    header_.push_back('*');
    return *this;
  }
  PackfileWriter& stat(std::uint8_t flags, std::uint16_t hash) {
    header_.push_back(flags);
    if (flags & 0x80) {
      header_.push_back(static_cast<std::uint8_t>(hash >> 8));
      header_.push_back(static_cast<std::uint8_t>(hash));
    }
    return *this;
  }
  PackfileWriter& raw(const Bytes& bytes) {
    header_.insert(header_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The root's '*' and stat.
  PackfileWriter& finish(std::uint8_t root_flags = 0) {
    end();
    return stat(root_flags, 0);
  }
  PackfileWriter& set_header_offset(std::uint32_t offset) {
    forced_offset_ = offset;
    return *this;
  }

  Bytes bytes() const {
    Bytes b = {'H', 'U', 'F', 2};
    put_u32(b, forced_offset_ ? *forced_offset_ : header_offset());
    b.insert(b.end(), data_.begin(), data_.end());
    b.insert(b.end(), header_.begin(), header_.end());
    return b;
  }

 private:
  void name_bytes(const std::string& name) {
    header_.insert(header_.end(), name.begin(), name.end());
    header_.push_back(0);
  }
  Bytes data_, header_;
  std::optional<std::uint32_t> forced_offset_;
};

// Packed data of small files in every codec (the text "hello" and friends).
namespace packed {
inline const Bytes lzss_hello = {0x00, 'h', 'e', 'l', 'l', 'o'};        // 5 bytes
inline const Bytes huffman_ab = {0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0x88};  // "ab"
inline const Bytes lzw_ababab = {0x30, 0x98, 0xA0, 0x10, 0x00};         // "ababab"
inline const Bytes cipher_hello = {0x93, 0x90, 0x97, 0x97, 0x9A};       // "hello"
}  // namespace packed

inline constexpr std::uint8_t kHuffman = 1, kLzss = 2, kCipher = 3, kLzw = 4;

}  // namespace vorc_test
