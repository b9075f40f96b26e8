// The string hash of the program: h := 5*h + the next byte read as a signed 8-bit value, in
// wrapping 32-bit arithmetic, complemented when negative. It orders the algorithm registry
// (bucket h mod 193) and gives the password hash (h mod 65535).
#pragma once

#include <cstdint>
#include <string_view>

namespace vorc {

constexpr std::int32_t hash_code(std::string_view s) {
  std::uint32_t h = 0;
  for (const char c : s)
    h = h * 5u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  const auto v = static_cast<std::int32_t>(h);
  return v < 0 ? ~v : v;
}

constexpr std::uint32_t password_hash(std::string_view s) { return static_cast<std::uint32_t>(hash_code(s)) % 65535u; }

static_assert(hash_code("") == 0);
static_assert(password_hash("abc") == 3014);

}  // namespace vorc
