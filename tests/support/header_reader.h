// A reader of packfile headers for the tests, written from docs/format.md alone so that it can
// check what the program writes: the prologue, then the header from its offset up to the
// root's stat, where it stops (bytes after it are allowed). It refuses what the format
// refuses (and, stricter, data of two records that overlap without being the same), and reads an unknown tag as the end
// of its list after its name, as the format says.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorc::test_support {

struct Record {
  char tag = 0;  // 'D' or 'F'; 'R' for the root
  std::string name;
  std::uint32_t size = 0, offset = 0, packed = 0;
  std::uint8_t flags = 0;
  std::optional<std::uint16_t> hash;  // present when the record is locked
  std::vector<Record> children;
};

struct Packfile {
  bool ok = false;  // false: the format refuses these bytes, and the rest is what was read
  std::uint32_t header_offset = 0;
  std::size_t header_end = 0;  // just after the root's stat
  Record root;

  // Files in header order (depth first).
  std::vector<const Record*> files() const {
    std::vector<const Record*> out;
    collect(root, out);
    return out;
  }
  // The first file of that name, anywhere in the tree; null when there is none.
  const Record* file(const std::string& name) const {
    for (const Record* r : files()) {
      if (r->name == name) return r;
    }
    return nullptr;
  }

 private:
  static void collect(const Record& dir, std::vector<const Record*>& out) {
    for (const auto& c : dir.children) {
      if (c.tag == 'F') {
        out.push_back(&c);
      } else {
        collect(c, out);
      }
    }
  }
};

class HeaderReader {
 public:
  static constexpr int kMaxDepth = 1024;            // directories nest at most this deep
  static constexpr std::size_t kMaxNameBytes = 63;  // a name of 64 bytes or more is refused

  explicit HeaderReader(const std::vector<std::uint8_t>& bytes) : b_(bytes) {}

  Packfile read() {
    Packfile p;
    p.root.tag = 'R';
    p.root.name = "root";
    if (b_.size() < 4 || b_[0] != 'H' || b_[1] != 'U' || b_[2] != 'F' || b_[3] != 2) return p;
    pos_ = 4;
    p.header_offset = u32();
    if (bad_ || p.header_offset < 8 || p.header_offset >= b_.size()) return p;
    pos_ = p.header_offset;
    list(p.root);
    stat(p.root);
    if (bad_) return p;
    p.header_end = pos_;
    p.ok = extents_fit(p.header_offset);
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
    if (s.size() > kMaxNameBytes) bad_ = true;
    return s;
  }
  void stat(Record& r) {
    r.flags = u8();
    if (r.flags & 0x80) {
      const std::uint16_t hi = u8();
      r.hash = static_cast<std::uint16_t>((hi << 8) | u8());
    }
  }
  // Records up to the list's end: '*', or any tag other than 'D' and 'F' after its name.
  // Iterative, so that a deep but allowed nesting costs no stack.
  void list(Record& top) {
    std::vector<Record*> open{&top};
    while (!bad_ && !open.empty()) {
      const std::uint8_t tag = u8();
      if (bad_) return;
      if (tag == '*') {
        close(open);
        continue;
      }
      Record r;
      r.tag = static_cast<char>(tag);
      r.name = name();
      if (tag == 'F') {
        r.size = u32();
        r.offset = u32();
        r.packed = u32();
        stat(r);
        if (r.packed == 0) bad_ = true;
        extents_.push_back({r.offset, std::uint64_t{r.offset} + r.packed - 1});
        open.back()->children.push_back(std::move(r));
      } else if (tag == 'D') {
        stat(r);
        open.back()->children.push_back(std::move(r));
        open.push_back(&open.back()->children.back());
        if (static_cast<int>(open.size()) - 1 > kMaxDepth) bad_ = true;
      } else {
        close(open);  // an unknown tag ends its list as '*' does
      }
    }
  }
  // Ends the innermost open list; a directory's stat came before its list, the root's after.
  static void close(std::vector<Record*>& open) { open.pop_back(); }

  // Every file's data between 8 and the header offset, and no two overlapping but where they
  // are the very same data (shared: each record decodes them in full).
  bool extents_fit(std::uint32_t header_offset) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
    for (const auto& [start, end] : extents_) {
      if (start < 8 || end > header_offset) return false;
      if (end > start) used.push_back({start, end});
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    for (std::size_t i = 1; i < used.size(); ++i) {
      if (used[i].first < used[i - 1].second) return false;
    }
    return true;
  }

  const std::vector<std::uint8_t>& b_;
  std::size_t pos_ = 0;
  bool bad_ = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents_;
};

inline Packfile read_header(const std::vector<std::uint8_t>& bytes) { return HeaderReader(bytes).read(); }

}  // namespace vorc::test_support
