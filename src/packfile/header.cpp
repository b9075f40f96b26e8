#include "packfile/header.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <vector>

#include "packfile/shared_data.h"
#include "packfile/trailer.h"
#include "packfile/wide_area.h"
#include "streams/checksum.h"
#include "support/big_endian.h"
#include "support/channels.h"

namespace vorc {

// ---- layout ------------------------------------------------------------------------------

std::array<std::uint8_t, 8> prologue_bytes(std::uint32_t header_offset) {
  const auto offset = be32_bytes(header_offset);
  return {'H', 'U', 'F', kVersion, offset[0], offset[1], offset[2], offset[3]};
}

namespace {

// The file records below dir, in header order (depth first).
template <typename Dir, typename File>
void collect_files(Dir& dir, std::vector<File*>& files) {
  for (auto& child : dir.children) {
    if (auto* sub = child->as_dir()) {
      collect_files(*sub, files);
    } else {
      files.push_back(child->as_file());
    }
  }
}

}  // namespace

// ---- writer ------------------------------------------------------------------------------

void write_prologue(STREAM_WRITE& out) { out.write(prologue_bytes(0)); }

void write_stat(const HUFF_ENTRY& node, STREAM_WRITE& out) {
  out.put(node.flags);
  if (node.locked()) out.put_short(static_cast<std::uint16_t>(node.password_hash));
}

namespace {

void put_name(const std::string& name, STREAM_WRITE& out) {
  out.write(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  out.put(0);
}

}  // namespace

void write_header_into(const HUFF_ENTRY& node, STREAM_WRITE& out) {
  if (const HUFF_DIR* dir = node.as_dir()) {
    out.put('D');
    put_name(dir->name, out);
    write_stat(*dir, out);
    for (const auto& child : dir->children) write_header_into(*child, out);
    out.put('*');
    return;
  }
  const HUFF_FILE& file = *node.as_file();
  out.put('F');
  put_name(file.name, out);
  out.put_integer(header_size(file));
  out.put_integer(file.offset);
  out.put_integer(file.packed_size);
  write_stat(file, out);
}

void write_header(const HUFF_DIR& root, STREAM_WRITE& out) {
  for (const auto& child : root.children) write_header_into(*child, out);
  out.put('*');
  write_stat(root, out);
}

namespace {

// The header of root and, when every file of root carries a checksum, the trailer after it, for
// a header that begins at header_offset (in a packfile with a wide area when wide).
std::vector<std::uint8_t> header_block(const HUFF_DIR& root, std::uint32_t header_offset, bool wide = false) {
  std::vector<std::uint8_t> block;
  {
    STREAM_WRITE image(block);
    write_header(root, image);
  }
  std::vector<const HUFF_FILE*> files;
  collect_files(root, files);
  Trailer trailer;
  for (const HUFF_FILE* file : files) {
    if (!file->checksum) return block;
    trailer.files.push_back(*file->checksum);
  }
  trailer.header = header_checksum(prologue_bytes(header_offset), block);
  if (wide) trailer.header = wide_header_checksum(prologue_bytes(header_offset), block);
  const std::vector<std::uint8_t> tail = trailer_bytes(trailer);
  block.insert(block.end(), tail.begin(), tail.end());
  return block;
}

}  // namespace

std::uint64_t write_header_block(const HUFF_DIR& root, std::uint32_t header_offset, STREAM_WRITE& out, bool wide) {
  out.seek(header_offset);
  out.write(header_block(root, header_offset, wide));
  return out.current_offset();
}

std::uint64_t write_header_and_trailer(const HUFF_DIR& root, std::uint32_t header_offset, STREAM_WRITE& out,
                                       bool wide) {
  const std::uint64_t end = write_header_block(root, header_offset, out, wide);
  out.seek(4);
  out.put_integer(header_offset);
  return end;
}

// ---- reader ------------------------------------------------------------------------------

namespace {

// Paths are made only for a message: the reader keeps each directory's name once, with its
// parent, and a record or an extent refers to them. A path carried along would cost the depth
// of the tree for every record, which a deep header turns into the square of its size.
class HeaderReader {
 public:
  HeaderReader(STREAM_READ& in, std::uint32_t header_offset) : in_(in), header_offset_(header_offset) {
    dirs_.push_back({nullptr, 0});  // the root
  }

  // Reads one entry list into dir (dirs_[dir_index]); false (with problem_ set) on a damaged
  // header.
  bool unpack(HUFF_DIR& dir, std::size_t dir_index, int depth) {
    for (;;) {
      check_interrupt();
      int tag = 0;
      if (!byte(tag)) return false;
      if (tag == '*') return true;
      std::string name;
      at_ = {Where::in_dir, dir_index, nullptr};
      if (!read_identifier(name)) return false;
      if (tag == 'F') {
        auto file = std::make_unique<HUFF_FILE>(std::move(name));
        at_ = {Where::in_record, dir_index, &file->name};
        std::uint32_t size = 0;
        if (!integer(size) || !integer(file->offset) || !integer(file->packed_size) || !read_stat(*file)) {
          return false;
        }
        file->size = size;  // a wide file's, kWideSize here, is its W record's once the section is read
        if (!check_extent(*file, dir_index)) return false;
        dir.add_entry(std::move(file));
        at_ = {Where::in_dir, dir_index, nullptr};
      } else if (tag == 'D') {
        auto sub = std::make_unique<HUFF_DIR>(std::move(name));
        at_ = {Where::in_record, dir_index, &sub->name};
        if (depth + 1 > kMaxDepth) return fail("directories nest deeper than any real tree");
        const std::size_t sub_index = dirs_.size();
        dirs_.push_back({&sub->name, dir_index});
        if (!read_stat(*sub) || !unpack(*sub, sub_index, depth + 1)) return false;
        dir.add_entry(std::move(sub));
        at_ = {Where::in_dir, dir_index, nullptr};
      } else {
        return true;  // an unknown tag ends its list, as '*' does, after its name
      }
    }
  }

  bool read_stat(HUFF_ENTRY& node) {
    int flags = 0;
    if (!byte(flags)) return false;
    node.flags = static_cast<std::uint8_t>(flags);
    if (node.locked()) {
      int hi = 0, lo = 0;
      if (!byte(hi) || !byte(lo)) return false;
      node.password_hash = static_cast<std::uint32_t>(hi << 8 | lo);
    }
    return true;
  }

  // No two file records may share a byte of data, unless they name the very same data and may
  // share them (packfile/shared_data.h).
  bool check_overlaps() {
    std::sort(extents_.begin(), extents_.end());
    for (std::size_t i = 1; i < extents_.size(); ++i) {
      const Extent& a = extents_[i - 1];
      const Extent& b = extents_[i];
      if (a.start == b.start && a.end == b.end && may_share(a.size, a.code, b.size, b.code)) continue;
      if (extents_[i].start < extents_[i - 1].end) {
        return fail("the data of " + path_of(extents_[i - 1].dir, extents_[i - 1].name) + " and " +
                    path_of(extents_[i].dir, extents_[i].name) + " overlap");
      }
    }
    return true;
  }

  std::string problem_;

 private:
  struct Dir {
    const std::string* name;  // none for the root
    std::size_t parent;
  };
  struct Extent {
    std::uint64_t start, end;
    std::size_t dir;
    const std::string* name;
    std::uint32_t size;
    std::uint8_t code;
    bool operator<(const Extent& o) const { return start < o.start || (start == o.start && end < o.end); }
  };
  // Where the reader is, for messages: nowhere yet, in a directory's list, in a record.
  enum class Where { nowhere, in_dir, in_record };
  struct Place {
    Where where = Where::nowhere;
    std::size_t dir = 0;
    const std::string* record = nullptr;
  };

  // The path of a directory, or of the entry name in it, as a message on standard error shows
  // it; empty for the root itself.
  std::string path_of(std::size_t dir, const std::string* name = nullptr) const {
    std::vector<const std::string*> names;
    if (name != nullptr) names.push_back(name);
    for (std::size_t d = dir; d != 0; d = dirs_[d].parent) names.push_back(dirs_[d].name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!path.empty()) path.push_back('/');
      path.append(**it);
    }
    return shown_on_err(path);
  }
  std::string where() const {
    switch (at_.where) {
      case Where::nowhere:
        return {};
      case Where::in_dir:
        return at_.dir == 0 ? "in the root" : "in " + path_of(at_.dir);
      case Where::in_record:
        return "in the record of " + path_of(at_.dir, at_.record);
    }
    return {};
  }

  bool fail(std::string what) {
    problem_ = std::move(what);
    return false;
  }
  bool byte(int& b) {
    b = in_.get();
    if (b >= 0) return true;
    const std::string place = where();
    return fail(place.empty() ? "the header is truncated" : "the header is truncated (" + place + ")");
  }
  bool integer(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int b = 0;
      if (!byte(b)) return false;
      v = v << 8 | static_cast<std::uint32_t>(b);
    }
    return true;
  }
  bool read_identifier(std::string& name) {
    for (std::size_t i = 0; i < kMaxNameLength + 1; ++i) {
      int b = 0;
      if (!byte(b)) return false;
      if (b == 0) return true;
      name.push_back(static_cast<char>(b));
    }
    return fail("a name of 64 bytes or more (" + where() + ")");
  }
  bool check_extent(const HUFF_FILE& file, std::size_t dir) {
    if (file.packed_size < 1) return fail("the record of " + path_of(dir, &file.name) + " has a packed size of 0");
    const std::uint64_t start = file.offset;
    const std::uint64_t end = start + file.packed_size - 1;
    if (start < kPrologueSize || end > header_offset_) {
      return fail("the data of " + path_of(dir, &file.name) + " lie outside the data area");
    }
    if (end > start)
      extents_.push_back({start, end, dir, &file.name, static_cast<std::uint32_t>(file.size),
                          static_cast<std::uint8_t>(file.flags & kCodeMask)});
    return true;
  }

  STREAM_READ& in_;
  std::uint32_t header_offset_;
  std::vector<Dir> dirs_;  // every directory read so far, the root first
  Place at_;               // the entry being read, for messages
  std::vector<Extent> extents_;
};

}  // namespace

namespace {

// The checksum of the prologue pointing at prologue_offset and the length bytes from from.
std::uint64_t checksum_of(const STREAM_RW& packfile, std::uint32_t prologue_offset, std::uint64_t from,
                          std::uint64_t length, bool wide) {
  Checksum sum;
  sum.add(prologue_bytes(prologue_offset));
  STREAM_READ in = packfile.reader(from, length);
  for (auto block = in.next_block(STREAM_READ::kBufferSize); !block.empty();
       block = in.next_block(STREAM_READ::kBufferSize)) {
    sum.add(block);
  }
  if (wide) sum.add(kWideMagic);
  return sum.value();
}

// The bytes from the header's offset on, as the header reader takes them from the file, kept
// so that the header's checksum is made without reading the header a second time.
class KeptHeader : public ReadSource {
 public:
  KeptHeader(const STREAM_RW& packfile, std::uint64_t start, std::uint64_t length)
      : in_(packfile.reader(start, length)) {
    // Room for a header of up to 64 MiB at once; its pages are taken only as they are filled.
    kept_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{1} << 26)));
  }
  std::size_t produce(std::uint8_t* dst, std::size_t n) override {
    const std::size_t got = in_.read(dst, n);
    kept_.insert(kept_.end(), dst, dst + got);
    return got;
  }
  // The checksum of the prologue pointing at the header and the header's length bytes (as
  // checksum_of makes it); the kept bytes are let go.
  std::uint64_t checksum(std::uint32_t header_offset, std::uint64_t length, bool wide) {
    Checksum sum;
    sum.add(prologue_bytes(header_offset));
    sum.add(std::span<const std::uint8_t>(kept_).first(static_cast<std::size_t>(length)));
    if (wide) sum.add(kWideMagic);
    std::vector<std::uint8_t>().swap(kept_);
    return sum.value();
  }

 private:
  STREAM_READ in_;
  std::vector<std::uint8_t> kept_;
};

// The trailer of length bytes at offset, when it is one.
std::optional<Trailer> trailer_at(const STREAM_RW& packfile, std::uint64_t offset, std::uint64_t length) {
  if (length > 0xFFFFFFFFu || offset + length > packfile.size()) return std::nullopt;
  std::vector<std::uint8_t> bytes(length);
  if (packfile.reader(offset, length).read(bytes.data(), bytes.size()) != bytes.size()) return std::nullopt;
  return parse_trailer(bytes);
}

bool same_bytes(const STREAM_RW& packfile, std::uint64_t a, std::uint64_t b, std::uint64_t length) {
  std::vector<std::uint8_t> x(length), y(length);
  return packfile.reader(a, length).read(x.data(), length) == length &&
         packfile.reader(b, length).read(y.data(), length) == length && x == y;
}

// A header write-back stopped short (rewrite_header) leaves a spare copy of a header block at
// the end of the file, after the header's own trailer (stopped before bytes 4 to 7 pointed at
// the copy) or after the same header written back in place (stopped before the copy was cut
// off). Either way the header in place has a whole trailer that matches it: its own, right
// after it, or the copy's, made for the same bytes at the copy's offset. none otherwise.
std::optional<Trailer> trailer_beside_spare(const STREAM_RW& packfile, const PackfileCheck& check, std::size_t files,
                                            std::uint32_t tail_length_at_end, std::uint64_t header_sum) {
  const std::uint64_t size = check.end;
  const std::uint64_t own = files * 8 + kEmptyTrailerSize;
  if (check.header_end + own < size) {
    auto trailer = trailer_at(packfile, check.header_end, own);
    if (trailer && trailer->header == header_sum) return trailer;
  }
  const std::uint64_t header_length = check.header_end - check.header_offset;
  if (tail_length_at_end > size || size - tail_length_at_end < check.header_end + header_length) return std::nullopt;
  const std::uint64_t spare = size - tail_length_at_end - header_length;
  if (spare > 0xFFFFFFFFu || !same_bytes(packfile, check.header_offset, spare, header_length)) return std::nullopt;
  auto trailer = trailer_at(packfile, size - tail_length_at_end, tail_length_at_end);
  if (!trailer || trailer->header != checksum_of(packfile, static_cast<std::uint32_t>(spare), spare, header_length,
                                                 check.wide.has_value())) {
    return std::nullopt;
  }
  return trailer;
}

// Looks for the trailer from the end of the file and sets check.integrity; pairs the file
// records with their checksums when it can, and marks check damaged when it cannot although
// the header does not match its own. header_sum: the checksum of the prologue and the header.
void read_trailer(const STREAM_RW& packfile, PackfileCheck& check, HUFF_DIR& root, std::uint64_t header_sum) {
  const std::uint64_t size = check.end;
  if (size < kTailSize) return;
  std::uint8_t tail[kTailSize] = {};
  if (packfile.reader(size - kTailSize, kTailSize).read(tail, kTailSize) != kTailSize) return;
  const auto length = tail_length(tail);
  std::vector<HUFF_FILE*> files;
  collect_files(root, files);
  if (!length) {
    // An update stopped before its own trailer was whole: the header's trailer follows it.
    const std::uint64_t own = files.size() * 8 + kEmptyTrailerSize;
    if (check.header_end + own < size) {
      const auto trailer = trailer_at(packfile, check.header_end, own);
      if (trailer && trailer->files.size() == files.size() && trailer->header == header_sum) {
        for (std::size_t i = 0; i < files.size(); ++i) files[i]->checksum = trailer->files[i];
        check.integrity = Integrity::verified;
        check.block_end = check.header_end + own;
        return;
      }
    }
    if (tail_one_byte_off(tail)) check.integrity = Integrity::tail_damaged;
    return;
  }
  check.integrity = Integrity::unverified;
  if (*length > size || size - *length != check.header_end) {
    const auto trailer = trailer_beside_spare(packfile, check, files.size(), *length, header_sum);
    if (!trailer || trailer->files.size() != files.size()) return;
    for (std::size_t i = 0; i < files.size(); ++i) files[i]->checksum = trailer->files[i];
    check.integrity = Integrity::verified;
    // Its own trailer right after it, or the spare copy's at the end of the file.
    const std::uint64_t own = check.header_end + files.size() * 8 + kEmptyTrailerSize;
    if (own < size && trailer_at(packfile, check.header_end, own - check.header_end)) check.block_end = own;
    return;
  }
  const auto trailer = trailer_at(packfile, check.header_end, *length);
  if (!trailer) return;

  const bool header_matches = header_sum == trailer->header;
  if (files.size() != trailer->files.size()) {
    check.status = PackfileStatus::damaged;
    check.problem = std::string(header_matches ? "the header's " : "the header does not match its checksum, and its ") +
                    std::to_string(files.size()) + " file records do not pair with the trailer's " +
                    std::to_string(trailer->files.size()) + " checksums";
    return;
  }
  for (std::size_t i = 0; i < files.size(); ++i) files[i]->checksum = trailer->files[i];
  check.integrity = header_matches ? Integrity::verified : Integrity::header_damaged;
}

}  // namespace

PackfileCheck read_packfile(const STREAM_RW& packfile, HUFF_DIR& root) {
  PackfileCheck check;
  std::uint64_t size = packfile.size();
  STREAM_READ prologue = packfile.reader(0, kPrologueSize);
  std::uint8_t bytes[kPrologueSize] = {};
  const std::size_t got = prologue.read(bytes, kPrologueSize);
  if (got < 3 || bytes[0] != 'H' || bytes[1] != 'U' || bytes[2] != 'F') {
    check.status = PackfileStatus::invalid_magic;
    return check;
  }
  if (got < 4 || bytes[3] != kVersion) {
    check.status = PackfileStatus::bad_version;
    return check;
  }
  check.status = PackfileStatus::damaged;
  if (got < kPrologueSize) {
    check.problem = "the prologue is truncated";
    return check;
  }
  const WideTailRead wide = read_wide_tail(packfile);
  if (wide.kind == WideTailRead::Kind::damaged) {
    check.problem = wide.problem;
    return check;
  }
  if (wide.kind == WideTailRead::Kind::ok) {
    check.wide = wide.area;
    size = wide.area.start;
  }
  check.end = size;
  check.header_offset = load_be32(bytes + 4);
  if (check.header_offset < kPrologueSize || check.header_offset >= size) {
    check.problem = "the header offset " + std::to_string(check.header_offset) + " lies outside the file";
    return check;
  }
  KeptHeader kept(packfile, check.header_offset, size - check.header_offset);
  STREAM_READ in(kept, size - check.header_offset);
  HeaderReader reader(in, check.header_offset);
  if (!reader.unpack(root, 0, 0) || !reader.read_stat(root) || !reader.check_overlaps()) {
    check.problem = reader.problem_;
    root.children.clear();
    root.stat() = EntryStat{};
    return check;
  }
  check.status = PackfileStatus::ok;
  check.header_end = check.header_offset + in.current_offset();
  check.block_end = size;
  read_trailer(packfile, check, root,
               kept.checksum(check.header_offset, check.header_end - check.header_offset, check.wide.has_value()));
  if (check.status != PackfileStatus::ok) {
    root.children.clear();
    root.stat() = EntryStat{};
  }
  return check;
}

std::string packfile_problem_text(const PackfileCheck& check) {
  switch (check.status) {
    case PackfileStatus::invalid_magic:
      return "Invalid File!";
    case PackfileStatus::bad_version:
      return "Bad Version!";
    case PackfileStatus::damaged:
      return "Damaged packfile: " + check.problem;
    case PackfileStatus::ok:
      break;
  }
  return {};
}

// ---- rewrite -----------------------------------------------------------------------------

namespace {

bool point_at(STREAM_RW& packfile, std::uint32_t offset) { return point_header_at(packfile, offset); }

}  // namespace

bool point_header_at(STREAM_RW& packfile, std::uint32_t offset) {
  return packfile.write_at(4, be32_bytes(offset)) && packfile.sync();
}

namespace {

// Where the first file's data in the wide area begin: the reserve before them is the room for a
// spare copy of the header block; the area's end when no file of root is there.
std::uint64_t reserve_end(const HUFF_DIR& root, const WideArea& area) {
  std::vector<const HUFF_FILE*> files;
  collect_files(root, files);
  std::uint64_t end = area.end;
  for (const HUFF_FILE* file : files) {
    if (file->records->wide_extent) end = std::min(end, file->records->wide_extent->offset);
  }
  return end;
}

bool zero_at(STREAM_RW& packfile, std::uint64_t from, std::uint64_t to) {
  const std::vector<std::uint8_t> zeros(std::size_t{1} << 16, 0);
  for (std::uint64_t at = from; at < to;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, zeros.size()));
    if (!packfile.write_at(at, std::span(zeros).first(n))) return false;
    at += n;
  }
  return true;
}

// rewrite_header in a packfile with a wide area, whose end must stay as it is: the spare copy
// goes into the reserve after the trailer, and the wide tail names the end of whichever header
// block is the last, so that the plain part always reads as a packfile whose write-back stopped
// short at that step. The steps are those of a packfile without a wide area, the tail moved
// (one 32-byte write) where the file would grow or be cut.
HeaderRewrite rewrite_wide_header(STREAM_RW& packfile, const HUFF_DIR& root, std::uint32_t offset,
                                  const WideArea& area) {
  const std::vector<std::uint8_t> header = header_block(root, offset, /*wide=*/true);
  const std::uint64_t spare = std::max<std::uint64_t>(area.start, offset + header.size());
  if (spare > 0xFFFFFFFFu) return {false, offset, EFBIG};
  const auto spare_offset = static_cast<std::uint32_t>(spare);
  const std::vector<std::uint8_t> copy = header_block(root, spare_offset, /*wide=*/true);
  if (spare + copy.size() > reserve_end(root, area)) return {false, offset, ENOSPC};
  const auto tail_at = [&](std::uint64_t start) {
    return packfile.write_at(area.end, wide_tail_bytes(WideArea{start, area.end})) && packfile.sync();
  };
  if (!packfile.write_at(spare, copy) || !packfile.sync() || !tail_at(spare + copy.size())) {
    const int err = errno;
    if (tail_at(area.start)) zero_at(packfile, spare, spare + copy.size());
    return {false, offset, err};
  }
  if (!point_at(packfile, spare_offset)) {
    const int err = errno;
    if (point_at(packfile, offset) && tail_at(area.start)) zero_at(packfile, spare, spare + copy.size());
    return {false, offset, err};
  }
  if (!packfile.write_at(offset, header) || !packfile.sync() || !point_at(packfile, offset)) {
    return {true, spare_offset, 0};
  }
  const std::uint64_t end = offset + header.size();
  if (tail_at(end)) {
    zero_at(packfile, end, spare + copy.size());
    packfile.sync();
  }
  return {true, offset, 0};
}

}  // namespace

HeaderRewrite rewrite_header(STREAM_RW& packfile, const HUFF_DIR& root, std::uint32_t offset) {
  if (const WideTailRead wide = read_wide_tail(packfile); wide.kind == WideTailRead::Kind::ok) {
    return rewrite_wide_header(packfile, root, offset, wide.area);
  }
  const std::vector<std::uint8_t> header = header_block(root, offset);
  const std::uint64_t size = packfile.size();
  // The spare copy lies past the old file and past where the new header will end, so that
  // neither write touches a header that bytes 4 to 7 name at that moment. Its trailer is made
  // for its own offset: it is a whole header block while bytes 4 to 7 name it.
  const std::uint64_t spare = std::max<std::uint64_t>(size, offset + header.size());
  if (spare > 0xFFFFFFFFu) return {false, offset, EFBIG};
  const auto spare_offset = static_cast<std::uint32_t>(spare);
  if (!packfile.write_at(spare, header_block(root, spare_offset)) || !packfile.sync()) {
    const int err = errno;
    packfile.truncate(size);
    return {false, offset, err};
  }
  if (!point_at(packfile, spare_offset)) {
    const int err = errno;
    // Both headers are whole: the old one stays when the offset can be put back.
    if (point_at(packfile, offset)) packfile.truncate(size);
    return {false, offset, err};
  }
  if (!packfile.write_at(offset, header) || !packfile.sync() || !point_at(packfile, offset)) {
    return {true, spare_offset, 0};
  }
  packfile.truncate(offset + header.size());
  return {true, offset, 0};
}

}  // namespace vorc
