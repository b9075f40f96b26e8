// Patterns that choose entries of a tree by their path, for leaving entries out (packing and
// reading) and for selecting them (reading). One language for both: "*", "?" and "[...]" within
// a name, "**" across names, "\" escapes; a leading or inner "/" anchors a pattern at the root,
// a pattern without one matches a name at any depth, a trailing "/" matches directories only.
// Bytes are compared as bytes, case-sensitive, without a locale.
//
// A path here is relative to the tree's root: its names joined by single "/", without a leading
// or trailing "/" ("src/lib/a.o"). The root itself is the empty path, which no pattern matches.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorc {

struct CompiledPattern;

// A compiled pattern. Matching is const and keeps no state, so one pattern may be matched on
// several threads at once.
class Pattern {
 public:
  const std::string& text() const { return text_; }
  bool directories_only() const { return directories_only_; }

  // Whether the entry at path (a directory when is_directory) matches.
  bool matches(std::string_view path, bool is_directory) const;

  // Whether an entry strictly below the directory at directory ("" for the root) may match:
  // false only when none can, whatever the names below are, so a walk may skip the subtree.
  bool may_match_below(std::string_view directory) const;

 private:
  friend CompiledPattern compile_pattern(std::string_view text);
  friend class PatternSet;

  // One step of a name's glob: a byte, any byte ("?"), any run of bytes ("*"), or a set.
  struct Step {
    enum Kind { byte, any, run, set } kind;
    char c = 0;
    std::bitset<256> members;  // for set
  };
  // The glob of one name, or "**": any number of names (none included).
  struct Segment {
    bool any_names = false;
    std::string literal;      // the name itself when the glob is all bytes
    std::vector<Step> steps;  // otherwise
  };
  static bool segment_matches(const Segment& segment, std::string_view name);
  // The states after the names of path (every position of segments_ that can be reached),
  // starting from the root's.
  std::vector<bool> states_after(std::string_view path) const;
  void close_states(std::vector<bool>& states) const;

  std::string text_;
  std::vector<Segment> segments_;
  bool directories_only_ = false;
};

// A pattern, or why its text is not one (a short reason: "a \"[\" is not closed").
struct CompiledPattern {
  std::optional<Pattern> pattern;
  std::string error;
};

// Compiles text. Refused, with the reason: an empty text or one of "/" only, a "[" without its
// "]", a range that runs backwards, an unknown "[:class:]", a "/" inside "[...]" or escaped, a
// "\" at the end, a name "." or "..", a NUL byte, and a leading "!" (negation is not part of
// the language; "\!" is a name beginning with "!").
CompiledPattern compile_pattern(std::string_view text);

// The patterns of a pattern file: one per line; blank lines and lines whose first byte is "#"
// are ignored, and blanks (space, tab, carriage return) at the end of a line are dropped unless
// the last one is escaped with "\". The lines are kept as text, with their line numbers.
struct PatternLine {
  std::size_t number;
  std::string text;
};
std::vector<PatternLine> pattern_lines(std::string_view contents);

// A list of patterns read from the command line and pattern files. Once filled it is only read,
// so it may be matched on several threads at once.
//
// The patterns of literal names are kept as their names alone and found by hashing: a name at
// any depth ("core", "build/") by the entry's last name, an anchored path ("/src/main.c",
// "a/b") by the entry's whole path. A pattern whose first names are literal ("src/**/*.o") is
// tried only on entries below those names. So matching costs a lookup per name of the entry
// for all of these together, plus the other patterns (globs on the first name, "**" in front)
// one by one, however many patterns there are.
class PatternSet {
 public:
  // Adds the pattern text. Returns an empty string, or the message that says why it is refused:
  // "Bad pattern: TEXT (REASON)", the text shown as names are on standard error.
  std::string add(std::string_view text);
  // Adds every pattern of the pattern file at path (opened as given: relative to the working
  // directory). Returns an empty string, or the message that says what is wrong: "Can't read
  // patterns: PATH (REASON)" or "Bad pattern in PATH, line N: TEXT (REASON)"; then nothing of
  // the file is added. A file of more than 16 MiB is refused.
  std::string add_file(const std::string& path);

  bool empty() const { return items_.empty(); }
  // The number of patterns, and the text of each, in the order they were added.
  std::size_t size() const { return items_.size(); }
  std::string_view text(std::size_t i) const;

  // Whether any pattern matches the entry at path.
  bool matches(std::string_view path, bool is_directory) const;
  // Appends to found the index of every pattern that matches the entry at path, each once, in
  // no set order. A pattern whose entry of skip (when given) is true may be left untried.
  void matching(std::string_view path, bool is_directory, std::vector<std::size_t>& found,
                const std::vector<bool>* skip = nullptr) const;
  // Whether any pattern may match an entry strictly below the directory at directory.
  bool may_match_below(std::string_view directory) const;

 private:
  enum class Kind : std::uint8_t {
    name,  // one literal name at any depth
    path,  // literal names from the root
    led,   // literal names from the root, then more: a program of programs_
    other  // a program of programs_, tried on every entry
  };
  struct Item {
    // In bytes_: the text, then the key when the text does not hold it as it is (the name, or
    // the literal names joined by "/").
    std::uint64_t text_end = 0;
    std::uint64_t key_begin = 0;
    std::uint32_t key_size = 0;
    std::uint32_t next = 0;     // the next item of the same key in its table, plus one; 0: none
    std::uint32_t general = 0;  // led and other: the index of its program in program_begins_
    Kind kind = Kind::name;
    bool directories_only = false;
  };
  // An open-addressing table of keys held by items: a slot's key is the first size bytes of
  // its item's key. The tables of names, paths and leads hold the last item of each key, which
  // chains to the others; the table of prefixes holds each proper prefix of a path and each
  // lead with its prefixes, so that a directory on the way to one is found at once.
  struct Slot {
    std::uint32_t item = 0;  // plus one; 0: empty
    std::uint32_t size = 0;
  };
  struct KeyTable {
    std::vector<Slot> slots;
    std::size_t used = 0;
  };

  void add_pattern(Pattern pattern);
  std::string_view key_of(const Slot& slot) const;
  const Slot* find(const KeyTable& table, std::string_view key) const;
  Slot& insert(KeyTable& table, std::string_view key, std::uint32_t item, std::uint32_t size);
  // Calls found(i) for each pattern that matches, until it returns true; true when it did.
  template <typename F>
  bool visit_matches(std::string_view path, bool is_directory, const std::vector<bool>* skip, F&& found) const;
  // The program of a pattern of kind led or other, and what it says of a path.
  std::string_view program(std::uint32_t general) const;
  bool program_matches(const Item& item, std::string_view path, bool is_directory) const;
  bool program_may_match_below(const Item& item, std::string_view directory) const;

  std::string bytes_;
  std::vector<Item> items_;
  // The patterns of kind led and other, each as a program of its segments (pattern.cpp), back
  // to back, and the sets of their "[...]" once each: a few bytes a pattern, where a Pattern
  // takes some hundreds.
  std::string programs_;
  std::vector<std::uint64_t> program_begins_;
  std::vector<std::bitset<256>> sets_;
  std::unordered_map<std::bitset<256>, std::uint32_t> set_index_;
  std::vector<std::uint32_t> others_;  // items of kind other
  KeyTable names_, paths_, leads_, prefixes_;
};

// What a walk does with one entry.
enum class Choice {
  left_out,     // an exclusion matches it: neither it nor anything below it is visited
  taken,        // taken, and everything below it that is not left out
  on_the_way,   // a directory not selected that may hold selected entries: gone into, and
                // taken only when something below it is taken
  passed_over,  // not selected, and nothing below it can be: not visited
};

// The exclusions and selections of one run, and which selections have matched so far. A walk
// asks for every entry it meets, parents before children, and goes below a directory only when
// the choice is taken or on_the_way; exclusion wins over selection. With no selection, every
// entry that is not left out is taken. A selection counts as matched when it matches an entry
// that is not left out, also one below a directory already taken.
class EntryChooser {
 public:
  EntryChooser() = default;
  EntryChooser(PatternSet exclusions, PatternSet selections);

  // The choice for the entry at path, whose directory was taken (inside_taken) or was on the
  // way or is the root (!inside_taken). Not thread-safe: it notes the selections that matched.
  Choice choose(std::string_view path, bool is_directory, bool inside_taken);

  // The text of each selection that has matched no entry yet, in the order they were given.
  std::vector<std::string> unmatched_selections() const;

  const PatternSet& exclusions() const { return exclusions_; }
  const PatternSet& selections() const { return selections_; }

 private:
  PatternSet exclusions_, selections_;
  std::vector<bool> matched_;
  std::size_t unmatched_count_ = 0;
  std::vector<std::size_t> found_;  // scratch of choose
};

}  // namespace vorc
