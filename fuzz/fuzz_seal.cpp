// Sealing: the lock record's reader, and sealed data read back whole and in pieces. The input
// is opened as stored sealed data (both ways must agree, and give no more than the layout
// holds), and sealed and opened again as packed data (it must come back unchanged). The first
// byte picks the size of the pieces.
#include <algorithm>
#include <vector>

#include "fuzz_check.h"
#include "streams/seal.h"

namespace {

// The lock and its keys are made on the first call and kept for the whole process, so later inputs
// don't repeat that work. The callback fills its bytes with sevens only, which keeps a replayed
// input from meeting other bytes there.
const vorc::KeyChain& chain() {
  static const vorc::LockKey lock =
      *vorc::LockKey::create("fuzz", {vorc::kMinOpslimit, vorc::kMinMemlimitKib}, false,
                             [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), std::uint8_t{7}); });
  static const vorc::KeyChain keys(lock);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return 0;
  // The added 1 keeps the loops below advancing: a first byte of 0 gives pieces of 1 byte, 255
  // gives 24736.
  const std::size_t piece = std::size_t{data[0]} * 97 + 1;
  const std::span<const std::uint8_t> input(data + 1, length - 1);

  // An input shorter than a record goes to the parser as it is, since first() must not be asked
  // for more than the span holds.
  const vorc::ParsedRecord record =
      vorc::parse_lock_record(input.first(std::min(input.size(), vorc::LockRecord::kSize)));
  if (record.ok()) {
    FUZZ_CHECK(record.record.params.memlimit_kib <= vorc::kMaxMemlimitKib, "a record past the memory bound accepted");
    FUZZ_CHECK(vorc::parse_lock_record(vorc::serialize(record.record)).record == record.record, "record round trip");
  }

  const vorc::SealBinding binding{"f", static_cast<std::uint32_t>(input.size())};
  // Taking a fixed-size prefix from a shorter span would be undefined.
  if (input.size() >= vorc::kPrefix) {
    const vorc::FileOpener opener(chain(), binding, input.first<vorc::kPrefix>());
    std::vector<std::uint8_t> whole;
    const vorc::SealFault fault = opener.open_all(input, whole);
    if (const auto layout = vorc::SealedLayout::of(input.size()); layout && opener.ok()) {
      vorc::OpeningStream stream(opener, *layout);
      std::vector<std::uint8_t> streamed;
      // The opener already has the prefix, so the pieces start after it. With 250 bytes left and
      // pieces of 98, the pushes are 98, 98 and 54.
      for (std::size_t at = vorc::kPrefix; at < input.size(); at += piece) {
        stream.push(input.subspan(at, std::min(piece, input.size() - at)), streamed);
      }
      const vorc::SealFault streamed_fault = stream.finish();
      // This holds for damaged input too: both ways must have given out the same bytes by the time
      // they report the same fault at the same chunk.
      FUZZ_CHECK(streamed == whole, "opened in pieces differs from opened whole");
      FUZZ_CHECK(streamed_fault.kind == fault.kind && streamed_fault.chunk == fault.chunk, "faults differ");
      FUZZ_CHECK(whole.size() <= layout->packed, "opened more than the layout holds");
    }
  }

  const vorc::FileSealer sealer(
      chain(), binding, 1, [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), std::uint8_t{9}); });
  vorc::SealingStream sealing(sealer);
  std::vector<std::uint8_t> stored;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    sealing.push(input.subspan(at, std::min(piece, input.size() - at)), stored);
  }
  // For an empty input the loop pushes nothing, so all of the sealed data checked below comes from
  // this call.
  sealing.finish(stored);
  FUZZ_CHECK(stored == sealer.seal_all(input), "sealed in pieces differs from sealed whole");
  FUZZ_CHECK(stored.size() == vorc::sealed_size(input.size()), "sealed size");
  const vorc::FileOpener opener(chain(), binding, std::span<const std::uint8_t>(stored).first<vorc::kPrefix>());
  std::vector<std::uint8_t> back;
  // The four-iterator equal also fails when the lengths differ.
  FUZZ_CHECK(opener.open_all(stored, back).ok() && std::equal(back.begin(), back.end(), input.begin(), input.end()),
             "sealed data do not open to what was sealed");
  return 0;
}
