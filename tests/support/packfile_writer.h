// Small packfiles built byte by byte: a prologue, the data area from offset 8 on, then the
// header's records (locked ones with their password hash) and the root's end and flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/algo_code.h"

namespace vorc::test_support {

using Bytes = std::vector<std::uint8_t>;

// The algorithm codes (a record's flag bits 0 to 2) and the flag bits above them.
inline constexpr std::uint8_t kHuffman = flag_bits(AlgoCode::huffman), kLzss = flag_bits(AlgoCode::lzss),
                              kCipher = flag_bits(AlgoCode::cipher), kLzw = flag_bits(AlgoCode::lzw);
inline constexpr std::uint8_t kSelfDestruct = 0x40;
inline constexpr std::uint8_t kLocked = 0x80;  // a 16-bit password hash follows the flags

// LZSS data of content as literals only: a flag byte 00 before every eight bytes.
inline Bytes lzss_literals(const std::string& content) {
  Bytes b;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i % 8 == 0) b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(content[i]));
  }
  return b;
}

inline void put_u32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Records are added in header order. The header offset is where the header begins (just after
// the data) unless set explicitly; a locked record or root writes its hash (0 when none given).
class PackfileWriter {
 public:
  // Appends packed data to the data area; returns their offset.
  std::uint32_t data(const Bytes& bytes) {
    const std::uint32_t at = header_offset();
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return at;
  }
  // Where the header begins, as far as the data area goes now.
  std::uint32_t header_offset() const { return static_cast<std::uint32_t>(8 + data_.size()); }

  // A file record whose packed data are appended to the data area; packed size = data + 1.
  PackfileWriter& file(const std::string& name, std::uint32_t size, const Bytes& packed, std::uint8_t flags = kLzss,
                       std::optional<std::uint16_t> hash = std::nullopt) {
    const std::uint32_t at = data(packed);
    return record(name, size, at, static_cast<std::uint32_t>(packed.size() + 1), flags, hash);
  }
  // A file holding content as LZSS literals (code 2 unless flags say otherwise).
  PackfileWriter& lzss_file(const std::string& name, const std::string& content, std::uint8_t flags = kLzss,
                            std::optional<std::uint16_t> hash = std::nullopt) {
    return file(name, static_cast<std::uint32_t>(content.size()), lzss_literals(content), flags, hash);
  }
  // A file record with every field given; no data are added.
  PackfileWriter& record(const std::string& name, std::uint32_t size, std::uint32_t offset, std::uint32_t packed_size,
                         std::uint8_t flags, std::optional<std::uint16_t> hash = std::nullopt) {
    header_.push_back('F');
    name_bytes(name);
    for (const std::uint32_t v : {size, offset, packed_size}) put_u32(header_, v);
    return stat(flags, hash);
  }
  // A directory record; what follows up to its end() is inside it.
  PackfileWriter& dir(const std::string& name, std::uint8_t flags = 0,
                      std::optional<std::uint16_t> hash = std::nullopt) {
    header_.push_back('D');
    name_bytes(name);
    return stat(flags, hash);
  }
  PackfileWriter& end() {
    header_.push_back('*');
    return *this;
  }
  // The flags, and the hash when they say locked.
  PackfileWriter& stat(std::uint8_t flags, std::optional<std::uint16_t> hash = std::nullopt) {
    put_stat(header_, flags, hash);
    return *this;
  }
  // Bytes put into the header as they are.
  PackfileWriter& raw(const Bytes& bytes) {
    header_.insert(header_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The root's flags, written after its end.
  PackfileWriter& root(std::uint8_t flags, std::optional<std::uint16_t> hash = std::nullopt) {
    root_flags_ = flags;
    root_hash_ = hash;
    return *this;
  }
  PackfileWriter& set_header_offset(std::uint32_t offset) {
    forced_offset_ = offset;
    return *this;
  }

  // The whole file: the header closed with the root's '*' and flags.
  Bytes bytes() const {
    Bytes b = bytes_as_written();
    b.push_back('*');
    put_stat(b, root_flags_, root_hash_);
    return b;
  }
  // The prologue, data and header as written so far, with no root end: for headers that end
  // otherwise, or not at all.
  Bytes bytes_as_written() const {
    Bytes b = {'H', 'U', 'F', 2};
    put_u32(b, forced_offset_.value_or(header_offset()));
    b.insert(b.end(), data_.begin(), data_.end());
    b.insert(b.end(), header_.begin(), header_.end());
    return b;
  }

 private:
  static void put_stat(Bytes& b, std::uint8_t flags, std::optional<std::uint16_t> hash) {
    b.push_back(flags);
    if (flags & kLocked) {
      b.push_back(static_cast<std::uint8_t>(hash.value_or(0) >> 8));
      b.push_back(static_cast<std::uint8_t>(hash.value_or(0)));
    }
  }
  void name_bytes(const std::string& name) {
    header_.insert(header_.end(), name.begin(), name.end());
    header_.push_back(0);
  }

  Bytes data_, header_;
  std::uint8_t root_flags_ = 0;
  std::optional<std::uint16_t> root_hash_;
  std::optional<std::uint32_t> forced_offset_;
};

}  // namespace vorc::test_support
