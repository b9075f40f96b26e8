// The trailer: the checksums a packfile carries after its header, where a reader of the header
// alone never looks (the header ends itself, and bytes after it are allowed). It is found from
// the end of the file by a fixed tail:
//
//   trailer = file checksum (u64) for each file record, in header order,
//             header checksum (u64),
//             tail: trailer length (u32, the whole trailer: 8 per file + 20), magic (8 bytes)
//
// A file checksum is XXH3-64 of the file's content (what unpacking gives back); the header
// checksum is XXH3-64 of the prologue followed by the header. The trailer begins where the
// header ends; a header rewritten without its trailer no longer does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorc {

inline constexpr std::size_t kTailSize = 12;
// "HUF.sum" and the trailer's version 1. No header ends with these bytes: a header ends with '*'
// and a flags byte, or with '*', a locked flags byte and a password hash.
inline constexpr std::array<std::uint8_t, 8> kTrailerMagic = {0x48, 0x55, 0x46, 0x2E, 0x73, 0x75, 0x6D, 0x01};
// A trailer without file checksums: the header checksum and the tail.
inline constexpr std::size_t kEmptyTrailerSize = 8 + kTailSize;

struct Trailer {
  std::vector<std::uint64_t> files;  // in the order of the file records in the header
  std::uint64_t header = 0;
};

// The bytes of a trailer, tail included.
std::vector<std::uint8_t> trailer_bytes(const Trailer& trailer);

// The trailer length that the last kTailSize bytes of a file record, when they are a tail (they
// end with the magic); none otherwise.
std::optional<std::uint32_t> tail_length(std::span<const std::uint8_t> tail);

// Whether the last kTailSize bytes of a file end with the magic changed in one byte, another
// trailer version included: a tail, damaged or of a version this reader does not know, whose
// checksums cannot be read. No header this program writes ends that way: unlocked, its root's
// stat is a flags byte 0 after '*' (two bytes off the magic's last two); locked, it is a flags
// byte with bit 7 set and a password hash after '*' (two bytes off the magic's 's' and 'u').
bool tail_one_byte_off(std::span<const std::uint8_t> tail);

// The trailer held by bytes (a whole trailer, tail included); none when they are not one: no
// magic at their end, or a length that is not theirs or not 8 per file + 20.
std::optional<Trailer> parse_trailer(std::span<const std::uint8_t> bytes);

// The header checksum: of the prologue (8 bytes) followed by the header.
std::uint64_t header_checksum(std::span<const std::uint8_t> prologue, std::span<const std::uint8_t> header);
// The header checksum of a packfile with a wide area (packfile/wide_area.h): of the prologue,
// the header and the wide tail's magic. A reader that does not know the wide area finds the
// header unverified, and so never updates the packfile by appending after its trailer, which
// would cut the wide area off.
std::uint64_t wide_header_checksum(std::span<const std::uint8_t> prologue, std::span<const std::uint8_t> header);

}  // namespace vorc
