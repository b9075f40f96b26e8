// UTF-8 as names are checked and cut: the length of one valid sequence at the start of a byte
// string (no overlong forms, no surrogates, nothing past U+10FFFF). Names are bytes; this only
// tells where a character begins and ends, for the terminal form of a name and for cutting a
// long name without splitting a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorc {

// The length (1 to 4) of the valid UTF-8 sequence at the start of s; 0 when s is empty or
// begins with none (a stray or missing continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF).
constexpr std::size_t utf8_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = value << 6 | (byte(i) & 0x3Fu);
  }
  constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

// The code point of the valid sequence of length bytes at the start of s (length from
// utf8_length, not 0).
constexpr std::uint32_t utf8_value(std::string_view s, std::size_t length) {
  constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t value = static_cast<unsigned char>(s[0]) & lead_bits[length];
  for (std::size_t i = 1; i < length; ++i) value = value << 6 | (static_cast<unsigned char>(s[i]) & 0x3Fu);
  return value;
}

static_assert(utf8_length("a") == 1);
static_assert(utf8_length("\xC3\xA9") == 2);
static_assert(utf8_length("\xC3") == 0);
static_assert(utf8_length("\xC0\x80") == 0);      // overlong
static_assert(utf8_length("\xED\xA0\x80") == 0);  // a surrogate
static_assert(utf8_value("\xE2\x80\xAE", 3) == 0x202E);

}  // namespace vorc
