/*
 * Path handling on text alone, without touching the disk, so ".." drops the name before it even if
 * that name is a symbolic link. resolve_path joins a path to the working directory and passes it
 * to reduce_path, whose result suits the other helpers.
 */
#include "fs/path.h"

namespace vorc {

// One scan edits p in place; state records what followed the last "/", and after a cut i stands
// just past a "/".
std::string reduce_path(std::string p) {
  enum class State { normal, slash, slash_dot, slash_dot_dot };
  State state = State::normal;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '/') {
      switch (state) {
        case State::slash:  // a double slash: the path restarts at this "/"
          p.erase(0, i);
          i = 1;
          break;
        case State::slash_dot:  // drop "./"
          p.erase(i - 1, 2);
          --i;  // right after the previous "/"
          break;
        case State::slash_dot_dot: {  // drop the previous component with "/.."
          // i - 4 skips the "/" that opens "/..": in /a/b/../c, i is 7 and k is 2, leaving /a/c
          // with i at 3.
          const std::size_t k = i >= 4 ? p.rfind('/', i - 4) : std::string::npos;
          if (k != std::string::npos) {
            p.erase(k, i - k);
            i = k + 1;
          } else {
            p.erase(0, i);
            i = 1;
          }
          break;
        }
        case State::normal:
          ++i;
          break;
      }
      state = State::slash;
    } else if (c == '.') {
      state = state == State::slash       ? State::slash_dot
              : state == State::slash_dot ? State::slash_dot_dot
                                          : State::normal;
      ++i;
    } else {
      state = State::normal;
      ++i;
    }
  }
  // The path's end acts like a closing "/" for a pending "/", "/." or "/..".
  switch (state) {
    case State::slash:
      p.pop_back();
      break;
    case State::slash_dot:
      p.resize(p.size() - 2);
      break;
    case State::slash_dot_dot: {
      const std::size_t k = p.size() >= 4 ? p.rfind('/', p.size() - 4) : std::string::npos;
      if (k != std::string::npos) {
        p.resize(k);
      } else {
        p.clear();
      }
      break;
    }
    case State::normal:
      break;
  }
  if (p.empty()) p.push_back('/');
  return p;
}

std::string resolve_path(std::string_view path, std::string_view cwd) {
  std::string joined;
  if (path.empty() || path.front() != '/') {
    joined.assign(cwd);
    joined.push_back('/');
  }
  for (const char c : path) {
    // Runs are squeezed here because reduce_path would restart at a double slash. With cwd "/",
    // the join gives "//x", which that restart turns into "/x".
    if (c == '/' && !joined.empty() && joined.back() == '/') continue;
    joined.push_back(c);
  }
  return reduce_path(std::move(joined));
}

std::string parent_path(std::string_view path) {
  const std::size_t k = path.rfind('/');
  if (k == std::string_view::npos || k == 0) return "/";
  return std::string(path.substr(0, k));
}

std::string base_name(std::string_view path) {
  const std::size_t k = path.rfind('/');
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

bool path_contains(std::string_view path, std::string_view other) {
  if (path == "/") return true;
  if (other.size() < path.size() || other.substr(0, path.size()) != path) return false;
  // The next byte must be "/", so /a does not contain /ab.
  return other.size() == path.size() || other[path.size()] == '/';
}

}  // namespace vorc
