// Patterns. A pattern is compiled into segments, one per name, with "**" as a segment of its
// own; an unanchored pattern gets a "**" in front. Matching runs the segments as a small
// automaton over the path's names: the set of positions reached after each name, where a "**"
// position both stays (it takes the name) and lets the next one be reached without a name. So a
// match costs names x segments steps, however many "**" there are, and the same states say
// whether anything below a directory can still match. A set keeps the patterns of literal
// names as keys of hash tables (see PatternSet in the header) and only the others as automata.
#include "support/pattern.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "support/channels.h"

namespace vorc {

namespace {

// 16 MiB, or 16777216 bytes. A file of exactly this size is still read; one byte more makes
// add_file fail with EFBIG.
constexpr std::size_t kMaxPatternFile = std::size_t{16} << 20;

// The names of a path, in order; runs of "/" count as one.
template <typename F>
void for_each_name(std::string_view path, F&& f) {
  std::size_t begin = 0;
  // The bound is inclusive because begin ends at path.size() + 1 after the last name. In "a//b/"
  // the calls are for "a" and "b"; the empty stretches fail end > begin, so "" and "/" give no
  // call at all.
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) f(path.substr(begin, end - begin));
    begin = end + 1;
  }
}

// Fixed ASCII ranges, so the answer doesn't depend on the locale; bytes from 0x80 up are in no
// class. An unknown name gives false for each byte, which is why the compiler asks known_class
// first.
bool in_class(std::string_view name, unsigned char c) {
  const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
  const bool alpha = upper || lower, graph = c > 0x20 && c < 0x7F;
  if (name == "alnum") return alpha || digit;
  if (name == "alpha") return alpha;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return digit;
  if (name == "graph") return graph;
  if (name == "lower") return lower;
  if (name == "print") return graph || c == ' ';
  if (name == "punct") return graph && !alpha && !digit;
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

// Must list the same names as in_class. A name added here alone would compile without an error
// into a class that has no members.
bool known_class(std::string_view name) {
  for (const char* known :
       {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space", "upper", "xdigit"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

// The glob of one name: the usual backtracking to the last "*", which is linear but for the
// runs a later "*" gives up.
bool Pattern::segment_matches(const Segment& segment, std::string_view name) {
  // Empty steps mark a literal name: end_segment clears them once it has copied their bytes into
  // literal. add_pattern relies on the same mark.
  if (segment.steps.empty()) return name == segment.literal;
  const auto& steps = segment.steps;
  std::size_t s = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (s < steps.size() && steps[s].kind == Step::run) {
      star = s++;
      star_n = n;
      continue;
    }
    if (s < steps.size()) {
      const Step& step = steps[s];
      const unsigned char c = static_cast<unsigned char>(name[n]);
      const bool ok = step.kind == Step::any || (step.kind == Step::byte && name[n] == step.c) ||
                      (step.kind == Step::set && step.members.test(c));
      if (ok) {
        ++s;
        ++n;
        continue;
      }
    }
    // Without a "*" behind us there is no other way to line up the steps, so the first mismatch
    // decides.
    if (star == std::string_view::npos) return false;
    // The last "*" takes one byte more and the steps after it start over. For "*.o" on "a.ob.o",
    // ".o" fits at 1, but the "b" finds no step left; the retries begin at 2, 3 and 4, and the one
    // at 4 reaches the end.
    s = star + 1;
    n = ++star_n;
  }
  while (s < steps.size() && steps[s].kind == Step::run) ++s;
  // The name is used up, so what is left of the steps may be nothing but "*", which the line above
  // has skipped. Any other step would still need a byte.
  return s == steps.size();
}

void Pattern::close_states(std::vector<bool>& states) const {
  // One pass in ascending order is enough, since states[s + 1] is set before the loop looks at it.
  // The last state, one past the segments, means the whole pattern was taken and has no segment to
  // look at.
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    if (states[s] && segments_[s].any_names) states[s + 1] = true;
  }
}

std::vector<bool> Pattern::states_after(std::string_view path) const {
  std::vector<bool> states(segments_.size() + 1, false);
  states[0] = true;
  close_states(states);
  std::vector<bool> next(states.size());
  for_each_name(path, [&](std::string_view name) {
    // After the swap below, next holds the states from before the last name, so it has to be
    // cleared for each name or old positions would come back.
    std::fill(next.begin(), next.end(), false);
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      if (!states[s]) continue;
      if (segments_[s].any_names) {
        next[s] = true;
      } else if (segment_matches(segments_[s], name)) {
        next[s + 1] = true;
      }
    }
    close_states(next);
    states.swap(next);
  });
  return states;
}

bool Pattern::matches(std::string_view path, bool is_directory) const {
  if (directories_only_ && !is_directory) return false;
  const std::size_t end = path.find_last_not_of('/');
  // No byte but "/" was found, which also covers an empty path. Not even "**" matches it.
  if (end == std::string_view::npos) return false;  // the root
  // The usual pattern, one name at any depth ("*.o", "build/"), looks at the last name only.
  if (segments_.size() == 2 && segments_[0].any_names && !segments_[1].any_names) {
    // Searching back from end skips slashes at the end of the path: for "src/main.o/" end is at
    // the last "o", slash is 3, and the name tried is "main.o".
    const std::size_t slash = path.rfind('/', end);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    return segment_matches(segments_[1], path.substr(begin, end + 1 - begin));
  }
  return states_after(path).back();
}

// The end state is left out on purpose: a match below needs a segment that can still take a name.
// For "/a/b", directory "a" leaves state 1 and gives true, while "a/b" leaves just the end state 2
// and gives false.
bool Pattern::may_match_below(std::string_view directory) const {
  const std::vector<bool> states = states_after(directory);
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    if (states[s]) return true;
  }
  return false;
}

// One pass over the text adds steps to segment, and end_segment moves it into segments at each "/"
// and at the end. Anchoring and a closing "**" are settled afterwards, when the number of names is
// known. The result holds either a pattern or the reason for refusing it.
CompiledPattern compile_pattern(std::string_view text) {
  const auto refused = [](std::string reason) { return CompiledPattern{std::nullopt, std::move(reason)}; };
  if (text.empty()) return refused("the pattern is empty");
  if (text.find('\0') != std::string_view::npos) return refused("a NUL byte");
  // Concerns the first byte of the pattern alone; "[!a]" still negates its set.
  if (text[0] == '!') return refused("\"!\" does not negate here; \"\\!\" begins a name with \"!\"");

  Pattern pattern;
  pattern.text_ = std::string(text);
  std::vector<Pattern::Segment> segments;
  Pattern::Segment segment;
  std::string raw;        // the segment's text as written, to tell "**" from "\*\*"
  bool all_bytes = true;  // the segment has no "*", "?" or "[...]"

  // Returns the reason for refusing the segment, or an empty string. Each way out that goes on
  // leaves segment, raw and all_bytes ready for the next name.
  const auto end_segment = [&]() -> std::string {
    // A "/" in front, a second one in a row or one at the end closes nothing, so "a//b" has the
    // same segments as "a/b".
    if (raw.empty()) return {};
    // Compares the text as written, so just these two bytes take names at any depth. "***" isn't
    // equal to it and stays a glob of one name with a single run step.
    if (raw == "**") {
      segment = Pattern::Segment{};
      segment.any_names = true;
      // "a/**/**/b" is "a/**/b".
      if (segments.empty() || !segments.back().any_names) segments.push_back(segment);
    } else {
      if (all_bytes) {
        // The steps already hold the bytes without their escapes, so "\*.o" becomes the literal
        // "*.o". Literal names are what a set can look up by hash instead of running an automaton.
        for (const auto& step : segment.steps) segment.literal.push_back(step.c);
        segment.steps = {};
        if (segment.literal == "." || segment.literal == "..") return "a name \"" + segment.literal + "\"";
      }
      segment.steps.shrink_to_fit();
      segments.push_back(std::move(segment));
    }
    // segment may have been moved from above, so it is set anew rather than relied on to be empty.
    segment = Pattern::Segment{};
    raw.clear();
    all_bytes = true;
    return {};
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/') {
      if (std::string error = end_segment(); !error.empty()) return refused(error);
      continue;
    }
    if (c == '\\') {
      if (i + 1 == text.size()) return refused("a \"\\\" at the end");
      const char escaped = text[++i];
      if (escaped == '/') return refused("a \"/\" inside a name");
      // The backslash is kept in raw but not in the step: raw tells the forms apart, the step
      // matches the byte.
      raw.push_back('\\');
      raw.push_back(escaped);
      segment.steps.push_back({Pattern::Step::byte, escaped, {}});
      continue;
    }
    raw.push_back(c);
    if (c == '*') {
      all_bytes = false;
      // Several "*" in a row are one.
      if (segment.steps.empty() || segment.steps.back().kind != Pattern::Step::run) {
        segment.steps.push_back({Pattern::Step::run, 0, {}});
      }
    } else if (c == '?') {
      all_bytes = false;
      segment.steps.push_back({Pattern::Step::any, 0, {}});
    } else if (c == '[') {
      all_bytes = false;
      Pattern::Step set{Pattern::Step::set, 0, {}};
      std::size_t j = i + 1;
      bool negated = false;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        negated = true;
        ++j;
      }
      // While first is true a "]" is a member, not the end, so "[]a]" and "[!]a]" both list "]"
      // and "a".
      bool first = true, closed = false;
      while (j < text.size()) {
        char from = text[j];
        if (from == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (from == '/') return refused("a \"/\" inside \"[...]\"");
        // A "[" without ":" after it falls through and is an ordinary member.
        if (from == '[' && j + 1 < text.size() && text[j + 1] == ':') {
          const std::size_t end = text.find(":]", j + 2);
          if (end == std::string_view::npos) return refused("a \"[:\" is not closed");
          const std::string_view name = text.substr(j + 2, end - (j + 2));
          if (!known_class(name)) return refused("no class \"[:" + std::string(name) + ":]\"");
          for (int b = 0; b < 256; ++b) {
            if (in_class(name, static_cast<unsigned char>(b))) set.members.set(static_cast<std::size_t>(b));
          }
          // Going on from here keeps a class from being the start of a range: in "[[:digit:]-z]"
          // the "-" is then read as a member of its own, and so is "z".
          j = end + 2;
          continue;
        }
        if (from == '\\') {
          if (j + 1 == text.size()) return refused("a \"\\\" at the end");
          from = text[++j];
          if (from == '/') return refused("a \"/\" inside \"[...]\"");
        }
        ++j;
        char to = from;
        // A "-" makes a range unless "]" follows it, so "[a-]" lists "a" and "-". Here j is
        // already past the first byte of the range, escaped or not.
        if (j + 1 < text.size() && text[j] == '-' && text[j + 1] != ']') {
          to = text[j + 1];
          j += 2;
          if (to == '\\') {
            if (j == text.size()) return refused("a \"\\\" at the end");
            to = text[j++];
          }
          if (to == '/') return refused("a \"/\" inside \"[...]\"");
          // Compared as unsigned bytes, so that those from 0x80 up sort after ASCII whether char
          // is signed or not. Equal ends are fine: "[a-a]" is "[a]".
          if (static_cast<unsigned char>(to) < static_cast<unsigned char>(from)) {
            return refused("the range \"" + std::string(1, from) + "-" + std::string(1, to) + "\" runs backwards");
          }
        }
        // Both ends are included, and a single member runs the loop once because to equals from.
        // The counter is wider than a byte, so a range up to 0xFF ends instead of wrapping to 0.
        for (unsigned b = static_cast<unsigned char>(from); b <= static_cast<unsigned char>(to); ++b)
          set.members.set(b);
      }
      if (!closed) return refused("a \"[\" is not closed");
      // Flipped after the closing "]", when the members are complete; flipping earlier would put
      // later members back in.
      if (negated) set.members.flip();
      raw.append(text.substr(i + 1, j - i));
      // Leaves i on the "]"; the loop's own increment steps past it.
      i = j;
      segment.steps.push_back(std::move(set));
    } else {
      segment.steps.push_back({Pattern::Step::byte, c, {}});
    }
  }
  // The last name has no "/" to close it. After "build/" raw is empty and this adds nothing.
  if (std::string error = end_segment(); !error.empty()) return refused(error);
  if (segments.empty()) return refused("no name in the pattern");

  // A "/" in front or between two names anchors; one at the end only asks for a directory (an
  // escaped "/" is refused above, so a last "/" is always one of these).
  const bool anchored = text[0] == '/' || segments.size() > 1;
  // Kept apart from anchoring: "build/" has one name and no "/" in front, so it matches a
  // directory at any depth, while "/build/" matches just the one at the top.
  pattern.directories_only_ = text.back() == '/';
  if (!anchored && !segments.front().any_names) {
    Pattern::Segment any;
    any.any_names = true;
    segments.insert(segments.begin(), std::move(any));
  }
  // A "**" at the end takes what is below, not the directory itself: "a/**" is "a/*/**".
  if (segments.back().any_names && segments.size() > 1) {
    Pattern::Segment one;
    one.steps.push_back({Pattern::Step::run, 0, {}});
    segments.insert(segments.end() - 1, std::move(one));
  }
  pattern.segments_ = std::move(segments);
  return CompiledPattern{std::move(pattern), {}};
}

namespace {

// Calls f(number, text) for each pattern line of contents; stops when f returns false.
template <typename F>
bool for_each_pattern_line(std::string_view contents, F&& f) {
  // Comments and blank lines are counted too, so the number in an error message is the line's
  // place in the file.
  std::size_t number = 0;
  std::size_t begin = 0;
  while (begin < contents.size()) {
    std::size_t end = contents.find('\n', begin);
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = contents.substr(begin, end - begin);
    begin = end + 1;
    ++number;
    // Looks at the first byte alone: a "#" after a blank is part of a pattern, and "\#" begins a
    // name with "#".
    if (!line.empty() && line[0] == '#') continue;
    // Drop the blanks at the end, but not one that a "\" escapes: an odd run of "\" before it.
    std::size_t keep = line.size();
    // Taking "\r" as a blank lets files with CRLF line ends work. After "a\" a blank stays, as one
    // backslash escapes it; after "a\\" it goes, as the two escape each other.
    while (keep > 0 && (line[keep - 1] == ' ' || line[keep - 1] == '\t' || line[keep - 1] == '\r')) {
      std::size_t backslashes = 0;
      while (backslashes < keep - 1 && line[keep - 2 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 1) break;
      --keep;
    }
    line = line.substr(0, keep);
    if (line.empty()) continue;
    if (!f(number, line)) return false;
  }
  return true;
}

// A program: a pattern of a set as bytes. The number of its segments, then each segment as a
// tag ('A' for "**", 'L' for a literal name, 'G' for a glob), the length of its body and the
// body: the name, or the glob's steps ('b' and the byte, '?', '*', or 's' and the index of its
// set in 4 bytes). Numbers are written 7 bits a byte, the last byte's top bit clear.
void put_number(std::string& out, std::size_t v) {
  // The low bits go first: 300 becomes 0xAC (its low 7 bits, 0x2C, with the top bit set) and then
  // 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Has no check against the end of in, so it may be used only where put_number wrote a number. It
// leaves at on the byte after it.
std::size_t get_number(std::string_view in, std::size_t& at) {
  std::size_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(in[at++]);
    v |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// body points into the program's bytes, so a segment must not be kept while more patterns are
// added.
struct ProgramSegment {
  char tag;
  std::string_view body;
};

ProgramSegment next_segment(std::string_view program, std::size_t& at) {
  const char tag = program[at++];
  const std::size_t size = get_number(program, at);
  const ProgramSegment segment{tag, program.substr(at, size)};
  at += size;
  return segment;
}

// A glob's steps on one name, as Pattern::segment_matches does with its steps.
bool glob_matches(std::string_view steps, const std::vector<std::bitset<256>>& sets, std::string_view name) {
  // at is the position of the 's'; the index follows with its highest byte first, so bytes 0 0 1 2
  // mean set 258. The order must agree with the one add_pattern writes.
  const auto set_at = [&](std::size_t at) {
    std::uint32_t index = 0;
    for (std::size_t i = 0; i < 4; ++i) index = index << 8 | static_cast<unsigned char>(steps[at + 1 + i]);
    return index;
  };
  std::size_t s = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;  // star: the step after the last "*"
  while (n < name.size()) {
    if (s < steps.size() && steps[s] == '*') {
      star = ++s;
      star_n = n;
      continue;
    }
    if (s < steps.size()) {
      const char kind = steps[s];
      const auto c = static_cast<unsigned char>(name[n]);
      const bool ok =
          kind == '?' || (kind == 'b' && steps[s + 1] == name[n]) || (kind == 's' && sets[set_at(s)].test(c));
      if (ok) {
        // Steps by the full width of each kind, so s stays at the start of a step and a byte
        // inside one, such as the "*" in 'b' '*', isn't taken for a step.
        s += kind == 'b' ? 2 : kind == 's' ? 5 : 1;
        ++n;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // star is already the step after the "*", unlike in Pattern::segment_matches, so nothing is
    // added here.
    s = star;
    n = ++star_n;
  }
  while (s < steps.size() && steps[s] == '*') ++s;
  return s == steps.size();
}

bool segment_takes(const ProgramSegment& segment, const std::vector<std::bitset<256>>& sets, std::string_view name) {
  // Callers handle tag 'A' themselves, because it takes a name without moving on; here it would be
  // run as a glob with an empty body.
  return segment.tag == 'L' ? name == segment.body : glob_matches(segment.body, sets, name);
}

// The states after the names of path, as Pattern::states_after.
std::vector<bool> program_states(const std::vector<ProgramSegment>& segments, const std::vector<std::bitset<256>>& sets,
                                 std::string_view path) {
  const auto close = [&](std::vector<bool>& states) {
    for (std::size_t s = 0; s < segments.size(); ++s) {
      if (states[s] && segments[s].tag == 'A') states[s + 1] = true;
    }
  };
  std::vector<bool> states(segments.size() + 1, false);
  states[0] = true;
  close(states);
  std::vector<bool> next(states.size());
  for_each_name(path, [&](std::string_view name) {
    std::fill(next.begin(), next.end(), false);
    for (std::size_t s = 0; s < segments.size(); ++s) {
      if (!states[s]) continue;
      if (segments[s].tag == 'A') {
        next[s] = true;
      } else if (segment_takes(segments[s], sets, name)) {
        next[s + 1] = true;
      }
    }
    close(next);
    states.swap(next);
  });
  return states;
}

std::vector<ProgramSegment> program_segments(std::string_view program) {
  std::size_t at = 0;
  const std::size_t count = get_number(program, at);
  std::vector<ProgramSegment> segments;
  segments.reserve(count);
  for (std::size_t i = 0; i < count; ++i) segments.push_back(next_segment(program, at));
  return segments;
}

// The names of a path joined by single "/": path itself when it is so already, else in scratch.
std::string_view joined_names(std::string_view path, std::string& scratch) {
  // The result points into path or into scratch, so both must outlive it. "/a//b/" gives "a/b",
  // and "/" gives an empty string, which callers read as the root.
  if (path.empty() || (path.front() != '/' && path.back() != '/' && path.find("//") == std::string_view::npos)) {
    return path;
  }
  scratch.clear();
  for_each_name(path, [&](std::string_view name) {
    if (!scratch.empty()) scratch.push_back('/');
    scratch.append(name);
  });
  return scratch;
}

}  // namespace

std::vector<PatternLine> pattern_lines(std::string_view contents) {
  std::vector<PatternLine> lines;
  for_each_pattern_line(contents, [&](std::size_t number, std::string_view text) {
    lines.push_back({number, std::string(text)});
    return true;
  });
  return lines;
}

std::string_view PatternSet::text(std::size_t i) const {
  std::uint64_t begin = 0;
  if (i > 0) {
    const Item& before = items_[i - 1];
    // bytes_ holds each item's text, followed by its key where the text didn't contain it. For
    // "/a//b" the text is bytes 0 to 4 and the key "a/b" bytes 5 to 7, so the next text begins at
    // 8; for "/a/b" the key lies inside the text, and the next one begins at text_end.
    begin = before.key_begin >= before.text_end ? before.key_begin + before.key_size : before.text_end;
  }
  return std::string_view(bytes_).substr(static_cast<std::size_t>(begin),
                                         static_cast<std::size_t>(items_[i].text_end - begin));
}

// slot.item is the index plus one, 0 being a free slot. The size comes from the slot, not from the
// item: in prefixes_ the slot for "a/b" can point at the item "a/b/c" and use the first 3 bytes of
// its key.
std::string_view PatternSet::key_of(const Slot& slot) const {
  return std::string_view(bytes_).substr(static_cast<std::size_t>(items_[slot.item - 1].key_begin), slot.size);
}

const PatternSet::Slot* PatternSet::find(const KeyTable& table, std::string_view key) const {
  if (table.slots.empty()) return nullptr;
  // The sizes are 16 and its doublings, so the mask works as a remainder. insert keeps at least
  // half the slots free, which is what ends the probing when a key is missing.
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(key)&mask;; at = (at + 1) & mask) {
    const Slot& slot = table.slots[at];
    if (slot.item == 0) return nullptr;
    if (slot.size == key.size() && key_of(slot) == key) return &slot;
  }
}

PatternSet::Slot& PatternSet::insert(KeyTable& table, std::string_view key, std::uint32_t item, std::uint32_t size) {
  // At most half full, so that a miss ends soon.
  if ((table.used + 1) * 2 > table.slots.size()) {
    std::vector<Slot> old = std::move(table.slots);
    // The ninth key is the first to outgrow 16 slots, as 9 * 2 > 16. Slots hold no hash, so each
    // key is read from bytes_ and hashed again; used stays as it is.
    table.slots.assign(std::max<std::size_t>(16, old.size() * 2), Slot{});
    const std::size_t mask = table.slots.size() - 1;
    for (const Slot& slot : old) {
      if (slot.item == 0) continue;
      std::size_t at = std::hash<std::string_view>{}(key_of(slot)) & mask;
      while (table.slots[at].item != 0) at = (at + 1) & mask;
      table.slots[at] = slot;
    }
  }
  const std::size_t mask = table.slots.size() - 1;
  std::size_t at = std::hash<std::string_view>{}(key)&mask;
  for (;; at = (at + 1) & mask) {
    Slot& slot = table.slots[at];
    if (slot.item == 0) break;
    // An existing slot is returned unchanged, still naming its older item. add_pattern sees that
    // by comparing head.item with its own.
    if (slot.size == key.size() && key_of(slot) == key) return slot;
  }
  ++table.used;
  table.slots[at] = Slot{item + 1, size};
  return table.slots[at];
}

void PatternSet::add_pattern(Pattern pattern) {
  const auto index = static_cast<std::uint32_t>(items_.size());
  Item item;
  const std::size_t text_begin = bytes_.size();
  bytes_.append(pattern.text_);
  item.text_end = bytes_.size();
  item.directories_only = pattern.directories_only_;
  const auto& segments = pattern.segments_;
  const auto literal = [](const Pattern::Segment& s) { return !s.any_names && s.steps.empty(); };
  std::size_t lead = 0;
  while (lead < segments.size() && literal(segments[lead])) ++lead;
  std::string key;
  if (segments.size() == 2 && segments[0].any_names && literal(segments[1])) {
    item.kind = Kind::name;
    key = segments[1].literal;
  } else {
    item.kind = lead == segments.size() ? Kind::path : lead > 0 ? Kind::led : Kind::other;
    for (std::size_t i = 0; i < lead; ++i) {
      if (i > 0) key.push_back('/');
      key.append(segments[i].literal);
    }
  }
  // The text holds its key as it is unless escapes or runs of "/" changed it: the text less a
  // "/" or "**/" in front and the "/" at its end.
  std::string_view held = pattern.text_;
  if (held.starts_with("**/")) held.remove_prefix(3);
  if (held.starts_with('/')) held.remove_prefix(1);
  while (held.ends_with('/')) held.remove_suffix(1);
  if (item.kind == Kind::led) held = held.substr(0, key.size());
  if (held == key) {
    item.key_begin = text_begin + static_cast<std::size_t>(held.data() - pattern.text_.data());
  } else {
    item.key_begin = bytes_.size();
    bytes_.append(key);
  }
  item.key_size = static_cast<std::uint32_t>(key.size());
  if (item.kind == Kind::led || item.kind == Kind::other) {
    item.general = static_cast<std::uint32_t>(program_begins_.size());
    program_begins_.push_back(programs_.size());
    put_number(programs_, segments.size());
    std::string body;
    for (const Pattern::Segment& segment : segments) {
      body.clear();
      char tag = 'G';
      if (segment.any_names) {
        tag = 'A';
      } else if (segment.steps.empty()) {
        tag = 'L';
        body = segment.literal;
      } else {
        for (const Pattern::Step& step : segment.steps) {
          if (step.kind == Pattern::Step::byte) {
            body.push_back('b');
            body.push_back(step.c);
          } else if (step.kind == Pattern::Step::any) {
            body.push_back('?');
          } else if (step.kind == Pattern::Step::run) {
            body.push_back('*');
          } else {
            // Equal sets are stored once, so a thousand patterns with "[0-9]" share one bitset and
            // differ just in the 4-byte index.
            const auto [it, added] = set_index_.try_emplace(step.members, static_cast<std::uint32_t>(sets_.size()));
            if (added) sets_.push_back(step.members);
            body.push_back('s');
            for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(it->second >> shift));
          }
        }
      }
      programs_.push_back(tag);
      put_number(programs_, body.size());
      programs_.append(body);
    }
  }
  // Has to come before the inserts below: key_of finds a slot's key through items_, and a table
  // that grows, or a second prefix of this same key, may already look this item up.
  items_.push_back(item);
  if (item.kind == Kind::other) {
    others_.push_back(index);
    return;
  }
  KeyTable& table = item.kind == Kind::name ? names_ : item.kind == Kind::path ? paths_ : leads_;
  Slot& head = insert(table, key, index, item.key_size);
  // The key was there already, so the new item goes to the head of its chain. After "build" (item
  // 0), "build/" (item 1) gets next = 1 and the slot then holds 2; both numbers are the index plus
  // one, and 0 ends the chain.
  if (head.item != index + 1) {
    items_.back().next = head.item;
    head.item = index + 1;
  }
  // A name at any depth needs no prefixes: may_match_below answers true as soon as names_ has a
  // key.
  if (item.kind == Kind::name) return;
  // A directory on the way: each proper prefix of a path; a lead's too, and the lead itself.
  for (std::size_t at = key.find('/'); at != std::string_view::npos; at = key.find('/', at + 1)) {
    // For "a/b/c" this enters "a" and "a/b", so may_match_below can answer for those directories
    // with one lookup.
    insert(prefixes_, key.substr(0, at), index, static_cast<std::uint32_t>(at));
  }
  if (item.kind == Kind::led) insert(prefixes_, key, index, item.key_size);
}

std::string_view PatternSet::program(std::uint32_t general) const {
  const std::size_t begin = static_cast<std::size_t>(program_begins_[general]);
  const std::size_t end =
      general + 1 < program_begins_.size() ? static_cast<std::size_t>(program_begins_[general + 1]) : programs_.size();
  return std::string_view(programs_).substr(begin, end - begin);
}

bool PatternSet::program_matches(const Item& item, std::string_view path, bool is_directory) const {
  if (item.directories_only && !is_directory) return false;
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return false;  // the root
  const std::string_view code = program(item.general);
  // The usual pattern, one name at any depth ("*.o"), looks at the last name only.
  std::size_t at = 0;
  // Reads straight from the bytes, without building the vectors that program_states needs. at is
  // then on the first segment's tag.
  if (get_number(code, at) == 2 && code[at] == 'A') {
    next_segment(code, at);
    const ProgramSegment last = next_segment(code, at);
    if (last.tag != 'A') {
      const std::size_t slash = path.rfind('/', end);
      const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
      return segment_takes(last, sets_, path.substr(begin, end + 1 - begin));
    }
  }
  return program_states(program_segments(code), sets_, path).back();
}

bool PatternSet::program_may_match_below(const Item& item, std::string_view directory) const {
  const std::vector<ProgramSegment> segments = program_segments(program(item.general));
  const std::vector<bool> states = program_states(segments, sets_, directory);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    if (states[s]) return true;
  }
  return false;
}

template <typename F>
bool PatternSet::visit_matches(std::string_view path, bool is_directory, const std::vector<bool>* skip,
                               F&& found) const {
  // key may point into scratch, so scratch has to live until the last lookup.
  std::string scratch;
  const std::string_view key = joined_names(path, scratch);
  if (key.empty()) return false;  // the root
  // Walks the items sharing one key, newest first, and stops when take returns true. An item is in
  // just one of names_, paths_, leads_ and others_, so found gets it at most once per path.
  const auto chain = [&](const KeyTable& table, std::string_view k, auto&& take) {
    const Slot* slot = find(table, k);
    for (std::uint32_t i = slot != nullptr ? slot->item : 0; i != 0; i = items_[i - 1].next) {
      if (take(i - 1)) return true;
    }
    return false;
  };
  const auto literal = [&](std::uint32_t i) {
    return (!items_[i].directories_only || is_directory) && found(static_cast<std::size_t>(i));
  };
  const auto general = [&](std::uint32_t i) {
    // skip spares running a program. Literal items are looked up by key anyway and ignore it, so
    // the caller can be handed one it asked to skip.
    if (skip != nullptr && (*skip)[i]) return false;
    return program_matches(items_[i], path, is_directory) && found(static_cast<std::size_t>(i));
  };
  const std::size_t slash = key.rfind('/');
  if (chain(names_, slash == std::string_view::npos ? key : key.substr(slash + 1), literal)) return true;
  if (chain(paths_, key, literal)) return true;
  if (!leads_.slots.empty()) {
    // Tries each run of leading names: for "a/b/c" the keys are "a", "a/b" and "a/b/c". A hit on
    // the lead just picks the candidates; their programs then decide on the whole path.
    for (std::size_t at = key.find('/');; at = key.find('/', at + 1)) {
      if (chain(leads_, key.substr(0, at), general)) return true;
      if (at == std::string_view::npos) break;
    }
  }
  for (const std::uint32_t i : others_) {
    if (general(i)) return true;
  }
  return false;
}

std::string PatternSet::add(std::string_view text) {
  CompiledPattern compiled = compile_pattern(text);
  if (!compiled.pattern) {
    if (text.empty()) return "Bad pattern: an empty one";
    return "Bad pattern: " + shown_on_err(text) + " (" + compiled.error + ")";
  }
  add_pattern(std::move(*compiled.pattern));
  return {};
}

std::string PatternSet::add_file(const std::string& path) {
  const auto cannot = [&](int err) {
    return "Can't read patterns: " + shown_on_err(path) + " (" + std::strerror(err) + ")";
  };
  // O_NOCTTY keeps a terminal given as the path from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return cannot(errno);
  std::string contents;
  struct stat st {};
  // The size is a hint for reserving memory. A pipe, or a file that grows meanwhile, is still read
  // to its end, and the limit is checked on the bytes read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    contents.reserve(static_cast<std::size_t>(std::min<off_t>(st.st_size, kMaxPatternFile + 1)));
  }
  char buffer[1 << 14];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      check_interrupt();
      continue;
    }
    // Saved at once, because the close below may change errno.
    if (n < 0) err = errno;
    if (n <= 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    if (contents.size() > kMaxPatternFile) {
      err = EFBIG;
      break;
    }
    // With full reads of 16 KiB this holds once in 64 reads, about once per MiB.
    if (contents.size() % (std::size_t{1} << 20) < sizeof buffer) check_interrupt();
  }
  ::close(fd);
  if (err != 0) return cannot(err);

  // Every line is checked before any is added, so that a bad one leaves the set as it was.
  std::string problem;
  std::size_t seen = 0;
  for_each_pattern_line(contents, [&](std::size_t number, std::string_view text) {
    if (++seen % 4096 == 0) check_interrupt();
    // Compiled here just for the check and dropped again, so a large file doesn't hold all its
    // compiled patterns in memory at once.
    const CompiledPattern compiled = compile_pattern(text);
    if (compiled.pattern) return true;
    problem = "Bad pattern in " + shown_on_err(path) + ", line " + std::to_string(number) + ": " + shown_on_err(text) +
              " (" + compiled.error + ")";
    return false;
  });
  if (!problem.empty()) return problem;
  items_.reserve(items_.size() + seen);
  bytes_.reserve(bytes_.size() + contents.size());
  for_each_pattern_line(contents, [&](std::size_t, std::string_view text) {
    if (++seen % 4096 == 0) check_interrupt();
    // The first pass compiled this same text with success, so pattern is known to hold a value.
    // Adding a line that hadn't been checked would break that.
    add_pattern(std::move(*compile_pattern(text).pattern));
    return true;
  });
  return {};
}

bool PatternSet::matches(std::string_view path, bool is_directory) const {
  return visit_matches(path, is_directory, nullptr, [](std::size_t) { return true; });
}

void PatternSet::matching(std::string_view path, bool is_directory, std::vector<std::size_t>& found,
                          const std::vector<bool>* skip) const {
  visit_matches(path, is_directory, skip, [&](std::size_t i) {
    // Appends without clearing, in the order of the tables rather than that in which the patterns
    // were added. Returning false keeps the visit going to the last match.
    found.push_back(i);
    return false;
  });
}

bool PatternSet::may_match_below(std::string_view directory) const {
  if (empty()) return false;
  // A name at any depth may be below any directory; every pattern may be below the root.
  if (!names_.slots.empty()) return true;
  std::string scratch;
  const std::string_view key = joined_names(directory, scratch);
  if (key.empty()) return true;
  if (find(prefixes_, key) != nullptr) return true;
  // A lead that directory lies below: the pattern itself says.
  if (!leads_.slots.empty()) {
    for (std::size_t at = key.find('/');; at = key.find('/', at + 1)) {
      const Slot* slot = find(leads_, key.substr(0, at));
      for (std::uint32_t i = slot != nullptr ? slot->item : 0; i != 0; i = items_[i - 1].next) {
        if (program_may_match_below(items_[i - 1], directory)) return true;
      }
      if (at == std::string_view::npos) break;
    }
  }
  for (const std::uint32_t i : others_) {
    if (program_may_match_below(items_[i], directory)) return true;
  }
  return false;
}

// The sizes are read from the member selections_, since the parameter has been moved from by then;
// selections_ must therefore be initialised before matched_ and unmatched_count_.
EntryChooser::EntryChooser(PatternSet exclusions, PatternSet selections)
    : exclusions_(std::move(exclusions)),
      selections_(std::move(selections)),
      matched_(selections_.size(), false),
      unmatched_count_(selections_.size()) {}

Choice EntryChooser::choose(std::string_view path, bool is_directory, bool inside_taken) {
  // Exclusions win even inside a taken directory, and an excluded entry doesn't count as a match
  // for any selection.
  if (exclusions_.matches(path, is_directory)) return Choice::left_out;
  if (selections_.empty()) return Choice::taken;
  // Below a taken directory the entry is taken anyway; the selections are only noted, and only
  // those that have not matched yet are tried.
  if (inside_taken && unmatched_count_ == 0) return Choice::taken;
  found_.clear();
  // Outside a taken directory the matches decide, so selections that matched before must be tried
  // again: after "a.o", "*.o" still has to take "b.o". Inside one, matched_ can be skipped.
  selections_.matching(path, is_directory, found_, inside_taken ? &matched_ : nullptr);
  for (const std::size_t i : found_) {
    // A selection can be found again, and counting it twice would bring unmatched_count_ to 0 too
    // early and end the noting of the rest.
    if (!matched_[i]) {
      matched_[i] = true;
      --unmatched_count_;
    }
  }
  if (inside_taken || !found_.empty()) return Choice::taken;
  if (is_directory && selections_.may_match_below(path)) return Choice::on_the_way;
  return Choice::passed_over;
}

// Gives the texts as they were written, in the order added. It means something once the entries
// have been through choose; before that, each selection is in the list.
std::vector<std::string> EntryChooser::unmatched_selections() const {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < selections_.size(); ++i) {
    if (!matched_[i]) texts.emplace_back(selections_.text(i));
  }
  return texts;
}

}  // namespace vorc
