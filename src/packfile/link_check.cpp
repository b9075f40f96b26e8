// Links are resolved on a path of directories from the root. A name the tree does not hold
// pushes a frame with no directory (everything below it is lexical); ".." pops a frame; the
// root cannot be popped. The place a link leads to depends only on the link (its target, read
// from its own directory), so each link is resolved once and the result reused by every path
// that passes through it; a link met again while it is being resolved is a loop.
#include "packfile/link_check.h"

#include <optional>
#include <string_view>
#include <unordered_map>

namespace vorc {
namespace {

using Path = std::vector<const HUFF_DIR*>;  // nullptr: a frame below a name the tree does not hold

bool made_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

class LinkResolver {
 public:
  const std::string* target_of(const HUFF_ENTRY& node) const {
    const EntryExtension* e = records_of(node);
    return node.as_file() != nullptr && e != nullptr && e->link_target ? &*e->link_target : nullptr;
  }
  std::string_view name_of(const HUFF_ENTRY& node) const {
    const EntryExtension* e = records_of(node);
    return e != nullptr && e->full_name ? std::string_view(*e->full_name) : std::string_view(node.name);
  }

  // The entry of dir of that name (none when there is none), or that two entries have it.
  struct Found {
    const HUFF_ENTRY* entry = nullptr;
    bool shared = false;
  };
  Found lookup(const HUFF_DIR& dir, std::string_view name) {
    auto [it, added] = index_.try_emplace(&dir);
    if (added) {
      for (const auto& child : dir.children) {
        const std::string_view n = name_of(*child);
        if (!made_name(n)) continue;
        const auto [at, fresh] = it->second.try_emplace(n, Found{child.get(), false});
        if (!fresh) at->second.shared = true;
      }
    }
    const auto found = it->second.find(name);
    return found == it->second.end() ? Found{} : found->second;
  }

  struct Resolved {
    bool done = false;
    bool busy = false;
    std::optional<LinkProblem> problem;
    Path path;           // where the link leads
    unsigned steps = 0;  // links followed, the link itself included
  };

  // Resolves link, which lies in the last directory of parent.
  const Resolved& follow(const HUFF_ENTRY& link, const Path& parent, unsigned depth) {
    Resolved& r = memo_[&link];
    if (r.done) return r;
    if (r.busy) return loop_;  // the link leads through itself
    if (depth > kMaxLinkSteps) {
      cut_ = true;
      return loop_;
    }
    r.busy = true;
    const bool cut_before = cut_;
    cut_ = false;
    Path path = parent;
    unsigned steps = 1;
    const std::optional<LinkProblem> problem = walk(path, *target_of(link), steps, depth);
    r.busy = false;
    if (cut_) {  // cut short by the path that led here: not the link's own result
      scratch_ = {true, false, problem, std::move(path), steps};
      cut_ = true;
      return scratch_;
    }
    cut_ = cut_before;
    r = {true, false, problem, std::move(path), steps};
    return r;
  }

 private:
  std::optional<LinkProblem> walk(Path& path, std::string_view target, unsigned& steps, unsigned depth) {
    if (target.empty()) return LinkProblem::empty;
    if (target.front() == '/') return LinkProblem::absolute;
    while (!target.empty()) {
      const std::size_t slash = target.find('/');
      const std::string_view part = target.substr(0, slash);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (path.size() == 1) return LinkProblem::escapes;
        path.pop_back();
        continue;
      }
      const HUFF_DIR* dir = path.back();
      const Found found = dir == nullptr ? Found{} : lookup(*dir, part);
      if (found.shared) return LinkProblem::shares_name;
      const HUFF_ENTRY* child = found.entry;
      if (child != nullptr && target_of(*child) != nullptr) {
        const Resolved& sub = follow(*child, path, depth + 1);
        if (sub.problem == LinkProblem::empty) {
          path.push_back(nullptr);  // a dead end: the kernel stops there
          continue;
        }
        if (sub.problem == LinkProblem::absolute) return LinkProblem::escapes;
        if (sub.problem) return sub.problem;
        steps += sub.steps;
        if (steps > kMaxLinkSteps) return LinkProblem::too_many_links;
        path = sub.path;
      } else {
        path.push_back(child == nullptr ? nullptr : child->as_dir());
      }
    }
    return std::nullopt;
  }

  std::unordered_map<const HUFF_DIR*, std::unordered_map<std::string_view, Found>> index_;
  std::unordered_map<const HUFF_ENTRY*, Resolved> memo_;
  Resolved loop_{true, false, LinkProblem::too_many_links, {}, kMaxLinkSteps + 1};
  Resolved scratch_;
  bool cut_ = false;
};

void check_dir(const HUFF_DIR& dir, Path& path, LinkResolver& resolver, std::vector<RefusedLink>& refused) {
  path.push_back(&dir);
  for (const auto& child : dir.children) {
    if (const HUFF_DIR* sub = child->as_dir()) {
      check_dir(*sub, path, resolver, refused);
    } else if (resolver.target_of(*child) != nullptr) {
      const std::string_view name = resolver.name_of(*child);
      if (made_name(name) && resolver.lookup(dir, name).shared) {
        refused.push_back({child.get(), LinkProblem::shares_name});
        continue;
      }
      const auto& r = resolver.follow(*child, path, 0);
      if (r.problem) refused.push_back({child.get(), *r.problem});
    }
  }
  path.pop_back();
}

}  // namespace

std::vector<RefusedLink> refused_links(const HUFF_DIR& root) {
  std::vector<RefusedLink> refused;
  LinkResolver resolver;
  Path path;
  check_dir(root, path, resolver, refused);
  return refused;
}

std::string link_problem_text(LinkProblem problem) {
  switch (problem) {
    case LinkProblem::empty:
      return "its target is empty";
    case LinkProblem::absolute:
      return "its target is an absolute path";
    case LinkProblem::escapes:
      return "its target leads out of the packfile's tree";
    case LinkProblem::too_many_links:
      return "its target passes more than 40 links";
    case LinkProblem::shares_name:
      return "it shares a name with another entry";
  }
  return {};
}

}  // namespace vorc
