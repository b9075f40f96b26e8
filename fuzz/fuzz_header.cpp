// The header reader on arbitrary packfile bytes. A packfile it accepts must keep the promises
// of the check (extents inside the data area, no overlaps, bounded names and depth), and its
// tree must read back the same after being written again. Its extension section, when it holds
// one that reads, must name only entries of the tree, let every link be checked, and read back
// the same after being written again.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "packfile/extension.h"
#include "packfile/header.h"
#include "packfile/link_check.h"

namespace {

// A half-open range of packfile bytes: end is the first byte after the data, so a record starting
// exactly at another's end does not overlap it.
struct Extent {
  std::uint64_t start, end;
};

// Walks depth first with the root at depth 0, checking each record on its own. Overlaps can only
// be judged across the whole tree, so the ranges are gathered in extents for the caller to sort.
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
    // This must hold before the subtraction below, as packed_size counts one more than the bytes
    // the record occupies: offset 100 with packed_size 5 gives the range 100 to 104, four bytes.
    FUZZ_CHECK(file.packed_size >= 1, "an accepted record has a packed size of 0");
    const std::uint64_t start = file.offset;
    const std::uint64_t end = start + file.packed_size - 1;
    FUZZ_CHECK(start >= vorc::kPrologueSize && end <= check.header_offset,
               "an accepted record lies outside the data area");
    // A record with packed_size 1 occupies nothing and is left out; lying inside another record's
    // range, it would otherwise fail the overlap check.
    if (end > start) extents.push_back({start, end});
  }
}

// Compares names, flags and contents recursively, with the password hash counting only for a
// locked entry. Extension records are not compared here; check_extension does that through
// extension_list.
bool same_tree(const vorc::HUFF_ENTRY& a, const vorc::HUFF_ENTRY& b) {
  if (a.name != b.name || a.flags != b.flags || (a.locked() && a.password_hash != b.password_hash)) return false;
  const vorc::HUFF_DIR* da = a.as_dir();
  const vorc::HUFF_DIR* db = b.as_dir();
  // Past this line both entries are of the same kind, so a null da means both can be read as
  // files.
  if ((da == nullptr) != (db == nullptr)) return false;
  if (da == nullptr) {
    const vorc::HUFF_FILE& fa = *a.as_file();
    const vorc::HUFF_FILE& fb = *b.as_file();
    return fa.size == fb.size && fa.offset == fb.offset && fa.packed_size == fb.packed_size;
  }
  // Children are matched by position, so a changed order counts as a difference; equal counts keep
  // the index valid in both lists.
  if (da->children.size() != db->children.size()) return false;
  for (std::size_t i = 0; i < da->children.size(); ++i) {
    if (!same_tree(*da->children[i], *db->children[i])) return false;
  }
  return true;
}

// What the section says of each node, in header order.
std::vector<vorc::EntryExtension> extension_list(const vorc::HUFF_DIR& root) {
  std::vector<vorc::EntryExtension> list;
  for (const auto& [node, bind] : vorc::entry_binds(root)) list.push_back(*node->records);
  return list;
}

bool holds_records(const vorc::HUFF_DIR& root) {
  for (const auto& [node, bind] : vorc::entry_binds(root)) {
    if (!node->records.empty()) return true;
  }
  return false;
}

// Runs only on an accepted packfile, since it relies on the tree and header offset already
// checked. Reading the section may attach records to the nodes of root, and the rewrite takes them
// from there.
void check_extension(const std::uint8_t* data, const vorc::STREAM_RW& packfile, vorc::HUFF_DIR& root,
                     const vorc::PackfileCheck& check) {
  const vorc::ExtensionRead read = vorc::read_extension(packfile, root, check.header_offset);
  if (read.status != vorc::ExtensionStatus::ok) {
    FUZZ_CHECK(read.extension.dictionaries.empty() && read.extension.others.empty() && !holds_records(root),
               "a section that does not read left records");
    FUZZ_CHECK(read.status == vorc::ExtensionStatus::none || !read.problem.empty(), "a damaged section has no problem");
    return;
  }
  // Kept as the baseline for the comparison after the second read.
  const std::vector<vorc::EntryExtension> list = extension_list(root);
  // A refused link is no failure in itself; it only has to be an entry that carries a link target.
  for (const vorc::RefusedLink& r : vorc::refused_links(root)) {
    FUZZ_CHECK(r.link->records->link_target.has_value(), "a refused link that is no link");
  }
  // Written again right after the data, the section reads back the same.
  const std::uint64_t end = vorc::data_end(root);
  const std::vector<std::uint8_t> section = vorc::extension_bytes(root, read.extension);
  // The new image is the old data up to end, the section, then the header: with end at 100 and a
  // 40-byte section, the header starts at 140.
  std::vector<std::uint8_t> image(data, data + end);
  image.insert(image.end(), section.begin(), section.end());
  const auto header_offset = static_cast<std::uint32_t>(image.size());
  {
    vorc::STREAM_WRITE out(image, header_offset);
    vorc::write_header(root, out);
    // The copied prologue still holds the old header offset, so the field at byte 4 is overwritten
    // once the header is written.
    out.seek(4);
    out.put_integer(header_offset);
    FUZZ_CHECK(out.flush(), "a memory write failed");
  }
  vorc::STREAM_RW again_file(image);
  vorc::HUFF_DIR again("root");
  const vorc::PackfileCheck again_check = vorc::read_packfile(again_file, again);
  if (again_check.status != vorc::PackfileStatus::ok) std::fprintf(stderr, "%s\n", again_check.problem.c_str());
  FUZZ_CHECK(again_check.status == vorc::PackfileStatus::ok, "a header after a rewritten section is refused");
  const vorc::ExtensionRead again_read = vorc::read_extension(again_file, again, again_check.header_offset);
  // With no records to write the section is empty, and the second read must then find none.
  FUZZ_CHECK(again_read.status == (section.empty() ? vorc::ExtensionStatus::none : vorc::ExtensionStatus::ok),
             "a rewritten section does not read");
  FUZZ_CHECK(again_read.unbound == 0, "a rewritten section has records of no entry");
  FUZZ_CHECK(extension_list(again) == list, "a rewritten section reads back as another");
  FUZZ_CHECK(again_read.extension.dictionaries == read.extension.dictionaries, "a rewritten section lost a dictionary");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  // The stream works on a copy, leaving data unchanged as the source for both rewrites.
  std::vector<std::uint8_t> image(data, data + length);
  vorc::STREAM_RW packfile(image);
  vorc::HUFF_DIR root("root");
  const vorc::PackfileCheck check = vorc::read_packfile(packfile, root);
  if (check.status != vorc::PackfileStatus::ok) {
    FUZZ_CHECK(root.children.empty(), "a refused packfile left entries in the tree");
    FUZZ_CHECK(!vorc::packfile_problem_text(check).empty(), "a refused packfile has no problem text");
    return 0;
  }
  // This also keeps the later copy of the first header_offset bytes within the input.
  FUZZ_CHECK(check.header_offset >= vorc::kPrologueSize && check.header_offset < length,
             "the header offset is outside");
  // header_end is exclusive and may fall short of length, so bytes after the header are accepted
  // in the input.
  FUZZ_CHECK(check.header_end > check.header_offset && check.header_end <= length, "the header end is outside");

  std::vector<Extent> extents;
  check_tree(root, check, 0, extents);
  // Once sorted by start, comparing neighbours is enough: if each range begins at or after the
  // previous end, no two ranges can overlap.
  std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < extents.size(); ++i) {
    FUZZ_CHECK(extents[i].start >= extents[i - 1].end, "accepted records overlap");
  }

  check_extension(data, packfile, root, check);

  // Written again over the same data area, the header reads back as the same tree.
  std::vector<std::uint8_t> rewritten(data, data + check.header_offset);
  {
    // The header goes back to its original offset, so the prologue needs no change here, unlike in
    // check_extension.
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
