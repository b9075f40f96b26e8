#include "entries/full_listing.h"

#include <string>

#include "support/channels.h"

namespace vorc {
namespace {

std::string codec_name(AlgoCode code) {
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

std::string lock_of(const HUFF_ENTRY& entry) {
  if (!entry.locked()) return "-";
  return entry.self_destructs() ? "self-destructs" : "locked";
}

void list_directory(const HUFF_DIR& dir, std::string& path, const Selection& selection) {
  for (const auto& child : dir.children) {
    if (!selection.takes(*child)) continue;
    const std::size_t mark = path.size();
    if (mark != 0) path.push_back('/');
    path.append(child->name);
    if (const HUFF_DIR* below = child->as_dir()) {
      write_out("d ---------- - - - - " + lock_of(*child) + " " + listed(path) + "/\n");
      list_directory(*below, path, selection);
    } else if (const HUFF_FILE* file = child->as_file()) {
      const std::uint32_t packed = file->packed_size > 0 ? file->packed_size - 1 : 0;
      write_out("- ---------- " + std::to_string(file->size) + " " + std::to_string(packed) + " - " +
                codec_name(file->algo_code()) + " " + lock_of(*child) + " " + listed(path) + "\n");
    }
    path.resize(mark);
  }
}

}  // namespace

void full_listing(const HUFF_DIR& root, const Selection& selection) {
  std::string path;
  list_directory(root, path, selection);
}

}  // namespace vorc
