// Every multi-byte integer in a file is big-endian: its most significant byte first. These are
// the one place that says how a u16, a u32 or a u64 is laid out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vorc {

inline constexpr std::array<std::uint8_t, 2> be16_bytes(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline constexpr std::array<std::uint8_t, 4> be32_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Stores v at p[0..3].
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  const auto bytes = be32_bytes(v);
  p[0] = bytes[0];
  p[1] = bytes[1];
  p[2] = bytes[2];
  p[3] = bytes[3];
}

// The u32 at p[0..3].
inline constexpr std::uint32_t load_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Appends v, as its size bytes, to out.
inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void append_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The integer the bytes b hold, at most 8 of them.
inline constexpr std::uint64_t load_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (const std::uint8_t byte : b) v = v << 8 | byte;
  return v;
}

static_assert(load_be32(be32_bytes(0x01020304u).data()) == 0x01020304u);

}  // namespace vorc
