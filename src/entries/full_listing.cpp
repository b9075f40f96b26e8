#include "entries/full_listing.h"

#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "entries/walk.h"
#include "packfile/shared_data.h"
#include "support/channels.h"

namespace vorc {
namespace {

// The codec of a file: the stored code's, or for the extension's code what its coding record
// says; "stored" for a stored file, whose data have the cipher's code (or code 5, as earlier
// releases wrote them).
std::string codec_name(AlgoCode code, const EntryExtension* kept) {
  const bool stored = kept != nullptr && kept->coding && kept->coding->method == CodingMethod::stored;
  if ((flag_bits(code) == kExtensionCode || stored) && kept != nullptr && kept->coding) {
    switch (kept->coding->method) {
      case CodingMethod::stored:
        return "stored";
      case CodingMethod::zstd:
        return "zstd";
      case CodingMethod::sealed:
        return "sealed";
      case CodingMethod::format:  // a wide file: the format's codec that coded it
        return codec_name(static_cast<AlgoCode>(kept->coding->format_code), nullptr);
    }
  }
  switch (flag_bits(code)) {
    case 1:
      return "huffman";
    case 2:
      return "lzss";
    case 3:
      return "cipher";
    case 4:
      return "lzw";
    default:
      return "code-" + std::to_string(flag_bits(code));
  }
}

// A path as the listing shows it: in a pipe "\n" and "\\" escaped, on a terminal as every name.
std::string listed(const std::string& path) { return listed_on_out(path); }

// The recorded mode as ls shows it ("drwxr-x---"), or "----------" when none is recorded.
std::string mode_text(char type, const Metadata* metadata) {
  if (metadata == nullptr) return "----------";
  const unsigned m = metadata->mode;
  std::string text(1, type == '-' ? '-' : type);
  const char* const letters = "rwxrwxrwx";
  // The mask moves from 0400 down to 0001, so mode 0750 gives "rwxr-x---".
  for (int i = 0; i < 9; ++i) text += (m & (0400u >> i)) != 0 ? letters[i] : '-';
  // Index 0 is the type, so the execute places are 3, 6 and 9. A capital tells that the execute
  // bit beneath is off: 04755 gives "rwsr-xr-x", 04644 "rwSr--r--".
  if ((m & 04000u) != 0) text[3] = (m & 0100u) != 0 ? 's' : 'S';
  if ((m & 02000u) != 0) text[6] = (m & 0010u) != 0 ? 's' : 'S';
  if ((m & 01000u) != 0) text[9] = (m & 0001u) != 0 ? 't' : 'T';
  return text;
}

// The recorded time in UTC ("2026-12-25T13:48:15Z"), or "-".
std::string time_text(const Metadata* metadata) {
  if (metadata == nullptr) return "-";
  const std::time_t t = static_cast<std::time_t>(metadata->mtime_seconds);
  std::tm utc{};
  // Fails when the year does not fit std::tm.
  if (::gmtime_r(&t, &utc) == nullptr) return "-";
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return "-";
  return text;
}

// The recorded owner as "user/group", an id where it had no name; "-" when none is recorded.
std::string owner_text(const Metadata* metadata) {
  if (metadata == nullptr || !metadata->owner) return "-";
  const Owner& o = *metadata->owner;
  return listed(o.user.empty() ? std::to_string(o.uid) : o.user) + "/" +
         listed(o.group.empty() ? std::to_string(o.gid) : o.group);
}

// "-", "locked", "self-destructs", "sealed" or "sealed-self-destructs": a sealed lock keeps its
// self-destruction in its record, not in the header's bit.
std::string lock_of(const HUFF_ENTRY& entry, const EntryExtension* kept) {
  if (kept != nullptr && kept->lock) return kept->lock->self_destructs() ? "sealed-self-destructs" : "sealed";
  if (!entry.locked()) return "-";
  return entry.self_destructs() || (kept != nullptr && kept->destructs) ? "self-destructs" : "locked";
}

// What a line says of shared data: the files whose data an earlier file names, and the paths of
// the files named so.
struct SharedMarks {
  std::unordered_map<const HUFF_FILE*, const HUFF_FILE*> copies;
  std::unordered_map<const HUFF_FILE*, std::string> paths;
};

void note_paths(const HUFF_DIR& dir, std::string& path, SharedMarks& marks,
                const std::unordered_set<const HUFF_FILE*>& named) {
  for (const auto& child : dir.children) {
    const std::size_t mark = path.size();
    if (mark != 0) path.push_back('/');
    path.append(full_name(*child));
    if (const HUFF_DIR* below = child->as_dir()) {
      note_paths(*below, path, marks, named);
    } else if (named.count(child->as_file()) != 0) {
      marks.paths[child->as_file()] = path;
    }
    path.resize(mark);
  }
}

// The files of dir and below that another name of theirs names (a hard link), into named.
void hard_link_targets(const HUFF_DIR& dir, std::unordered_set<const HUFF_FILE*>& named) {
  for (const auto& child : dir.children) {
    if (const HUFF_DIR* below = child->as_dir()) {
      hard_link_targets(*below, named);
    } else if (child->records->hard_link_of != nullptr) {
      named.insert(child->records->hard_link_of);
    }
  }
}

SharedMarks shared_marks(const HUFF_DIR& root) {
  SharedMarks marks;
  marks.copies = copies_of(root);
  std::unordered_set<const HUFF_FILE*> named;
  for (const auto& [copy, first] : marks.copies) named.insert(first);
  hard_link_targets(root, named);
  if (named.empty()) return marks;
  std::string path;
  note_paths(root, path, marks, named);
  return marks;
}

// " link to PATH" for another name of one file, " = PATH" for a copy; empty for the others.
std::string shared_mark(const HUFF_FILE& file, const EntryExtension* kept, const SharedMarks& marks) {
  if (kept != nullptr && kept->hard_link_of != nullptr) {
    return " link to " + listed(marks.paths.at(kept->hard_link_of));
  }
  const auto copy = marks.copies.find(&file);
  return copy == marks.copies.end() ? std::string() : " = " + listed(marks.paths.at(copy->second));
}

void list_directory(const HUFF_DIR& dir, std::string& path, const Selection& selection, const SharedMarks& marks) {
  for (const auto& child : dir.children) {
    check_interrupt();
    if (!selection.takes(*child)) continue;
    const std::size_t mark = path.size();
    if (mark != 0) path.push_back('/');
    path.append(full_name(*child));
    const EntryExtension* kept = records_of(*child);
    const Metadata* metadata = kept != nullptr && kept->metadata ? &*kept->metadata : nullptr;
    const std::string sealed = lock_of(*child, kept);
    if (const HUFF_DIR* below = child->as_dir()) {
      write_out("d " + mode_text('d', metadata) + " " + owner_text(metadata) + " - - " + time_text(metadata) + " - " +
                sealed + " " + listed(path) + "/\n");
      list_directory(*below, path, selection, marks);
    } else if (const HUFF_FILE* file = child->as_file()) {
      const std::uint64_t packed = data_length(*file);
      const bool link = kept != nullptr && kept->link_target.has_value();
      const Special* special = kept != nullptr && kept->special ? &*kept->special : nullptr;
      const char type = link ? 'l' : special != nullptr ? special->kind : '-';
      // A device's size is its number, as ls shows it.
      const std::string size = special != nullptr && special->kind != 'p'
                                   ? std::to_string(special->major) + "," + std::to_string(special->minor)
                                   : std::to_string(file->size);
      std::string line = std::string(1, type) + " " + mode_text(type, metadata) + " " + owner_text(metadata) + " " +
                         size + " " + std::to_string(packed) + " " + time_text(metadata) + " " +
                         (link || special != nullptr ? std::string("-") : codec_name(file->algo_code(), kept)) + " " +
                         sealed + " " + listed(path);
      if (link) line += " -> " + listed(*kept->link_target);
      if (kept != nullptr && kept->holes) line += " (" + std::to_string(*kept->holes) + " bytes of holes)";
      line += shared_mark(*file, kept, marks);
      write_out(line + "\n");
    }
    path.resize(mark);
  }
}

}  // namespace

void full_listing(const HUFF_DIR& root, const Selection& selection) {
  // The root first, with its lock: the packfile's own.
  const EntryExtension* kept = records_of(root);
  const Metadata* metadata = kept != nullptr && kept->metadata ? &*kept->metadata : nullptr;
  write_out("r " + mode_text('d', metadata) + " " + owner_text(metadata) + " - - " + time_text(metadata) + " - " +
            lock_of(root, kept) + " ./\n");
  std::string path;
  list_directory(root, path, selection, shared_marks(root));
}

void list_dead_bytes(std::uint64_t bytes) {
  write_out("x ---------- - - " + std::to_string(bytes) + " - - - (dead bytes)\n");
}

}  // namespace vorc
