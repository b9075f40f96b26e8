// The extension section's bytes, its reader and the binds that tie records to entries. Its
// integers are big-endian (support/big_endian.h), as every integer of a packfile. Every record is checked whole before
// it is taken, so a section that reads is one this program, or one that knows its rules, wrote.
#include "packfile/extension.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <unordered_set>

#include "codecs/algorithms.h"
#include "packfile/header.h"
#include "packfile/wide_area.h"
#include "streams/checksum.h"
#include "support/big_endian.h"
#include "support/channels.h"

namespace vorc {

// The parser puts a record it cannot interpret into others with its flags as read. One critical
// record among them is enough for true; an entry without others gives false.
bool EntryExtension::unknown_critical() const {
  return std::any_of(others.begin(), others.end(),
                     [](const OtherRecord& r) { return (r.flags & kRecordCritical) != 0; });
}

// Gives null for an id that no dictionary has. The parser refuses a second dictionary of the same
// id, so in a section that was read at most one can match.
const Dictionary* Extension::dictionary(std::uint32_t id) const {
  for (const Dictionary& d : dictionaries) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_text(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// ---- binds ------------------------------------------------------------------------------

// The hash of a place (a directory's place, a u64) followed by bytes.
std::uint64_t placed_hash(std::uint64_t place, std::span<const std::uint8_t> bytes, Bytes& scratch) {
  // The caller's buffer is reused to save an allocation for each node, so what the last call left
  // must go first. With the place ahead of the bytes, equal records in two directories get
  // different hashes.
  scratch.clear();
  append_be64(scratch, place);
  scratch.insert(scratch.end(), bytes.begin(), bytes.end());
  return Checksum::of(scratch);
}

// Writes each node's record bytes into one image (one stream for the whole tree) and notes where
// they lie; the hashes are taken once the image is complete.
class BindWalk {
 public:
  // Works in two passes: walk writes the whole tree into image_ and notes offsets, then the loop
  // below hashes each span. Offsets are noted rather than pointers because image_ may move in
  // memory as it grows.
  explicit BindWalk(const HUFF_DIR& root) {
    std::vector<Span> spans;
    {
      STREAM_WRITE out(image_);
      spans.push_back({&root, 0, 0});
      // The root's bytes are its stat alone, without the marker and name that walk writes for the
      // directories below it.
      write_stat(root, out);
      spans.back().end = out.current_offset();
      // The root's place is 0 and stays 0: its span has no dir_place, so the loop below does not
      // write over it.
      places_.push_back(0);
      walk(root, 0, out, spans);
      // The spans are read from image_ directly afterwards, so the stream must have handed over
      // all its bytes by then.
      out.flush();
    }
    Bytes scratch;
    binds_.reserve(spans.size());
    // Spans run parent first, so a place is filled in before a child reads it. For root, directory
    // a and file a/b the places are 0, 0 and 1: handling a sets places_[1] from place 0 and the
    // name "a", and b is then hashed with places_[1].
    for (const Span& s : spans) {
      const std::span<const std::uint8_t> bytes(image_.data() + s.start, s.end - s.start);
      binds_.emplace_back(s.node, placed_hash(places_[s.place], bytes, scratch));
      // A directory's place comes from its parent's place and its own name, not from its stat. A
      // change of a directory's flags or password hash therefore changes its own bind but leaves
      // the binds of everything below it as they were.
      if (s.dir_place != kNoPlace) {
        const std::string& name = s.node->name;
        places_[s.dir_place] = placed_hash(
            places_[s.place], std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), scratch);
      }
    }
  }

  std::vector<std::pair<const HUFF_ENTRY*, std::uint64_t>> binds_;

 private:
  static constexpr std::size_t kNoPlace = static_cast<std::size_t>(-1);
  struct Span {
    const HUFF_ENTRY* node;
    std::uint64_t start, end;
    std::size_t place = 0;             // the place of the node's directory
    std::size_t dir_place = kNoPlace;  // a directory's own place
  };

  // Places are numbered in header order, so a directory's place is known before its children's
  // records are hashed.
  void walk(const HUFF_DIR& dir, std::size_t place, STREAM_WRITE& out, std::vector<Span>& spans) {
    for (const auto& child : dir.children) {
      // The end is 0 for now; it is known once the node's bytes are written.
      Span span{child.get(), out.current_offset(), 0, place};
      if (const HUFF_DIR* sub = child->as_dir()) {
        out.put('D');
        out.write(reinterpret_cast<const std::uint8_t*>(sub->name.data()), sub->name.size());
        out.put(0);
        write_stat(*sub, out);
        // The span is closed before the descent, so a directory's bind covers its own marker, name
        // and stat but none of its children's records.
        span.end = out.current_offset();
        span.dir_place = places_.size();
        // This only reserves the slot that dir_place numbers; the constructor fills it in when it
        // reaches the directory's span.
        places_.push_back(0);
        spans.push_back(span);
        walk(*sub, span.dir_place, out, spans);
      } else {
        write_header_into(*child, out);
        span.end = out.current_offset();
        spans.push_back(span);
      }
    }
  }

  Bytes image_;
  std::vector<std::uint64_t> places_;
};

}  // namespace

std::vector<std::pair<const HUFF_ENTRY*, std::uint64_t>> entry_binds(const HUFF_DIR& root) {
  // The root comes first, then each node ahead of what it holds. attach_section pairs these binds
  // with nodes by position, so this order and that of in_bind_order must stay the same.
  return std::move(BindWalk(root).binds_);
}

namespace {

void data_end_below(const HUFF_DIR& dir, std::uint64_t& end) {
  for (const auto& child : dir.children) {
    if (const HUFF_DIR* sub = child->as_dir()) {
      data_end_below(*sub, end);
    } else {
      // A record without data still names its offset, inside the data area.
      const HUFF_FILE& f = *child->as_file();
      // The packed size is one more than the data's length: offset 100 with packed size 11 ends at
      // 110. The max keeps a packed size of 0 from wrapping, so it ends at its offset as 1 does.
      // The sum is made in 64 bits because two 32-bit fields can add up to more than 32 bits hold.
      end = std::max<std::uint64_t>(end, std::uint64_t{f.offset} + std::max<std::uint32_t>(f.packed_size, 1) - 1);
    }
  }
}

}  // namespace

std::uint64_t data_end(const HUFF_DIR& root) {
  // With no files the data end where the prologue does, so a section of an empty tree begins right
  // there.
  std::uint64_t end = kPrologueSize;
  data_end_below(root, end);
  return end;
}

// ---- writing ----------------------------------------------------------------------------

namespace {

// A record is a head of 14 bytes (kind 1, flags 1, bind 8, payload length 4) and then the payload.
// SectionParser, zero_records_bound and section_end_from_head all step by this layout, so a change
// here must be made in each of them.
void put_record(Bytes& out, RecordKind kind, std::uint8_t flags, std::uint64_t bind, const Bytes& payload) {
  out.push_back(static_cast<std::uint8_t>(kind));
  out.push_back(flags);
  append_be64(out, bind);
  append_be32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Kind and flags go out as they were read, so records this program does not interpret survive a
// rewrite. The bind is the caller's, newly computed, since the entry's header record may have
// changed.
void put_other(Bytes& out, const OtherRecord& r, std::uint64_t bind) {
  out.push_back(r.kind);
  out.push_back(r.flags);
  append_be64(out, bind);
  append_be32(out, static_cast<std::uint32_t>(r.payload.size()));
  out.insert(out.end(), r.payload.begin(), r.payload.end());
}

// Writes one record for each field that is set, reusing p as the payload buffer, which is why it
// is cleared before each use. Link, lock, coding, wide size and wide extent go out critical; the
// other kinds written here do not. An entry with nothing set adds no bytes.
void put_entry(Bytes& out, const EntryExtension& e, std::uint64_t bind, std::optional<std::uint64_t> hard_link) {
  assert(!e.full_name || (e.full_name->size() >= kMinLongName && e.full_name->size() <= kMaxLongName));
  assert(!e.link_target || (!e.link_target->empty() && e.link_target->size() <= kMaxLinkTarget));
  Bytes p;
  if (e.full_name) {
    put_text(p, *e.full_name);
    put_record(out, RecordKind::long_name, 0, bind, p);
  }
  if (e.link_target) {
    p.clear();
    put_text(p, *e.link_target);
    put_record(out, RecordKind::link, kRecordCritical, bind, p);
  }
  if (e.metadata) {
    p.clear();
    append_be16(p, e.metadata->mode);
    // A negative count of seconds is stored as its two's complement bits, so -1 becomes eight
    // bytes of 0xFF; the parser casts back to a signed value.
    append_be64(p, static_cast<std::uint64_t>(e.metadata->mtime_seconds));
    append_be32(p, e.metadata->mtime_nanoseconds);
    put_record(out, RecordKind::metadata, 0, bind, p);
  }
  if (e.lock) {
    p.clear();
    const auto bytes = serialize(*e.lock);
    p.assign(bytes.begin(), bytes.end());
    put_record(out, RecordKind::lock, kRecordCritical, bind, p);
  }
  if (e.coding) {
    p.clear();
    // The method byte comes first for every coding and is already in p when a row's write_record
    // is called. The parser likewise hands read_record the payload with that byte still in front.
    p.push_back(static_cast<std::uint8_t>(e.coding->method));
    const AlgorithmRow* row = find_coding(p[0], Direction::unpacking);
    if (row != nullptr && row->write_record != nullptr) {
      row->write_record(CodingDescription{p[0], e.coding->dictionary, e.coding->window_log}, p);
    } else if (e.coding->method == CodingMethod::format) {
      // This makes the payload two bytes, the length the parser insists on for a format coding.
      p.push_back(e.coding->format_code);
    }
    put_record(out, RecordKind::coding, kRecordCritical, bind, p);
  }
  if (e.wide_size) {
    p.clear();
    append_be64(p, *e.wide_size);
    put_record(out, RecordKind::wide, kRecordCritical, bind, p);
  }
  if (e.wide_extent) {
    p.clear();
    append_be64(p, e.wide_extent->offset);
    append_be64(p, e.wide_extent->length);
    put_record(out, RecordKind::wide_extent, kRecordCritical, bind, p);
  }
  if (e.special) {
    p.clear();
    // The payload is one byte of kind and two 32-bit numbers, 9 bytes in all, and the parser
    // accepts no other length.
    p.push_back(static_cast<std::uint8_t>(e.special->kind));
    append_be32(p, e.special->major);
    append_be32(p, e.special->minor);
    put_record(out, RecordKind::special, 0, bind, p);
  }
  // The record's presence is the whole message, so its payload is empty.
  if (e.destructs) put_record(out, RecordKind::destructs, 0, bind, {});
  if (e.holes) {
    p.clear();
    append_be64(p, *e.holes);
    put_record(out, RecordKind::holes, 0, bind, p);
  }
  // The link is held in memory as a pointer to a node, which means nothing in a file; the caller
  // passes the bind of that node instead.
  if (hard_link) {
    p.clear();
    append_be64(p, *hard_link);
    put_record(out, RecordKind::hard_link, 0, bind, p);
  }
  for (const OtherRecord& r : e.others) put_other(out, r, bind);
}

// The owners of the entries' metadata, the most common first (the first met of those as
// common), the others in the order they are first met; each entry's index into them.
struct OwnerTable {
  std::vector<Owner> owners;
  // The inverse of owners: the owner at position i maps to i.
  std::map<Owner, std::uint32_t> index;
};

// The order matters because the owner at index 0 needs no O record for its entries. Putting the
// most common one there leaves the fewest O records to write.
OwnerTable owner_table(const std::vector<std::pair<const HUFF_ENTRY*, std::uint64_t>>& binds) {
  std::map<Owner, std::pair<std::size_t, std::size_t>> seen;  // owner: count, first met
  // Pointers to the keys stay valid while seen grows, because a std::map does not move its nodes
  // on insertion.
  std::vector<const Owner*> met;                              // keys of seen, in the order met
  for (const auto& [node, bind] : binds) {
    const EntryExtension* e = records_of(*node);
    if (e == nullptr || !e->metadata || !e->metadata->owner) continue;
    const auto [it, added] = seen.try_emplace(*e->metadata->owner, 0, met.size());
    if (added) met.push_back(&it->first);
    ++it->second.first;
  }
  OwnerTable table;
  if (met.empty()) return table;
  std::size_t first = 0;
  for (std::size_t i = 1; i < met.size(); ++i) {
    // The comparison is strict, so of equally common owners the one met first wins. Owners met as
    // A, B, B, C, C count 1, 2 and 2: B becomes first, and the table is B, A, C.
    if (seen[*met[i]].first > seen[*met[first]].first) first = i;
  }
  table.owners.push_back(*met[first]);
  for (std::size_t i = 0; i < met.size(); ++i) {
    if (i != first) table.owners.push_back(*met[i]);
  }
  for (std::uint32_t i = 0; i < table.owners.size(); ++i) table.index[table.owners[i]] = i;
  return table;
}

void put_owners(Bytes& out, const OwnerTable& table) {
  // Without owners no U record is written, and the reader then leaves the entries' metadata
  // without an owner.
  if (table.owners.empty()) return;
  Bytes p;
  append_be32(p, static_cast<std::uint32_t>(table.owners.size()));
  for (const Owner& o : table.owners) {
    assert(o.user.size() <= kMaxOwnerName && o.group.size() <= kMaxOwnerName);
    append_be32(p, o.uid);
    append_be32(p, o.gid);
    // A name's length is a single byte, so it must not pass 255. With two empty names an owner
    // takes 4 + 4 + 1 + 1 = 10 bytes, the least size take_owners reckons with.
    p.push_back(static_cast<std::uint8_t>(o.user.size()));
    put_text(p, o.user);
    p.push_back(static_cast<std::uint8_t>(o.group.size()));
    put_text(p, o.group);
  }
  put_record(out, RecordKind::owners, kRecordUnbound, 0, p);
}

// The O record of an entry whose owner is not the table's first.
void put_owner(Bytes& out, const EntryExtension& e, std::uint64_t bind, const OwnerTable& table) {
  // The table was built from the same tree, so each owner found here is in it; at() would throw
  // for one that is not.
  if (!e.metadata || !e.metadata->owner) return;
  const std::uint32_t index = table.index.at(*e.metadata->owner);
  // The reader gives the table's first owner to an entry with metadata and no O record, so index 0
  // can be left out.
  if (index == 0) return;
  Bytes p;
  append_be32(p, index);
  put_record(out, RecordKind::owner, 0, bind, p);
}

}  // namespace

// Builds the section as the magic, the unbound records (dictionaries, others, table of owners),
// the entries' records in header order, and the tail. The binds are taken from the tree as it is
// now, so a later change to a header record or to a directory's name detaches the records
// concerned.
std::vector<std::uint8_t> extension_bytes(const HUFF_DIR& root, const Extension& extension) {
  const auto binds = entry_binds(root);
  const bool none = std::none_of(binds.begin(), binds.end(), [](const auto& b) { return records_of(*b.first); });
  // A tree without any records gets no section at all, not an empty one.
  if (none && extension.dictionaries.empty() && extension.others.empty()) return {};
  Bytes out(kExtensionMagic.begin(), kExtensionMagic.end());
  for (const Dictionary& d : extension.dictionaries) {
    // These are the limits the parser enforces, so a dictionary that breaks them would make the
    // whole section unreadable.
    assert(d.id != 0 && !d.bytes.empty() && d.bytes.size() <= kMaxDictionarySize);
    Bytes p;
    append_be32(p, d.id);
    p.insert(p.end(), d.bytes.begin(), d.bytes.end());
    put_record(out, RecordKind::dictionary, kRecordUnbound, 0, p);
  }
  for (const OtherRecord& r : extension.others) put_other(out, r, 0);
  const OwnerTable owners = owner_table(binds);
  put_owners(out, owners);
  // A second index over the same binds, by node this time: a hard link may name any file, so all
  // the binds must be at hand before the first entry is written.
  std::unordered_map<const HUFF_ENTRY*, std::uint64_t> bind_of;
  for (const auto& [node, bind] : binds) bind_of.emplace(node, bind);
  for (const auto& [node, bind] : binds) {
    const EntryExtension* e = records_of(*node);
    if (e == nullptr) continue;
    std::optional<std::uint64_t> hard_link;
    if (e->hard_link_of != nullptr) {
      // A link to a node outside this tree finds no bind, and the entry is then written without a
      // hard link record.
      if (const auto it = bind_of.find(e->hard_link_of); it != bind_of.end()) hard_link = it->second;
    }
    put_entry(out, *e, bind, hard_link);
    put_owner(out, *e, bind, owners);
  }
  // The length counts the whole section, with the tail of 20 bytes that starts here. A magic of 8
  // bytes and 100 bytes of records give 128.
  append_be32(out, static_cast<std::uint32_t>(out.size() + kSectionTailSize));
  // The sum covers everything before it, the length included, so the length has to be appended
  // first. In a section of 128 bytes that is the first 112; the sum itself and the closing magic
  // are left out.
  append_be64(out, Checksum::of(out));
  out.insert(out.end(), kExtensionMagic.begin(), kExtensionMagic.end());
  return out;
}

// ---- reading ----------------------------------------------------------------------------

namespace {

constexpr std::size_t kMagicWords = 7;  // "HUF.ext"; the eighth byte is the version

// The version byte is not compared, so a section of another version is still recognised as one,
// and check_frame can name its version instead of calling the magic damaged.
bool has_magic(std::span<const std::uint8_t> b) {
  return b.size() >= kMagicWords &&
         std::equal(kExtensionMagic.begin(), kExtensionMagic.begin() + kMagicWords, b.begin());
}

// The problem with a name of the N record, or none.
const char* long_name_problem(std::span<const std::uint8_t> p) {
  if (p.size() < kMinLongName || p.size() > kMaxLongName) return "a long name of a length outside 64 to 255 bytes";
  // A name is one component of a path: a slash would split it, and a zero byte would end it early
  // wherever it is used as a C string.
  if (std::find(p.begin(), p.end(), 0) != p.end() || std::find(p.begin(), p.end(), '/') != p.end()) {
    return "a long name holding a zero byte or /";
  }
  return nullptr;
}

// The name of a kind that one entry may have once, for the problem of two.
const char* once_kind_name(std::uint8_t kind) {
  switch (static_cast<RecordKind>(kind)) {
    case RecordKind::metadata:
      return "metadata";
    case RecordKind::long_name:
      return "long name";
    case RecordKind::link:
      return "link";
    case RecordKind::lock:
      return "lock";
    case RecordKind::wide:
      return "wide size";
    case RecordKind::wide_extent:
      return "wide extent";
    case RecordKind::destructs:
      return "self-destruction";
    case RecordKind::special:
      return "special file";
    case RecordKind::holes:
      return "holes";
    case RecordKind::owner:
      return "owner";
    default:
      return "coding";
  }
}

// Reads one section front to back, then checks what can be judged only once all records are known.
// The section's bytes are viewed, not copied, while parsing. kept must be sorted, as it is
// searched by halves; null keeps the records of every bind.
class SectionParser {
 public:
  SectionParser(std::span<const std::uint8_t> s, const std::vector<std::uint64_t>* kept) : s_(s), kept_(kept) {}

  SectionRead run() {
    SectionRead read;
    // The order is fixed: the records are read only after the frame has matched its checksum, and
    // give_owners searches not_kept_, which checked_records has sorted. On a failure out_ is not
    // handed over, so the caller gets no partial records.
    if (!check_frame() || !checked_records() || !give_owners()) {
      read.status = ExtensionStatus::damaged;
      read.problem = problem_;
      return read;
    }
    read.status = ExtensionStatus::ok;
    read.records = std::move(out_);
    return read;
  }

 private:
  // Returns false so that a check can report and leave in one statement. A later call replaces the
  // earlier problem, which checked_records relies on.
  bool fail(std::string what) {
    problem_ = std::move(what);
    return false;
  }

  bool check_frame() {
    // This comes first because the views of the tail and the version below need at least this many
    // bytes.
    if (s_.size() < kSectionHeadSize + kSectionTailSize) return fail("the section is shorter than its head and tail");
    const auto tail = s_.last(kSectionTailSize);
    if (!has_magic(s_) || !has_magic(tail.subspan(12))) return fail("the section's magic is damaged");
    // Both copies of the version are checked ahead of length and checksum, so a section of another
    // version is reported as that and not as a mismatch.
    for (const std::uint8_t version : {s_[kMagicWords], tail[12 + kMagicWords]}) {
      if (version != kExtensionMagic[kMagicWords]) {
        return fail("the section is of version " + std::to_string(version) + ", which this program does not read");
      }
    }
    // The length field is the first 4 bytes of the tail, the checksum the next 8 and the closing
    // magic the last 8. The sum therefore covers all but the last 16 bytes.
    if (load_be(tail.first(4)) != s_.size()) return fail("the section's length is not its own");
    if (load_be(tail.subspan(4, 8)) != Checksum::of(s_.first(s_.size() - 16))) {
      return fail("the section does not match its checksum");
    }
    return true;
  }

  // The records, and then the kinds twice for one bind among those not kept: the first such
  // record is the problem when it comes before the one that failed.
  bool checked_records() {
    const bool ok = records();
    // Sorting puts equal kinds of one bind next to each other, the earlier record first.
    // give_owners also needs the order by bind for its search.
    std::sort(not_kept_.begin(), not_kept_.end(), [](const NotKept& a, const NotKept& b) {
      return a.bind != b.bind ? a.bind < b.bind : a.kind != b.kind ? a.kind < b.kind : a.record < b.record;
    });
    const NotKept* twice = nullptr;
    for (std::size_t i = 0; i < not_kept_.size(); ++i) {
      if (i == 0 || not_kept_[i].bind != not_kept_[i - 1].bind) {
        ++out_.binds_not_kept;
      } else if (not_kept_[i].kind != 0 && not_kept_[i].kind == not_kept_[i - 1].kind &&
                 (twice == nullptr || not_kept_[i].record < twice->record)) {
        twice = &not_kept_[i];
      }
    }
    // For a kept bind, a repeat fails at the record itself; for the others it comes to light here.
    // When reading also failed, record_ is the number of the record that failed, so a repeat ahead
    // of it takes its place as the reported problem.
    if (twice != nullptr && (ok || twice->record < record_)) {
      return fail(std::string("two ") + once_kind_name(twice->kind) + " records for one entry");
    }
    return ok;
  }

  bool records() {
    // A bind for each record of metadata's size, or for each bind kept.
    std::size_t binds = s_.size() / (kRecordHeadSize + 14);
    if (kept_ != nullptr) binds = std::min(binds, kept_->size());
    index_.reserve(binds);
    out_.entries.reserve(binds);  // an entry's records are not moved again as the list grows
    std::size_t at = kSectionHeadSize;
    const std::size_t end = s_.size() - kSectionTailSize;
    while (at < end) {
      // The bounds are compared with what is left, end - at, rather than by adding to at, so a
      // large claimed length cannot carry a sum past the end unnoticed.
      if (end - at < kRecordHeadSize) return fail("a record is cut off by the section's end");
      const std::uint8_t kind = s_[at];
      const std::uint8_t flags = s_[at + 1];
      const std::uint64_t bind = load_be(s_.subspan(at + 2, 8));
      const std::uint64_t length = load_be(s_.subspan(at + 10, 4));
      at += kRecordHeadSize;
      if (length > end - at) return fail("a record runs past the section's end");
      const auto payload = s_.subspan(at, static_cast<std::size_t>(length));
      at += static_cast<std::size_t>(length);
      // The writer gives unbound records the bind 0, and any other value is taken as damage.
      if ((flags & kRecordUnbound) != 0 && bind != 0) return fail("an unbound record with a bind");
      if (!take(kind, flags, bind, payload)) return false;
      // record_ goes up only after a record is taken, so after a failure it still numbers the
      // record that failed. The interrupt check comes once in 65536 records.
      if ((++record_ & 0xFFFF) == 0) check_interrupt();
    }
    return true;
  }

  // Every O record checked, its bind kept or not (it names an owner of the table, for an entry
  // with metadata); then every kept entry with metadata its owner: the table's first, or the one
  // its O record names.
  bool give_owners() {
    // These checks wait until all records are read, because the metadata or the table of owners
    // may follow an O record in the section.
    for (const auto& [bind, index] : owner_records_) {
      const auto at = index_.find(bind);
      bool metadata = false;
      if (at != index_.end()) {
        metadata = out_.entries[at->second].second.metadata.has_value();
      } else {
        // For a bind not kept there is no entry to ask, only notes. The probe is compared by bind
        // alone, which finds the whole run of notes for that bind in the sorted list.
        const auto range = std::equal_range(not_kept_.begin(), not_kept_.end(), NotKept{bind, 0, 0},
                                            [](const NotKept& a, const NotKept& b) { return a.bind < b.bind; });
        metadata = std::any_of(range.first, range.second, [](const NotKept& n) {
          return n.kind == static_cast<std::uint8_t>(RecordKind::metadata);
        });
      }
      if (!metadata) return fail("an owner record for an entry without metadata");
      if (owners_.empty()) return fail("an owner record without a table of owners");
      if (index >= owners_.size()) return fail("an owner record past the table of owners");
    }
    if (owners_.empty()) return true;
    for (auto& [bind, e] : out_.entries) {
      if (!e.metadata) continue;
      const auto named = owner_of_.find(bind);
      // An entry without an O record gets owner 0, the counterpart of put_owner leaving that index
      // out. Entries without metadata get no owner.
      e.metadata->owner = owners_[named != owner_of_.end() ? named->second : 0];
    }
    return true;
  }

  // U: count u32, then each owner: uid u32, gid u32, the user's name and the group's, each a
  // length u8 and its bytes (no zero byte, no "/").
  bool take_owners(std::span<const std::uint8_t> p) {
    if (owners_read_) return fail("two tables of owners");
    owners_read_ = true;
    if (p.size() < 4) return fail("a table of owners of " + std::to_string(p.size()) + " bytes");
    const std::uint64_t count = load_be(p.first(4));
    // The count is checked against the bytes before anything is reserved by it. An owner takes at
    // least 10 bytes, so a payload of 34 bytes holds (34 - 4) / 10 = 3 owners at most, and a count
    // of 4 is refused.
    if (count == 0 || count > kMaxOwners || count > (p.size() - 4) / 10) {
      return fail("a table of " + std::to_string(count) + " owners in " + std::to_string(p.size()) + " bytes");
    }
    std::size_t at = 4;
    // Reads one name at the shared position and moves past it. False means the whole table is
    // refused, so the position is not restored.
    const auto name = [&](std::string& out) {
      // The length is compared with the bytes after the length byte: at position 10 of 14 there
      // are 3 left, so a length of 4 is refused. An empty name is accepted.
      if (at >= p.size() || p[at] > p.size() - at - 1) return false;
      const std::size_t length = p[at++];
      const auto bytes = p.subspan(at, length);
      if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end() ||
          std::find(bytes.begin(), bytes.end(), '/') != bytes.end()) {
        return false;
      }
      out.assign(bytes.begin(), bytes.end());
      at += length;
      return true;
    };
    owners_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      Owner o;
      if (p.size() - at < 8) return fail("a table of owners cut short");
      o.uid = static_cast<std::uint32_t>(load_be(p.subspan(at, 4)));
      o.gid = static_cast<std::uint32_t>(load_be(p.subspan(at + 4, 4)));
      at += 8;
      if (!name(o.user) || !name(o.group)) return fail("a table of owners with a name that does not read");
      owners_.push_back(std::move(o));
    }
    // The count and the payload's length must agree exactly, so that no bytes of the table go
    // unread.
    if (at != p.size()) return fail("a table of owners with bytes after its last");
    return true;
  }

  // The entry a bound record goes to: the bind's own, or one that is dropped when the bind is
  // not kept (the record is then noted by its bind alone).
  EntryExtension& entry(std::uint64_t bind) {
    // Also tells the caller, through not_kept_record_, which sort of entry it got; once and the O
    // record's case look at it after this call. The reference is good until the next call, which
    // may move the list.
    not_kept_record_ = kept_ != nullptr && !std::binary_search(kept_->begin(), kept_->end(), bind);
    if (not_kept_record_) {
      // The kind stays 0, which means free to repeat, until once or the O record's case puts the
      // real one in.
      not_kept_.push_back({bind, 0, record_});
      // Cleared for each such record, so nothing carries over from one bind not kept to the next
      // and the memory does not build up.
      dropped_ = EntryExtension{};
      return dropped_;
    }
    // The index holds positions and not pointers, since the list of entries may move as it grows.
    const auto [it, added] = index_.try_emplace(bind, out_.entries.size());
    if (added) out_.entries.emplace_back(bind, EntryExtension{});
    return out_.entries[it->second].second;
  }

  // Sets a field of the entry, once.
  template <typename T>
  bool once(std::optional<T>& field, T value, const char* what) {
    // The argument field comes from a call of entry, which has run by now and set the flag for
    // this very record. The last note is therefore this record's.
    if (not_kept_record_) {
      not_kept_.back().kind = kind_;  // checked with the others of its bind at the end
      return true;
    }
    // The first value is not replaced: a second record of the same kind makes the section damaged.
    if (field) return fail(std::string("two ") + what + " records for one entry");
    field = std::move(value);
    return true;
  }

  // Takes one record: checks that its payload is well formed, then stores it by kind. True also
  // covers a record that is merely not understood, which goes to others; false means damage, with
  // the problem set. Whether a record suits its entry is left to attach_section, as the tree is
  // not known here.
  bool take(std::uint8_t kind, std::uint8_t flags, std::uint64_t bind, std::span<const std::uint8_t> p) {
    kind_ = kind;
    // Cleared here because an unbound record does not go through entry, and the flag would
    // otherwise keep the last record's answer.
    not_kept_record_ = false;
    const bool known_flags = (flags & ~(kRecordCritical | kRecordUnbound)) == 0;
    const bool unbound = (flags & kRecordUnbound) != 0;
    // Keeps kind, flags and payload whole, so that unknown_critical can judge the record and
    // put_other can write it again. Several such records may share one bind.
    const auto other = [&]() {
      OtherRecord r{kind, flags, Bytes(p.begin(), p.end())};
      if (unbound) {
        out_.others.push_back(std::move(r));
      } else {
        entry(bind).others.push_back(std::move(r));
      }
      return true;
    };
    // A flag bit this program does not know sends the record to others even when its kind is
    // known.
    if (!known_flags) return other();
    const auto bound_kind = [&](const char* what) {
      if (unbound) return fail(std::string("an unbound ") + what + " record");
      return true;
    };
    switch (static_cast<RecordKind>(kind)) {
      case RecordKind::metadata: {
        if (!bound_kind("metadata")) return false;
        if (p.size() != 14) return fail("a metadata record of " + std::to_string(p.size()) + " bytes");
        Metadata m;
        m.mode = static_cast<std::uint16_t>(load_be(p.first(2)));
        m.mtime_seconds = static_cast<std::int64_t>(load_be(p.subspan(2, 8)));
        m.mtime_nanoseconds = static_cast<std::uint32_t>(load_be(p.subspan(10, 4)));
        // Twelve bits are allowed, the permissions with set-user-ID, set-group-ID and sticky; the
        // bits that give a file's type are not.
        if ((m.mode & ~07777) != 0) return fail("a metadata record with mode bits past 07777");
        if (m.mtime_nanoseconds >= 1000000000u) return fail("a metadata record with 10^9 nanoseconds or more");
        return once(entry(bind).metadata, m, "metadata");
      }
      case RecordKind::long_name: {
        if (!bound_kind("long name")) return false;
        if (const char* problem = long_name_problem(p)) return fail(problem);
        return once(entry(bind).full_name, std::string(p.begin(), p.end()), "long name");
      }
      case RecordKind::link: {
        if (!bound_kind("link")) return false;
        if (p.empty() || p.size() > kMaxLinkTarget) return fail("a link target of a length outside 1 to 4095 bytes");
        if (std::find(p.begin(), p.end(), 0) != p.end()) return fail("a link target holding a zero byte");
        return once(entry(bind).link_target, std::string(p.begin(), p.end()), "link");
      }
      case RecordKind::lock: {
        if (!bound_kind("lock")) return false;
        // The faults are sorted into two outcomes: a derivation that is not known is carried along
        // in others, while a bad length, unknown flags or limits out of range make the section
        // damaged.
        const ParsedRecord parsed = parse_lock_record(p);
        const LockRecord& k = parsed.record;
        switch (parsed.fault) {
          case RecordFault::none:
            return once(entry(bind).lock, k, "lock");
          case RecordFault::length:
            return fail("a lock record of " + std::to_string(p.size()) + " bytes");
          case RecordFault::kdf:
            return other();  // a derivation this program does not know
          case RecordFault::flags:
            return fail("a lock record with unknown lock flags");
          case RecordFault::opslimit:
            return fail("a lock record asking for " + std::to_string(k.params.opslimit) + " passes");
          case RecordFault::memlimit:
            return fail("a lock record asking for " + std::to_string(k.params.memlimit_kib) + " KiB");
        }
        return fail("a lock record that does not read");
      }
      case RecordKind::coding: {
        if (!bound_kind("coding")) return false;
        if (p.empty()) return fail("an empty coding record");
        Coding c;
        c.method = static_cast<CodingMethod>(p[0]);
        if (c.method == CodingMethod::stored || c.method == CodingMethod::sealed) {
          if (p.size() != 1) {
            return fail(std::string(c.method == CodingMethod::stored ? "a stored" : "a sealed") + " coding record of " +
                        std::to_string(p.size()) + " bytes");
          }
        } else if (c.method == CodingMethod::format) {
          if (p.size() != 2) return fail("a format coding record of " + std::to_string(p.size()) + " bytes");
          // Codes outside 1 to 4 go to others. Whether an LZW code is allowed depends on the
          // file's size and extent, which come in other records, so attach_section decides that.
          c.format_code = p[1];
          // LZW only for a file below 4 GiB in the wide area (its memory grows with the file).
          if (c.format_code < 1 || c.format_code > 4) return other();
        } else if (const AlgorithmRow* row = find_coding(p[0], Direction::unpacking);
                   row != nullptr && row->read_record != nullptr) {
          std::string problem;
          const std::optional<CodingDescription> read = row->read_record(p, problem);
          if (!read) return fail(problem);
          c.dictionary = read->dictionary;
          c.window_log = read->window_log;
        } else {
          return other();  // a coding this program does not know: critical, so not extracted
        }
        return once(entry(bind).coding, c, "coding");
      }
      case RecordKind::wide: {
        if (!bound_kind("wide size")) return false;
        if (p.size() != 8) return fail("a wide size record of " + std::to_string(p.size()) + " bytes");
        return once(entry(bind).wide_size, load_be(p), "wide size");
      }
      case RecordKind::wide_extent: {
        if (!bound_kind("wide extent")) return false;
        if (p.size() != 16) return fail("a wide extent record of " + std::to_string(p.size()) + " bytes");
        const WideExtent extent{load_be(p.first(8)), load_be(p.subspan(8))};
        // An end past 64 bits wraps round and comes out below the offset: offset 2^64 - 10 with
        // length 20 gives 10, and is refused. Later sums of offset and length can rely on this.
        if (extent.length == 0 || extent.offset + extent.length < extent.offset) {
          return fail("a wide extent of " + std::to_string(extent.length) + " bytes at " +
                      std::to_string(extent.offset));
        }
        return once(entry(bind).wide_extent, extent, "wide extent");
      }
      case RecordKind::destructs: {
        if (!bound_kind("self-destruction")) return false;
        if (!p.empty()) return fail("a self-destruction record of " + std::to_string(p.size()) + " bytes");
        EntryExtension& e = entry(bind);
        // The field is a plain bool, so it is dressed as an optional to let once make its usual
        // check for a repeat. For a bind not kept, once leaves the optional empty.
        std::optional<bool> field = e.destructs ? std::optional<bool>(true) : std::nullopt;
        if (!once(field, true, "self-destruction")) return false;
        e.destructs = field.value_or(false);
        return true;
      }
      case RecordKind::hard_link: {
        if (!bound_kind("hard link")) return false;
        if (p.size() != 8) return fail("a hard link record of " + std::to_string(p.size()) + " bytes");
        // Only the other file's bind is stored here; attach_section turns it into a pointer when
        // it knows the nodes.
        return once(entry(bind).hard_link_bind, load_be(p), "hard link");
      }
      case RecordKind::dictionary: {
        if (!unbound) return fail("a dictionary record bound to an entry");
        // The payload is an id of 4 bytes and at least one byte of dictionary.
        if (p.size() < 5 || p.size() - 4 > kMaxDictionarySize) {
          return fail("a dictionary record of " + std::to_string(p.size()) + " bytes");
        }
        Dictionary d{static_cast<std::uint32_t>(load_be(p.first(4))), Bytes(p.begin() + 4, p.end())};
        if (d.id == 0) return fail("a dictionary of id 0");
        if (!dictionary_ids_.insert(d.id).second) return fail("two dictionaries of id " + std::to_string(d.id));
        out_.dictionaries.push_back(std::move(d));
        return true;
      }
      case RecordKind::special: {
        if (!bound_kind("special file")) return false;
        if (p.size() != 9) return fail("a special file record of " + std::to_string(p.size()) + " bytes");
        Special sp{static_cast<char>(p[0]), static_cast<std::uint32_t>(load_be(p.subspan(1, 4))),
                   static_cast<std::uint32_t>(load_be(p.subspan(5, 4)))};
        // The kinds taken are FIFO, character device and block device; the numbers are major and
        // minor, which a FIFO must have as 0.
        if (sp.kind != 'p' && sp.kind != 'c' && sp.kind != 'b') return other();  // a kind this program does not know
        if (sp.kind == 'p' && (sp.major != 0 || sp.minor != 0)) return fail("a FIFO with a device number");
        return once(entry(bind).special, sp, "special file");
      }
      case RecordKind::holes: {
        if (!bound_kind("holes")) return false;
        if (p.size() != 8) return fail("a holes record of " + std::to_string(p.size()) + " bytes");
        const std::uint64_t bytes = load_be(p);
        // A file without holes has no such record, so 0 is refused here. The upper limit, the
        // file's size, is checked in attach_section.
        if (bytes == 0) return fail("a holes record of no hole");
        return once(entry(bind).holes, bytes, "holes");
      }
      case RecordKind::owners:
        if (!unbound) return fail("a table of owners bound to an entry");
        return take_owners(p);
      case RecordKind::owner: {
        if (!bound_kind("owner")) return false;
        if (p.size() != 4) return fail("an owner record of " + std::to_string(p.size()) + " bytes");
        const auto index = static_cast<std::uint32_t>(load_be(p));  // 0, the first, as in a zeroed record
        // Noted for binds kept and not kept alike, so that give_owners can check an O record even
        // when its entry is dropped.
        owner_records_.emplace_back(bind, index);
        entry(bind);  // the entry is known even when its metadata come later
        if (not_kept_record_) {
          not_kept_.back().kind = kind_;  // checked with the others of its bind at the end
          return true;
        }
        if (!owner_of_.emplace(bind, index).second) return fail("two owner records for one entry");
        return true;
      }
    }
    // A kind the switch does not list ends up here and is carried along, not refused.
    return other();
  }

  // A record of a bind not kept: its kind when one entry may have it once, else 0.
  struct NotKept {
    std::uint64_t bind;
    std::uint8_t kind;
    // The record's number in the section, which decides which of several repeats comes first.
    std::uint32_t record;
  };

  std::span<const std::uint8_t> s_;
  const std::vector<std::uint64_t>* kept_;
  std::string problem_;
  SectionRecords out_;
  std::uint32_t record_ = 0;  // the record being read, counted from 0
  std::uint8_t kind_ = 0;
  bool not_kept_record_ = false;
  EntryExtension dropped_;
  std::vector<NotKept> not_kept_;
  std::unordered_map<std::uint64_t, std::size_t> index_;
  std::unordered_set<std::uint32_t> dictionary_ids_;
  std::vector<Owner> owners_;  // the U record's
  bool owners_read_ = false;
  std::unordered_map<std::uint64_t, std::uint32_t> owner_of_;           // O records of kept binds: bind to index
  std::vector<std::pair<std::uint64_t, std::uint32_t>> owner_records_;  // every O record
};

}  // namespace

// Works on the bytes alone and touches no tree. When kept is given it must be in ascending order;
// binds missing from it are still checked, but reported only as a count.
SectionRead parse_section(std::span<const std::uint8_t> section, const std::vector<std::uint64_t>* kept) {
  return SectionParser(section, kept).run();
}

namespace {

// The nodes of dir in the order of entry_binds: each before what it holds.
void in_bind_order(HUFF_DIR& dir, std::vector<HUFF_ENTRY*>& out) {
  for (const auto& child : dir.children) {
    // The node goes in before the descent, as in BindWalk::walk. If the two orders differed,
    // attach_section would give records to the wrong nodes.
    out.push_back(child.get());
    if (HUFF_DIR* sub = child->as_dir()) in_bind_order(*sub, out);
  }
}

}  // namespace

ExtensionRead attach_section(HUFF_DIR& root, SectionRecords records) {
  // Hashes the whole tree for its binds. A caller that already has them, such as read_extension,
  // uses the other form and spares that work.
  return attach_section(root, std::move(records), entry_binds(root));
}

// First every record is checked against its node, then all are given out, then shared data and
// hard links are settled. Damage found in the first step leaves the tree untouched; damage found
// among the shared data takes the records off again. binds must come from this same tree, in its
// present order.
ExtensionRead attach_section(HUFF_DIR& root, SectionRecords records,
                             const std::vector<std::pair<const HUFF_ENTRY*, std::uint64_t>>& binds) {
  ExtensionRead read;
  // Each bind to its node; a bind two nodes share names neither.
  std::vector<HUFF_ENTRY*> in_order{&root};
  in_order.reserve(binds.size());
  in_bind_order(root, in_order);
  assert(in_order.size() == binds.size());
  std::unordered_map<std::uint64_t, HUFF_ENTRY*> nodes;
  nodes.reserve(binds.size());
  for (std::size_t i = 0; i < binds.size(); ++i) {
    const auto [it, added] = nodes.try_emplace(binds[i].second, in_order[i]);
    // Two nodes of one directory with identical record bytes have the same bind, and nothing tells
    // which one a record means. The entry stays in the map as null, so a third such node does not
    // claim it either.
    if (!added) it->second = nullptr;
  }
  // Given to the nodes once every record fits its node (moved once, from records).
  std::vector<std::pair<HUFF_ENTRY*, EntryExtension*>> matched;
  matched.reserve(records.entries.size());
  const auto damaged = [&](std::string what) {
    read.status = ExtensionStatus::damaged;
    read.problem = std::move(what);
    return read;
  };
  std::vector<std::pair<HUFF_ENTRY*, std::optional<std::uint64_t>>> hard_links;
  for (auto& [bind, e] : records.entries) {
    const auto it = nodes.find(bind);
    // Not damage: an entry whose header record has changed since the section was written has a new
    // bind, and its old records are counted and left off.
    if (it == nodes.end() || it->second == nullptr) {
      ++read.unbound;
      continue;
    }
    HUFF_ENTRY& node = *it->second;
    const bool is_root = &node == &root;
    const HUFF_FILE* file = node.as_file();
    if (is_root && (e.full_name || e.link_target)) return damaged("a long name or a link for the root");
    if (file == nullptr && (e.link_target || e.coding)) return damaged("a link or a coding for a directory");
    // A link or a stored file has data a reader of the format decodes (the shift cipher, code 3),
    // or, as written before, none it could (code 5); every other coding has code 5.
    const std::uint8_t code = file != nullptr ? file->flags & kCodeMask : 0;
    // For example, a link or a stored file with the cipher code passes, while a sealed file must
    // have the extension code.
    const bool ciphered = e.link_target || (e.coding && e.coding->method == CodingMethod::stored);
    if (file != nullptr && (e.link_target || e.coding) && code != kExtensionCode &&
        !(ciphered && code == flag_bits(AlgoCode::cipher))) {
      return damaged("a link or a coding for a file of code " + std::to_string(code));
    }
    if (e.link_target && e.coding) return damaged("a link with a coding");
    // The file must still show kWideSize here. That holds because the real sizes are put in only
    // after this loop.
    if (e.wide_size &&
        (file == nullptr || file->size != kWideSize || (file->flags & kCodeMask) != kExtensionCode || e.link_target)) {
      return damaged("a wide size for an entry that is not a wide file");
    }
    if (e.coding && e.coding->method == CodingMethod::format && !e.wide_size) {
      return damaged("a format coding for a file that is not wide");
    }
    // The check before this one has refused a format coding without a wide size, so the size can
    // be read here directly. The largest size allowed is kWideSize itself.
    if (e.coding && e.coding->method == CodingMethod::format && e.coding->format_code == flag_bits(AlgoCode::lzw) &&
        (!e.wide_extent || *e.wide_size > kWideSize)) {
      return damaged("an LZW coding for a file of 4 GiB or more");
    }
    // The record belongs to an entry that is locked by the header alone: one with a lock record,
    // or with the flag for self-destruction already set, is refused.
    if (e.destructs && (!node.locked() || node.self_destructs() || e.lock)) {
      return damaged("a self-destruction for an entry without a lock of the header's own");
    }
    // A packed size of 1 means no data within the header's reach, so the extent is the one place
    // the data can be. A coding must come along to say how to read them.
    if (e.wide_extent && (file == nullptr || (file->flags & kCodeMask) != kExtensionCode || file->packed_size != 1 ||
                          e.link_target || !e.coding)) {
      return damaged("a wide extent for an entry that is not a file in the wide area");
    }
    // The wide size is used where there is one, since file->size is still the header's kWideSize
    // at this point.
    if (e.holes && (file == nullptr || *e.holes > e.wide_size.value_or(file->size)))
      return damaged("holes beyond a file's size");
    if (e.special && (file == nullptr || file->size != 0 || e.link_target || e.coding)) {
      return damaged("a special file that is not an empty file of its own");
    }
    hard_links.emplace_back(&node, e.hard_link_bind);
    matched.emplace_back(&node, &e);
  }
  for (auto& [node, e] : matched) {
    // A wide size passed the check above only for a file, so as_file is not null here.
    if (e->wide_size) node->as_file()->size = *e->wide_size;  // the binds above took the header's
    node->records = std::move(*e);
  }
  // Entries of code 5 that share data share their coding too: the same data read two ways is
  // damage.
  {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<Coding>> coding_of;
    for (const auto& [node, bind] : binds) {
      const HUFF_FILE* file = node->as_file();
      // A packed size of 1 or less means no data to share. Files in the wide area fall under this
      // as well; their extents are compared in wide_extents_problem.
      if (file == nullptr || file->packed_size <= 1 || (file->flags & kCodeMask) != kExtensionCode) continue;
      const EntryExtension* e = records_of(*node);
      const std::optional<Coding> coding = e != nullptr ? e->coding : std::nullopt;
      const auto [it, added] = coding_of.try_emplace({file->offset, file->packed_size}, coding);
      // A missing coding counts as a value too. Two files at offset 500 with packed size 41 clash
      // when one is stored and the other sealed, and also when just one of them has a coding.
      if (!added && it->second != coding) {
        for (auto& [matched_node, e_unused] : matched) {
          // The size must go back before the records are cleared, because the wide size among them
          // is what marks the files that were changed.
          if (matched_node->records->wide_size) matched_node->as_file()->size = kWideSize;  // the header's again
          matched_node->records = {};
        }
        return damaged("two entries that share data with two codings");
      }
    }
  }
  // A hard link names an earlier file of the same data; any other it names is left alone (the
  // entry is then a file of its own).
  std::unordered_map<const HUFF_ENTRY*, std::size_t> order;  // made at the first hard link
  for (const auto& [node, bind] : hard_links) {
    if (!bind) continue;
    if (order.empty()) {
      // binds is in header order, so a smaller number means an earlier entry. It holds at least
      // the root, so after this the map is no longer empty.
      for (std::size_t i = 0; i < binds.size(); ++i) order.emplace(binds[i].first, i);
    }
    EntryExtension& e = node->records.edit();
    // The bind has served its purpose once it is resolved below; in the tree the link is the
    // pointer alone.
    e.hard_link_bind.reset();
    const auto it = nodes.find(*bind);
    const HUFF_FILE* file = node->as_file();
    const HUFF_FILE* first = it != nodes.end() && it->second != nullptr ? it->second->as_file() : nullptr;
    // The order test shuts out a later file and also the file itself, so links point backwards and
    // cannot form a loop. The null tests must stay in front of the ones that use the pointers.
    if (file == nullptr || first == nullptr || order[first] >= order[node] || first->packed_size <= 1 ||
        first->offset != file->offset || first->packed_size != file->packed_size) {
      // When the link was the entry's sole record, the entry goes back to having none, so that it
      // does not count as having records when a section is written.
      if (e.empty()) node->records = {};
      continue;
    }
    e.hard_link_of = first;
  }
  // The parser has already left out the binds not in kept, so they are added to those that found
  // no node here.
  read.unbound += records.binds_not_kept;
  read.extension.dictionaries = std::move(records.dictionaries);
  read.extension.others = std::move(records.others);
  read.status = ExtensionStatus::ok;
  return read;
}

// Judges a tail by its magic and the range of its length, and does not look at the checksum. All 8
// bytes of the magic must match, the version included, unlike in has_magic.
std::optional<std::uint32_t> section_length(std::span<const std::uint8_t> tail) {
  if (tail.size() != kSectionTailSize || !std::equal(kExtensionMagic.begin(), kExtensionMagic.end(), tail.begin() + 12))
    return std::nullopt;
  const std::uint64_t length = load_be(tail.first(4));
  if (length < kSectionHeadSize + kSectionTailSize || length > kMaxSectionSize) return std::nullopt;
  return static_cast<std::uint32_t>(length);
}

// Blanks the payloads in place and keeps the heads and lengths, so the later records and the
// section's length stay where they are. binds must be sorted. False means that no record matched
// and the section is unchanged.
bool zero_records_bound(std::vector<std::uint8_t>& section, std::span<const std::uint64_t> binds) {
  if (section.size() < kSectionHeadSize + kSectionTailSize) return false;
  const std::size_t records_end = section.size() - kSectionTailSize;
  const std::span<const std::uint8_t> bytes(section);
  bool changed = false;
  for (std::size_t at = kSectionHeadSize; at + kRecordHeadSize <= records_end;) {
    const std::uint64_t bind = load_be(bytes.subspan(at + 2, 8));
    const std::uint64_t size = load_be(bytes.subspan(at + 10, 4));
    const std::size_t payload = at + kRecordHeadSize;
    // A length that runs past the records ends the walk, since no later record could be found from
    // it. What was blanked before still gets its new checksum.
    if (size > records_end - payload) break;
    if (std::binary_search(binds.begin(), binds.end(), bind)) {
      std::fill_n(section.begin() + static_cast<std::ptrdiff_t>(payload), size, 0);
      changed = true;
    }
    at = payload + static_cast<std::size_t>(size);
  }
  if (!changed) return false;
  // The sum covers the records and the 4 bytes of length after them, the same stretch check_frame
  // verifies. It is written over the old one with the highest byte first: i = 0 shifts by 56, i =
  // 7 by 0.
  const std::uint64_t sum = Checksum::of(bytes.first(records_end + 4));
  for (int i = 0; i < 8; ++i) section[records_end + 4 + i] = static_cast<std::uint8_t>(sum >> (56 - 8 * i));
  return true;
}

namespace {

void wide_extents_below(const HUFF_DIR& dir, std::vector<std::pair<WideExtent, const HUFF_FILE*>>& extents) {
  for (const auto& child : dir.children) {
    if (const HUFF_DIR* sub = child->as_dir()) {
      wide_extents_below(*sub, extents);
    } else if (child->records->wide_extent) {
      // attach_section accepts an extent for files alone, so the node is a file here.
      extents.emplace_back(*child->records->wide_extent, child->as_file());
    }
  }
}

// Why the data the E records of root name are not where a wide area holds them: each inside the
// area the wide tail names, none overlapping another; empty when they are.
std::string wide_extents_problem(const HUFF_DIR& root, const STREAM_RW& packfile) {
  std::vector<std::pair<WideExtent, const HUFF_FILE*>> extents;
  wide_extents_below(root, extents);
  // A tree without extents is done here, and the wide tail is not read for it.
  if (extents.empty()) return {};
  const WideTailRead tail = read_wide_tail(packfile);
  if (tail.kind != WideTailRead::Kind::ok) return "data in a wide area, and no wide tail at the end of the file";
  // In order of offset, comparing each extent with the one before it is enough to find an overlap.
  std::sort(extents.begin(), extents.end(),
            [](const auto& a, const auto& b) { return a.first.offset < b.first.offset; });
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const WideExtent& e = extents[i].first;
    if (e.offset < tail.area.start || e.length > tail.area.end - e.offset) {
      return "the data of " + shown_on_err(extents[i].second->name) + " lie outside the wide area";
    }
    // An extent of 50 bytes at 100 ends at 150, so one at 140 overlaps it and one at 150 does not.
    // The sum cannot wrap, as the parser refused extents whose end does.
    if (i > 0 && e.offset < extents[i - 1].first.offset + extents[i - 1].first.length) {
      return "the data of " + shown_on_err(extents[i - 1].second->name) + " and " +
             shown_on_err(extents[i].second->name) + " overlap in the wide area";
    }
  }
  return {};
}

// Takes every record off node and below, as a damaged section leaves them.
void drop_records(HUFF_ENTRY& node) {
  // The size goes back to what the header holds while the wide size is still there to tell that it
  // was replaced.
  if (HUFF_FILE* file = node.as_file(); file != nullptr && node.records->wide_size) file->size = kWideSize;
  node.records = {};
  if (HUFF_DIR* dir = node.as_dir()) {
    for (const auto& child : dir->children) drop_records(*child);
  }
}

}  // namespace

// Where a section that begins at start ends, found by its records from its head, before limit:
// a header written back that stopped with bytes 4 to 7 at its spare copy leaves the section
// followed by the old header and its trailer. None when no tail of its own length is met.
std::optional<std::uint64_t> section_end_from_head(const STREAM_RW& packfile, std::uint64_t start,
                                                   std::uint64_t limit) {
  const std::uint64_t most = std::min<std::uint64_t>(limit, start + kMaxSectionSize);
  // Each step stands where either a record or the tail must begin. With start 1000 and one record
  // of 14 bytes of payload, it looks at 1008, then at 1036; a tail there must claim 1036 + 20 -
  // 1000 = 56 bytes, and the section ends at 1056.
  for (std::uint64_t at = start + kSectionHeadSize; at + kSectionTailSize <= most;) {
    std::array<std::uint8_t, kSectionTailSize> b{};
    if (packfile.reader(at, b.size()).read(b.data(), b.size()) != b.size()) return std::nullopt;
    // The claimed length must match the distance from start, so a record that merely has the magic
    // at the right spot is not taken for the tail.
    if (const auto length = section_length(b); length && *length == at + kSectionTailSize - start) {
      return at + kSectionTailSize;
    }
    // Read as a record's head, the bytes from 10 on are the payload's length. The step is at least
    // a head long even for an empty payload, so the loop comes to an end.
    at += kRecordHeadSize + load_be(std::span(b).subspan(10, 4));
  }
  return std::nullopt;
}

// Finds the section between the end of the data and the header, reads it, gives its records to the
// tree and checks the wide extents. The tree must be as the header gave it, since both data_end
// and the binds are worked out from it. When damage is reported the tree keeps no records.
ExtensionRead read_extension(const STREAM_RW& packfile, HUFF_DIR& root, std::uint32_t header_offset_read) {
  ExtensionRead read;
  const std::uint64_t start = data_end(root);
  // With no bytes between data and header there is no room for a section.
  if (start >= header_offset_read) return read;
  // Where the section ends: at the header offset, or where its records from its head say.
  std::uint64_t header_offset = header_offset_read;
  std::uint64_t gap = header_offset - start;
  const auto damaged = [&](std::string what) {
    read.status = ExtensionStatus::damaged;
    read.problem = std::move(what);
    return read;
  };
  std::array<std::uint8_t, kSectionTailSize> tail{};
  // A gap shorter than a tail is read only as far as it goes, so the read does not reach back into
  // the packed data.
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(gap, kSectionTailSize));
  if (packfile.reader(header_offset - tail_size, tail_size).read(tail.data(), tail_size) != tail_size) {
    return damaged("the section cannot be read");
  }
  if (tail_size < kSectionTailSize || !has_magic(std::span(tail).subspan(12))) {
    std::array<std::uint8_t, kMagicWords> head{};
    const std::size_t head_size = static_cast<std::size_t>(std::min<std::uint64_t>(gap, kMagicWords));
    // No tail was found right before the header, but a head at the end of the data shows that a
    // section begins there, so its end is looked for by walking its records.
    if (head_size == kMagicWords && packfile.reader(start, head_size).read(head.data(), head_size) == head_size &&
        has_magic(head)) {
      const std::optional<std::uint64_t> end = section_end_from_head(packfile, start, header_offset);
      if (!end) return damaged("the section's end is damaged");
      // From here on the section's own end stands in for the header's offset, and the tail is read
      // again from there.
      header_offset = *end;
      gap = header_offset - start;
      if (packfile.reader(header_offset - kSectionTailSize, kSectionTailSize).read(tail.data(), kSectionTailSize) !=
          kSectionTailSize) {
        return damaged("the section cannot be read");
      }
    } else {
      return read;  // bytes of no section: left alone, as a reader of the format leaves them
    }
  }
  const std::uint64_t length = load_be(std::span(tail).first(4));
  // The length has not been verified yet, so both limits come before the allocation. The second
  // also keeps header_offset - length from falling before the end of the data.
  if (length > kMaxSectionSize) return damaged("the section claims " + std::to_string(length) + " bytes");
  if (length > gap) return damaged("the section claims more bytes than lie before the header");
  Bytes bytes(static_cast<std::size_t>(length));
  if (packfile.reader(header_offset - length, length).read(bytes.data(), bytes.size()) != bytes.size()) {
    return damaged("the section cannot be read");
  }
  // Only the records of the tree's binds are kept: a section of records for entries that are
  // not there costs little more than its bytes.
  std::vector<std::uint64_t> kept;
  // Made once and used twice, for the filter below and again in attach_section, which must see the
  // binds from before any size is replaced.
  const auto binds = entry_binds(root);
  kept.reserve(binds.size());
  for (const auto& [node, bind] : binds) kept.push_back(bind);
  // The parser searches the list by halves, so it must be sorted. Without duplicates its size is
  // also a fair bound for what the parser reserves.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  SectionRead section = parse_section(bytes, &kept);
  // Swapping with an empty vector frees the memory at once, which clear() would not. The parsed
  // records hold their own copies of what they took.
  Bytes().swap(bytes);
  if (section.status != ExtensionStatus::ok) return damaged(std::move(section.problem));
  ExtensionRead attached = attach_section(root, std::move(section.records), binds);
  if (attached.status != ExtensionStatus::ok) return attached;
  // The extents are collected from the tree, so this can run only after the records are attached,
  // and a problem means taking them all off again.
  if (std::string problem = wide_extents_problem(root, packfile); !problem.empty()) {
    drop_records(root);
    return damaged(std::move(problem));
  }
  return attached;
}

}  // namespace vorc
