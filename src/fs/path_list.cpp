/*
 * Gathers the whole list in memory first and only then cuts it into paths, so a failed file read
 * or an oversized list gives no partial result.
 */
#include "fs/path_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/owned_fd.h"
#include "support/channels.h"

namespace vorc {
namespace {

constexpr std::size_t kMaxPathList = std::size_t{64} << 20;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> paths;
  std::size_t at = 0;
  while (at < text.size()) {
    // The last line needs no newline: in "a\n\nb" at goes 0, 2, 3, the empty line is skipped, and
    // b ends at size 4.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) paths.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return paths;
}

}  // namespace

std::optional<std::vector<std::string>> read_path_list(const std::string& file) {
  std::string text;
  if (file == "-") {
    for (int c; (c = read_input_byte()) >= 0;) {
      text.push_back(static_cast<char>(c));
      // Checked after the append, so a list of exactly kMaxPathList bytes still passes.
      if (text.size() > kMaxPathList) {
        errno = EFBIG;
        return std::nullopt;
      }
    }
    return lines_of(text);
  }
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal is no read failure: check_interrupt gets its turn, then the read is repeated.
    if (n < 0 && errno == EINTR) {
      check_interrupt();
      continue;
    }
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxPathList) {
      errno = EFBIG;
      return std::nullopt;
    }
  }
  return lines_of(text);
}

}  // namespace vorc
