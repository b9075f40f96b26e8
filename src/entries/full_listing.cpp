#include "entries/full_listing.h"

#include <ctime>
#include <string>

#include "entries/walk.h"
#include "support/channels.h"

namespace vorc {
namespace {

// The codec of a file: the stored code's, or for the extension's code what its coding record
// says.
std::string codec_name(AlgoCode code, const EntryExtension* kept) {
  if (flag_bits(code) == kExtensionCode && kept != nullptr && kept->coding) {
    switch (kept->coding->method) {
      case CodingMethod::stored:
        return "stored";
      case CodingMethod::zstd:
        return "zstd";
      case CodingMethod::sealed:
        return "sealed";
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
std::string listed(const std::string& path) {
  if (shown_on_out("\n") != "\n") return shown_on_out(path);
  std::string text;
  text.reserve(path.size());
  for (const char c : path) {
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\\') {
      text += "\\\\";
    } else {
      text += c;
    }
  }
  return text;
}

// The recorded mode as ls shows it ("drwxr-x---"), or "----------" when none is recorded.
std::string mode_text(char type, const Metadata* metadata) {
  if (metadata == nullptr) return "----------";
  const unsigned m = metadata->mode;
  std::string text(1, type == '-' ? '-' : type);
  const char* const letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) text += (m & (0400u >> i)) != 0 ? letters[i] : '-';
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
  if (::gmtime_r(&t, &utc) == nullptr) return "-";
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return "-";
  return text;
}

// "-", "locked", "self-destructs", "sealed" or "sealed-self-destructs": a sealed lock keeps its
// self-destruction in its record, not in the header's bit.
std::string lock_of(const HUFF_ENTRY& entry, const EntryExtension* kept) {
  if (kept != nullptr && kept->lock) return kept->lock->self_destructs() ? "sealed-self-destructs" : "sealed";
  if (!entry.locked()) return "-";
  return entry.self_destructs() ? "self-destructs" : "locked";
}

void list_directory(const HUFF_DIR& dir, std::string& path, const Selection& selection) {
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
      write_out("d " + mode_text('d', metadata) + " - - " + time_text(metadata) + " - " + sealed + " " + listed(path) +
                "/\n");
      list_directory(*below, path, selection);
    } else if (const HUFF_FILE* file = child->as_file()) {
      const std::uint32_t packed = file->packed_size > 0 ? file->packed_size - 1 : 0;
      const bool link = kept != nullptr && kept->link_target.has_value();
      std::string line = (link ? "l " : "- ") + mode_text(link ? 'l' : '-', metadata) + " " +
                         std::to_string(file->size) + " " + std::to_string(packed) + " " + time_text(metadata) + " " +
                         (link ? std::string("-") : codec_name(file->algo_code(), kept)) + " " + sealed + " " +
                         listed(path);
      if (link) line += " -> " + listed(*kept->link_target);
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
  write_out("r " + mode_text('d', metadata) + " - - " + time_text(metadata) + " - " + lock_of(root, kept) + " ./\n");
  std::string path;
  list_directory(root, path, selection);
}

}  // namespace vorc
