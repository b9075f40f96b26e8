// What the interactive tests share: a scratch directory per test, the binary run with a given
// standard input and its channels captured, a reader of packfile headers, a writer of small
// packfiles with locked records, and the order in which a run walks a directory tree.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorc::interactive {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline const std::string kBanner = "\n====================\n=== Vorcastrine ====\n====================\n";
inline std::string error_frame(const std::string& message) { return "\n==== Error ====\n" + message + "\n===============\n"; }

inline constexpr std::uint8_t kLocked = 0x80;
inline constexpr std::uint8_t kSelfDestruct = 0x40;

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

// Paths below root (relative) with "dir" or the file's content.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> snap;
  if (!fs::exists(root)) return snap;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    snap[rel] = e.is_directory() ? std::string("dir") : "file:" + read_file(e.path());
  }
  return snap;
}

// ---- the order of a walk ----------------------------------------------------------------

struct WalkStep {
  std::string name;  // "root" for the top directory
  std::string path;  // relative to the top, "" for it
  bool is_dir = false;
};

// Depth first, in listing order, each directory before what it holds: the order in which a
// packing run asks its questions.
inline void walk_into(const fs::path& top, const std::string& rel, std::vector<WalkStep>& steps) {
  DIR* dir = ::opendir((rel.empty() ? top : top / rel).c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (fs::is_directory(top / path)) {
      steps.push_back({name, path, true});
      walk_into(top, path, steps);
    } else {
      steps.push_back({name, path, false});
    }
  }
}
inline std::vector<WalkStep> walk_order(const fs::path& top) {
  std::vector<WalkStep> steps{{"root", "", true}};
  walk_into(top, "", steps);
  return steps;
}

// ---- running the binary -----------------------------------------------------------------

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

inline Result run_program_in(const fs::path& cwd, const std::vector<std::string>& args, const std::string& input) {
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
    std::vector<std::string> words{VORC_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(VORC_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  // The answers are small; a run that stops reading early gets EPIPE, which is fine.
  ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    const ssize_t w = ::write(in_pipe[1], input.data(), input.size());
    (void)w;
  }
  ::close(in_pipe[1]);

  Result r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
  EXPECT_FALSE(timed_out) << "the run did not end (waiting for input?)";
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

// Standard error with every timing suffix (" => ", digits, " second(s).\n", possibly with
// minutes) replaced by " => T\n", so that a slow machine does not change the text.
inline std::string without_timings(const std::string& err) {
  static const std::string kArrow = " => ";
  static const std::string kEnd = " second(s).\n";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t arrow = err.find(kArrow, pos);
    if (arrow == std::string::npos) break;
    const std::size_t end = err.find(kEnd, arrow);
    if (end == std::string::npos) break;
    out.append(err, pos, arrow - pos);
    out += " => T\n";
    pos = end + kEnd.size();
  }
  out.append(err, pos, std::string::npos);
  return out;
}

inline std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++n;
  return n;
}

// ---- reading a packfile's header --------------------------------------------------------

struct Record {
  char tag = 0;  // 'D' or 'F'; 'R' for the root
  std::string name;
  std::uint32_t size = 0, offset = 0, packed = 0;
  std::uint8_t flags = 0;
  std::optional<std::uint16_t> hash;  // present when the record is locked
  std::vector<Record> children;
};

struct Packfile {
  std::uint32_t header_offset = 0;
  Record root;
  bool ok = false;
  // Files in header order (depth first).
  std::vector<const Record*> files() const {
    std::vector<const Record*> out;
    collect(root, out);
    return out;
  }
  const Record* file(const std::string& name) const {
    for (const Record* r : files()) {
      if (r->name == name) return r;
    }
    return nullptr;
  }

 private:
  static void collect(const Record& dir, std::vector<const Record*>& out) {
    for (const auto& c : dir.children) {
      if (c.tag == 'F') out.push_back(&c);
      else collect(c, out);
    }
  }
};

class HeaderReader {
 public:
  explicit HeaderReader(const Bytes& b) : b_(b) {}
  Packfile read() {
    Packfile p;
    if (b_.size() < 8 || b_[0] != 'H' || b_[1] != 'U' || b_[2] != 'F' || b_[3] != 2) return p;
    pos_ = 4;
    p.header_offset = u32();
    pos_ = p.header_offset;
    p.root.tag = 'R';
    p.root.name = "root";
    if (!list(p.root, 0)) return p;
    stat(p.root);
    p.ok = !bad_;
    return p;
  }

 private:
  std::uint8_t u8() {
    if (pos_ >= b_.size()) {
      bad_ = true;
      return 0;
    }
    return b_[pos_++];
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  std::string name() {
    std::string s;
    for (std::uint8_t c = u8(); c != 0 && !bad_; c = u8()) s.push_back(static_cast<char>(c));
    return s;
  }
  void stat(Record& r) {
    r.flags = u8();
    if (r.flags & kLocked) {
      const std::uint16_t hi = u8();
      r.hash = static_cast<std::uint16_t>((hi << 8) | u8());
    }
  }
  bool list(Record& dir, int depth) {
    while (!bad_ && depth < 64) {
      const std::uint8_t tag = u8();
      if (tag == '*') return true;
      Record r;
      r.tag = static_cast<char>(tag);
      r.name = name();
      if (tag == 'F') {
        r.size = u32();
        r.offset = u32();
        r.packed = u32();
        stat(r);
      } else if (tag == 'D') {
        stat(r);
        if (!list(r, depth + 1)) return false;
      } else {
        bad_ = true;
        return false;
      }
      dir.children.push_back(std::move(r));
    }
    return false;
  }
  const Bytes& b_;
  std::size_t pos_ = 0;
  bool bad_ = false;
};

inline Packfile parse_packfile(const fs::path& path) { return HeaderReader(read_bytes(path)).read(); }

// ---- writing small packfiles ------------------------------------------------------------

// LZSS data of content as literals only: a flag byte 00 before every eight bytes.
inline Bytes lzss_literals(const std::string& content) {
  Bytes b;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i % 8 == 0) b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(content[i]));
  }
  return b;
}

// Records are added in header order; each file's data are appended to the data area.
class PackBuilder {
 public:
  PackBuilder& file(const std::string& name, std::uint32_t size, const Bytes& data, std::uint8_t flags,
                    std::optional<std::uint16_t> hash = std::nullopt) {
    const auto offset = static_cast<std::uint32_t>(8 + data_.size());
    data_.insert(data_.end(), data.begin(), data.end());
    header_.push_back('F');
    name_bytes(name);
    for (const std::uint32_t v : {size, offset, static_cast<std::uint32_t>(data.size() + 1)}) u32(header_, v);
    stat(flags, hash);
    return *this;
  }
  // A file holding content as LZSS literals (code 2 unless flags say otherwise).
  PackBuilder& lzss_file(const std::string& name, const std::string& content, std::uint8_t flags = 2,
                         std::optional<std::uint16_t> hash = std::nullopt) {
    return file(name, static_cast<std::uint32_t>(content.size()), lzss_literals(content), flags, hash);
  }
  PackBuilder& dir(const std::string& name, std::uint8_t flags = 0, std::optional<std::uint16_t> hash = std::nullopt) {
    header_.push_back('D');
    name_bytes(name);
    stat(flags, hash);
    return *this;
  }
  PackBuilder& end() {
    header_.push_back('*');
    return *this;
  }
  PackBuilder& root(std::uint8_t flags, std::optional<std::uint16_t> hash = std::nullopt) {
    root_flags_ = flags;
    root_hash_ = hash;
    return *this;
  }
  Bytes bytes() const {
    Bytes b = {'H', 'U', 'F', 2};
    u32(b, static_cast<std::uint32_t>(8 + data_.size()));
    b.insert(b.end(), data_.begin(), data_.end());
    b.insert(b.end(), header_.begin(), header_.end());
    b.push_back('*');
    b.push_back(root_flags_);
    if (root_flags_ & kLocked) {
      b.push_back(static_cast<std::uint8_t>(root_hash_.value_or(0) >> 8));
      b.push_back(static_cast<std::uint8_t>(root_hash_.value_or(0)));
    }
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
  void stat(std::uint8_t flags, std::optional<std::uint16_t> hash) {
    header_.push_back(flags);
    if (flags & kLocked) {
      header_.push_back(static_cast<std::uint8_t>(hash.value_or(0) >> 8));
      header_.push_back(static_cast<std::uint8_t>(hash.value_or(0)));
    }
  }
  Bytes data_;
  Bytes header_;
  std::uint8_t root_flags_ = 0;
  std::optional<std::uint16_t> root_hash_;
};

// ---- the fixture ------------------------------------------------------------------------

class Interactive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorc-inter-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  Result run(const std::vector<std::string>& args, const std::string& input = "") {
    return run_program_in(work_, args, input);
  }

  fs::path work_;
};

// The password hashes of the texts the tests type ("abc" is 3014).
inline constexpr std::uint16_t kAbcHash = 3014;

}  // namespace vorc::interactive
