#include "fs/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "fs/metadata.h"
#include "fs/owned_fd.h"

namespace vorc {
namespace {

// The links one resolution follows at most, the first one counted: the kernel's limit.
constexpr unsigned kMaxLinks = 40;
// The longest target a link may have on Linux (PATH_MAX less its end).
constexpr std::size_t kMaxTarget = 4095;

// The directories from top down to where the resolution stands. A frame with no descriptor lies
// below a name that is not there (everything below it is lexical); the first is top itself.
class Frames {
 public:
  explicit Frames(const DIRECTORY& top) { frames_.push_back({OwnedFd(), top.fd()}); }

  std::optional<Beneath> walk(std::string_view target, unsigned& links) {
    if (target.empty()) return std::nullopt;  // a dead end: the kernel stops there
    if (target.front() == '/') return Beneath::escapes;
    while (!target.empty()) {
      const std::size_t slash = target.find('/');
      const std::string name(target.substr(0, slash));
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (frames_.size() == 1) return Beneath::escapes;
        frames_.pop_back();
        continue;
      }
      if (const std::optional<Beneath> step = enter(name, links)) return step;
    }
    return std::nullopt;
  }

  // One name below the last frame: gone into, followed, or taken lexically.
  std::optional<Beneath> enter(const std::string& name, unsigned& links) {
    const int at = frames_.back().fd;
    if (at < 0) return lexical();
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // What cannot be looked at cannot be shown to stay below.
      return errno == ENOENT ? lexical() : std::optional<Beneath>(Beneath::escapes);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Beneath::too_many_links;
      const std::optional<std::string> target = read_link_at(at, name, kMaxTarget);
      if (!target) return Beneath::escapes;
      if (target->empty()) return lexical();  // a dead end: the kernel stops there
      return walk(*target, links);
    }
    if (!S_ISDIR(st.st_mode)) return lexical();
    return go_into(name) ? std::nullopt : std::optional<Beneath>(Beneath::escapes);
  }

  // The directory name below the last frame, never through a link.
  bool go_into(const std::string& name) {
    const int fd = ::openat(frames_.back().fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    frames_.push_back({OwnedFd(fd), fd});
    return true;
  }

 private:
  std::optional<Beneath> lexical() {
    frames_.push_back({OwnedFd(), -1});
    return std::nullopt;
  }

  struct Frame {
    OwnedFd owned;
    int fd;  // -1: lexical
  };
  std::vector<Frame> frames_;
};

}  // namespace

Beneath resolve_beneath(const DIRECTORY& top, const std::vector<std::string>& dirs, std::string_view target) {
  Frames frames(top);
  unsigned links = 1;  // the link itself
  // The link's own directories are the ones it was made in: anything else there now cannot be
  // shown to hold it.
  for (const std::string& dir : dirs) {
    if (!frames.go_into(dir)) return Beneath::escapes;
  }
  return frames.walk(target, links).value_or(Beneath::inside);
}

}  // namespace vorc
