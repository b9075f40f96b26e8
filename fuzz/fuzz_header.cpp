// The header reader on arbitrary packfile bytes. A packfile it accepts must keep the promises
// of the check (extents inside the data area, no overlaps, bounded names and depth), and its
// tree must read back the same after being written again.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "packfile/header.h"

namespace {

struct Extent {
  std::uint64_t start, end;
};

void check_tree(const vorc::HUFF_DIR& dir, const vorc::PackfileCheck& check, int depth, std::vector<Extent>& extents) {
  FUZZ_CHECK(depth <= vorc::kMaxDepth, "an accepted header nests too deep");
  for (const auto& child : dir.children) {
    FUZZ_CHECK(child->name.size() <= vorc::kMaxNameLength, "an accepted name is too long");
    FUZZ_CHECK(child->name.find('\0') == std::string::npos, "an accepted name holds a zero byte");
    if (const vorc::HUFF_DIR* sub = child->as_dir()) {
      check_tree(*sub, check, depth + 1, extents);
      continue;
    }
    const vorc::HUFF_FILE& file = *child->as_file();
    FUZZ_CHECK(file.packed_size >= 1, "an accepted record has a packed size of 0");
    const std::uint64_t start = file.offset;
    const std::uint64_t end = start + file.packed_size - 1;
    FUZZ_CHECK(start >= vorc::kPrologueSize && end <= check.header_offset,
               "an accepted record lies outside the data area");
    if (end > start) extents.push_back({start, end});
  }
}

bool same_tree(const vorc::HUFF_ENTRY& a, const vorc::HUFF_ENTRY& b) {
  if (a.name != b.name || a.flags != b.flags || (a.locked() && a.password_hash != b.password_hash)) return false;
  const vorc::HUFF_DIR* da = a.as_dir();
  const vorc::HUFF_DIR* db = b.as_dir();
  if ((da == nullptr) != (db == nullptr)) return false;
  if (da == nullptr) {
    const vorc::HUFF_FILE& fa = *a.as_file();
    const vorc::HUFF_FILE& fb = *b.as_file();
    return fa.size == fb.size && fa.offset == fb.offset && fa.packed_size == fb.packed_size;
  }
  if (da->children.size() != db->children.size()) return false;
  for (std::size_t i = 0; i < da->children.size(); ++i) {
    if (!same_tree(*da->children[i], *db->children[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  std::vector<std::uint8_t> image(data, data + length);
  vorc::STREAM_RW packfile(image);
  vorc::HUFF_DIR root("root");
  const vorc::PackfileCheck check = vorc::read_packfile(packfile, root);
  if (check.status != vorc::PackfileStatus::ok) {
    FUZZ_CHECK(root.children.empty(), "a refused packfile left entries in the tree");
    FUZZ_CHECK(!vorc::packfile_problem_text(check).empty(), "a refused packfile has no problem text");
    return 0;
  }
  FUZZ_CHECK(check.header_offset >= vorc::kPrologueSize && check.header_offset < length,
             "the header offset is outside");
  FUZZ_CHECK(check.header_end > check.header_offset && check.header_end <= length, "the header end is outside");

  std::vector<Extent> extents;
  check_tree(root, check, 0, extents);
  std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < extents.size(); ++i) {
    FUZZ_CHECK(extents[i].start >= extents[i - 1].end, "accepted records overlap");
  }

  // Written again over the same data area, the header reads back as the same tree.
  std::vector<std::uint8_t> rewritten(data, data + check.header_offset);
  {
    vorc::STREAM_WRITE out(rewritten, check.header_offset);
    vorc::write_header(root, out);
    FUZZ_CHECK(out.flush(), "a memory write failed");
  }
  vorc::STREAM_RW again_file(rewritten);
  vorc::HUFF_DIR again("root");
  const vorc::PackfileCheck again_check = vorc::read_packfile(again_file, again);
  FUZZ_CHECK(again_check.status == vorc::PackfileStatus::ok, "a rewritten header is refused");
  FUZZ_CHECK(again_check.header_end == rewritten.size(), "a rewritten header does not end the file");
  FUZZ_CHECK(same_tree(root, again), "a rewritten header reads back as another tree");
  return 0;
}
