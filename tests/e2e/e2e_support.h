// What the end-to-end tests share: a scratch directory per test, running the binary as a
// child process with its channels captured, snapshots of trees, and a small writer of
// packfiles built byte by byte.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vorc::e2e {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline const std::string kBanner = "\n====================\n=== Vorcastrine ====\n====================\n";

inline std::string error_frame(const std::string& message) { return "\n==== Error ====\n" + message + "\n===============\n"; }

// prefix followed by the decimal i ("f12").
inline std::string numbered(std::string prefix, long i) {
  prefix.append(std::to_string(i));
  return prefix;
}

// ---- files ------------------------------------------------------------------------------

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(f.good()) << path;
}
inline void write_file(const fs::path& path, const Bytes& content) {
  write_file(path, std::string(content.begin(), content.end()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline Bytes read_bytes(const fs::path& path) {
  const std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string text_bytes(std::size_t n, std::uint32_t seed) {
  static const char* kWords[] = {"tree", "file", "pack", "the", "of", "directory", "name", "block", "\n", "data"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % 10];
    s += ' ';
  }
  s.resize(n);
  return s;
}

// Everything below root: each path (relative) with its kind and content or link target.
// Directory modes are left out; file contents are compared whole.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const fs::path& root) {
  Snapshot snap;
  if (!fs::exists(fs::symlink_status(root))) return snap;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      snap[rel.string()] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      snap[rel.string()] = "dir";
    } else if (fs::is_regular_file(st)) {
      snap[rel.string()] = "file:" + read_file(it->path());
    } else {
      snap[rel.string()] = "other";
    }
  }
  return snap;
}

// The names directly in dir.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- running the binary -------------------------------------------------------------

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct RunOptions {
  std::string input;                          // standard input
  std::function<void()> in_child;             // run in the child before exec
  std::function<void(pid_t)> while_running;   // run in the parent once the child started
  int timeout_seconds = 120;
};

// Runs program with args in cwd.
inline Result run_program_in(const fs::path& cwd, const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& opt = {}) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);
  EXPECT_EQ(::pipe(in_pipe), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) ::close(fd);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (opt.in_child) opt.in_child();
    std::vector<char*> argv;
    std::string binary = program;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  // Input is small; a child that does not read it gets EPIPE, which is fine.
  ::signal(SIGPIPE, SIG_IGN);
  if (!opt.input.empty()) {
    const ssize_t w = ::write(in_pipe[1], opt.input.data(), opt.input.size());
    (void)w;
  }
  ::close(in_pipe[1]);
  if (opt.while_running) opt.while_running(pid);

  Result r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout_seconds);
  bool timed_out = false;
  while (open_fds > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  EXPECT_FALSE(timed_out) << "the run did not end within " << opt.timeout_seconds << " s";
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

// Runs the binary under test.
inline Result run_in(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& opt = {}) {
  return run_program_in(cwd, VORC_BINARY, args, opt);
}

// "diff -r a b" is silent.
inline void expect_same_trees(const fs::path& a, const fs::path& b) {
  const Result d = run_program_in(a.parent_path(), "/usr/bin/diff", {"-r", a.string(), b.string()});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(snapshot(a), snapshot(b));
}

// ---- packfiles built by hand ----------------------------------------------------------

// LZSS data of content as literals only: a flag byte 00 before every eight bytes.
inline Bytes lzss_literals(const std::string& content) {
  Bytes b;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i % 8 == 0) b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(content[i]));
  }
  return b;
}

// Assembles a packfile: records are added in header order; a file's data go into the data
// area unless an explicit offset is given.
class PackfileWriter {
 public:
  // A file record whose data are appended to the data area; packed size = data + 1.
  PackfileWriter& file(const std::string& name, std::uint32_t size, const Bytes& data, std::uint8_t flags = 2) {
    const auto offset = static_cast<std::uint32_t>(8 + data_.size());
    data_.insert(data_.end(), data.begin(), data.end());
    return record(name, size, offset, static_cast<std::uint32_t>(data.size() + 1), flags);
  }
  // A file holding content, packed as LZSS literals.
  PackfileWriter& lzss_file(const std::string& name, const std::string& content) {
    return file(name, static_cast<std::uint32_t>(content.size()), lzss_literals(content));
  }
  // A file record with every field given.
  PackfileWriter& record(const std::string& name, std::uint32_t size, std::uint32_t offset, std::uint32_t packed,
                         std::uint8_t flags) {
    header_.push_back('F');
    name_bytes(name);
    for (const std::uint32_t v : {size, offset, packed}) u32(header_, v);
    header_.push_back(flags);
    return *this;
  }
  PackfileWriter& dir(const std::string& name) {
    header_.push_back('D');
    name_bytes(name);
    header_.push_back(0);
    return *this;
  }
  PackfileWriter& end() {
    header_.push_back('*');
    return *this;
  }
  // The whole file: prologue, data, header, the root's '*' and flags.
  Bytes bytes() const {
    Bytes b = {'H', 'U', 'F', 2};
    u32(b, static_cast<std::uint32_t>(8 + data_.size()));
    b.insert(b.end(), data_.begin(), data_.end());
    b.insert(b.end(), header_.begin(), header_.end());
    b.push_back('*');
    b.push_back(0);
    return b;
  }

 private:
  static void u32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void name_bytes(const std::string& name) {
    for (const char c : name) header_.push_back(static_cast<std::uint8_t>(c));
    header_.push_back(0);
  }
  Bytes data_;
  Bytes header_;
};

// ---- the fixture --------------------------------------------------------------------

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorc-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    work_ = root_ / "w";
    fs::create_directories(work_);
  }
  void TearDown() override {
    // Give back permissions a test took away, then remove everything.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(root_, ec);
  }

  // Runs the binary in the working directory.
  Result run(const std::vector<std::string>& args, const RunOptions& opt = {}) { return run_in(work_, args, opt); }

  // Packs dir into pack and unpacks it into out; both runs must succeed.
  void round_trip(const std::string& dir, const std::string& pack, const std::string& out) {
    const Result p = run({"-i", dir, "-o", pack});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "\n");
    const Result u = run({"-i", pack, "-o", out});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.out, "\n");
  }

  fs::path root_;  // holds work_ and nothing the program is told about
  fs::path work_;  // the working directory of every run
};

}  // namespace vorc::e2e
