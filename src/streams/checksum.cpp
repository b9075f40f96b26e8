// XXH3-64 through the system's libxxhash; its streaming state lives on the heap, so a CHECKSUM
// is cheap to move with the stream of the file it belongs to.
#include "streams/checksum.h"

#include <xxhash.h>

#include <new>

namespace vorc {

void CHECKSUM::Free::operator()(XXH3_state_s* state) const { XXH3_freeState(state); }

CHECKSUM::CHECKSUM() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  XXH3_64bits_reset(state_.get());
}

CHECKSUM::~CHECKSUM() = default;

void CHECKSUM::add(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) XXH3_64bits_update(state_.get(), bytes.data(), bytes.size());
}

std::uint64_t CHECKSUM::value() const { return XXH3_64bits_digest(state_.get()); }

std::uint64_t CHECKSUM::of(std::span<const std::uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace vorc
