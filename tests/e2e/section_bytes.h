// The extension section of a packfile the program wrote, as tests change it in place: where each
// record begins, and the section's checksum made again after a change inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "header_reader.h"
#include "packfile/extension.h"
#include "streams/checksum.h"

namespace vorc::e2e {

inline std::uint32_t big_endian_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

// The section lies just before the header and ends with its length and checksum.
struct SectionPlace {
  std::size_t start = 0, end = 0;
};
inline SectionPlace section_of(const std::vector<std::uint8_t>& pack) {
  const std::uint32_t end = read_header(pack).header_offset;
  return {end - big_endian_at(pack, end - 20), end};
}

// Where each record begins (its kind byte), in the section's order; its payload follows
// kRecordHeadSize bytes later.
inline std::vector<std::size_t> section_records(const std::vector<std::uint8_t>& pack) {
  const SectionPlace s = section_of(pack);
  std::vector<std::size_t> out;
  for (std::size_t at = s.start + kSectionHeadSize; at + kRecordHeadSize <= s.end - kSectionTailSize;) {
    out.push_back(at);
    at += kRecordHeadSize + big_endian_at(pack, at + 10);
  }
  return out;
}

inline void reseal_section(std::vector<std::uint8_t>& pack) {
  const SectionPlace s = section_of(pack);
  const std::uint64_t sum = Checksum::of(std::span(pack).subspan(s.start, s.end - s.start - kSectionTailSize + 4));
  for (int i = 0; i < 8; ++i) pack[s.end - 16 + i] = static_cast<std::uint8_t>(sum >> (56 - 8 * i));
}

}  // namespace vorc::e2e
