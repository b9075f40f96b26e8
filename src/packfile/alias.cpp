// Aliases for long names. The hash is XXH3-64 of the full name: its low 32 bits first, its high
// 32 bits when that alias is taken, then the low 32 bits of XXH3-64 of the name and a counter;
// the same names always give the same aliases, so packing twice gives the same header.
#include "packfile/alias.h"

#include <cassert>
#include <cstdint>
#include <unordered_set>

#include "packfile/entry_tree.h"
#include "streams/checksum.h"
#include "support/big_endian.h"
#include "support/utf8.h"

namespace vorc {
namespace {

constexpr std::size_t kMaxExtension = 10;  // bytes after the dot

std::uint32_t alias_hash(std::string_view name, std::uint32_t attempt) {
  std::vector<std::uint8_t> bytes(name.begin(), name.end());
  if (attempt >= 2) {
    append_be32(bytes, attempt);
  }
  const std::uint64_t h = Checksum::of(bytes);
  return static_cast<std::uint32_t>(attempt == 1 ? h >> 32 : h);
}

std::string alias_of(std::string_view name, std::uint32_t attempt) {
  std::string_view stem = name;
  std::string_view extension;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot >= 2 && name.size() - dot <= kMaxExtension + 1) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const std::size_t budget = kMaxNameLength - 9 - extension.size();
  // Whole characters only; a byte outside UTF-8 counts as one.
  std::size_t cut = 0;
  while (cut < stem.size()) {
    const std::size_t n = std::max<std::size_t>(1, utf8_length(stem.substr(cut)));
    if (cut + n > budget) break;
    cut += n;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string alias(stem.substr(0, cut));
  alias.push_back('~');
  const std::uint32_t h = alias_hash(name, attempt);
  for (int shift = 28; shift >= 0; shift -= 4) alias.push_back(kHex[(h >> shift) & 15]);
  alias.append(extension);
  assert(alias.size() <= kMaxNameLength);
  return alias;
}

}  // namespace

std::string alias_avoiding(std::string_view name, const std::unordered_set<std::string>& taken) {
  assert(needs_alias(name));
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::string alias = alias_of(name, attempt);
    if (taken.count(alias) == 0) return alias;
  }
}

bool needs_alias(std::string_view name) { return name.size() > kMaxNameLength && name.size() <= 255; }

std::vector<std::string> header_names(const std::vector<std::string>& names) {
  std::unordered_set<std::string> taken;
  for (const std::string& name : names) {
    assert(!name.empty() && name.size() <= 255);
    if (!needs_alias(name)) taken.insert(name);
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    if (!needs_alias(name)) {
      out.push_back(name);
      continue;
    }
    std::string alias;
    for (std::uint32_t attempt = 0;; ++attempt) {
      alias = alias_of(name, attempt);
      if (taken.insert(alias).second) break;
    }
    out.push_back(std::move(alias));
  }
  return out;
}

}  // namespace vorc
