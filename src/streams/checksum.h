// The checksum of the packfile's trailer: XXH3-64 of a byte sequence, fed in pieces as the
// bytes pass (a file's content while a codec reads or writes it, the header while it is
// written). Pieces of any size give the value of the whole sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

struct XXH3_state_s;

namespace vorc {

class Checksum {
 public:
  Checksum();  // the checksum of no bytes so far
  Checksum(Checksum&&) noexcept = default;
  Checksum& operator=(Checksum&&) noexcept = default;
  ~Checksum();

  void add(std::span<const std::uint8_t> bytes);
  // The checksum of every byte added so far (more may follow).
  std::uint64_t value() const;

  // The checksum of one whole sequence.
  static std::uint64_t of(std::span<const std::uint8_t> bytes);

 private:
  struct Free {
    void operator()(XXH3_state_s* state) const;
  };
  std::unique_ptr<XXH3_state_s, Free> state_;
};

}  // namespace vorc
