// Sealing: a sealed lock's key, derived from its password with Argon2id, and the authenticated
// encryption of a file's packed data (what its codec wrote) in chunks of 64 KiB, each with a tag
// of its own, so that a large file streams and a damaged chunk is named by its index.
//
//   LockRecord   what a sealed lock stores: the derivation's parameters, salt and check value
//   LockKey      the key of one lock, derived once a run from the password
//   KeyChain     the keys of the sealed locks on a file's path, outermost first
//   FileSealer   seals one file's packed data, chunk by chunk or as a stream (SealingStream)
//   FileOpener   opens them again, chunk by chunk or as a stream (OpeningStream)
//   SealingSink, OpenedSource   the same as streams a codec writes into or reads from
//
// The layouts are in docs/format.md ("Sealed entries"). Nothing here ever prints a password or
// puts one into a message; keys live in memory that is wiped when they go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "streams/stream.h"

namespace vorc {

// Fills its bytes with random ones: the system's generator in a run, a fixed one in tests.
using RandomBytes = std::function<void(std::span<std::uint8_t>)>;
RandomBytes system_random();

// Wipes size bytes at data so that the stores are never dropped (for a password's buffer).
void wipe_secret(void* data, std::size_t size);

// ---- the lock record ---------------------------------------------------------------------

// Argon2id's work, as stored: passes over memory, and the memory in KiB.
struct KdfParams {
  std::uint32_t opslimit = 0;
  std::uint32_t memlimit_kib = 0;
  bool operator==(const KdfParams&) const = default;
};

// What a new sealed lock uses: libsodium's moderate preset (3 passes over 256 MiB).
inline constexpr KdfParams kDefaultKdf{3, 256u << 10};
// What a reader accepts: at least the least Argon2id allows, at most 16 passes over 1 GiB.
// A record asking for more is refused before anything is allocated.
inline constexpr std::uint32_t kMinOpslimit = 1;
inline constexpr std::uint32_t kMaxOpslimit = 16;
inline constexpr std::uint32_t kMinMemlimitKib = 8;
inline constexpr std::uint32_t kMaxMemlimitKib = 1u << 20;

inline constexpr std::uint8_t kKdfArgon2id13 = 1;
inline constexpr std::uint8_t kLockSelfDestructs = 0x01;  // bit 0 of lockflags

struct LockRecord {
  static constexpr std::size_t kSize = 42;
  std::uint8_t kdf = kKdfArgon2id13;
  KdfParams params;
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 16> check{};
  std::uint8_t lockflags = 0;

  bool self_destructs() const { return (lockflags & kLockSelfDestructs) != 0; }
  bool operator==(const LockRecord&) const = default;
};

// kdf u8, opslimit u32, memlimit KiB u32, salt[16], check[16], lockflags u8 (42 bytes).
std::array<std::uint8_t, LockRecord::kSize> serialize(const LockRecord& record);

// Why a record's bytes are refused; none when they are a record this program can open.
enum class RecordFault { none, length, kdf, opslimit, memlimit, flags };
struct ParsedRecord {
  LockRecord record;
  RecordFault fault = RecordFault::none;
  bool ok() const { return fault == RecordFault::none; }
};
// Checks every field, the limits above included, and allocates nothing. A record zeroed by a
// destruction is refused (its kdf is 0).
ParsedRecord parse_lock_record(std::span<const std::uint8_t> bytes);
std::string_view describe(RecordFault fault);

// ---- keys --------------------------------------------------------------------------------

struct SecretKey;  // 32 bytes in memory of their own, wiped when freed

class LockKey {
 public:
  // A new lock: a fresh salt from random, the key derived from password with params, the
  // check value made from it. None when the memory the derivation needs cannot be had.
  static std::optional<LockKey> create(std::string_view password, KdfParams params, bool self_destructs,
                                       const RandomBytes& random);

  enum class Outcome { granted, wrong_password, refused, no_memory };
  struct Opened;
  // Derives the key of an existing lock from password and compares its check value (in constant
  // time); a record that parse_lock_record refuses is refused here too, before any derivation.
  static Opened open(std::string_view password, const LockRecord& record);

  LockKey(LockKey&&) noexcept;
  LockKey& operator=(LockKey&&) noexcept;
  ~LockKey();

  const LockRecord& record() const { return record_; }
  // The self-destruction flag lives in the record, outside the key: the user mode asks for it
  // after the password.
  void set_self_destructs(bool on) { record_.lockflags = on ? kLockSelfDestructs : std::uint8_t{0}; }
  // The 16-bit value the header stores after a sealed lock's flags, below 65535: from the check
  // value, and so from the derived key, never from the password itself.
  std::uint16_t header_value() const { return header_value_of(record_); }
  static std::uint16_t header_value_of(const LockRecord& record);

 private:
  friend class KeyChain;
  LockKey(std::unique_ptr<SecretKey> key, const LockRecord& record);
  std::unique_ptr<SecretKey> key_;
  LockRecord record_;
};

struct LockKey::Opened {
  Outcome outcome = Outcome::refused;
  std::optional<LockKey> key;  // once granted
};

// The keys of every sealed lock from the root down to a file, its own included: each lock's key
// is folded into the chain, so a file below two sealed locks needs both passwords.
class KeyChain {
 public:
  explicit KeyChain(const LockKey& outermost);
  KeyChain(const KeyChain& other);
  KeyChain& operator=(const KeyChain& other);
  ~KeyChain();
  // The chain of an entry one sealed lock further down.
  KeyChain below(const LockKey& lock) const;

 private:
  friend class FileSealer;
  friend class FileOpener;
  KeyChain();
  std::unique_ptr<SecretKey> key_;
};

// ---- sealed data -------------------------------------------------------------------------

inline constexpr std::size_t kChunkLog2 = 16;
inline constexpr std::size_t kChunk = std::size_t{1} << kChunkLog2;  // packed bytes a chunk
inline constexpr std::size_t kTag = 16;
inline constexpr std::size_t kSealedChunk = kChunk + kTag;
inline constexpr std::size_t kPrefix = 20;  // version, codec, chunk_log2, reserved, nonce[16]
inline constexpr std::uint8_t kSealVersion = 1;

// The chunks of packed bytes: one for every 64 KiB begun, and one (empty) for none.
constexpr std::uint64_t chunks_for(std::uint64_t packed) { return packed == 0 ? 1 : (packed + kChunk - 1) / kChunk; }
// What sealing packed bytes stores: the prefix, the bytes, a tag for every chunk.
constexpr std::uint64_t sealed_size(std::uint64_t packed) { return kPrefix + packed + kTag * chunks_for(packed); }

// The geometry of stored sealed data of a given length, read back: how many chunks, how many
// packed bytes, where chunk i lies. Only lengths that sealing can make are valid.
struct SealedLayout {
  std::uint64_t chunks = 0;
  std::uint64_t packed = 0;
  static std::optional<SealedLayout> of(std::uint64_t stored);
  // Offset and length of chunk index's stored bytes (tag included) within the stored data.
  std::uint64_t stored_offset(std::uint64_t index) const { return kPrefix + index * kSealedChunk; }
  std::size_t stored_length(std::uint64_t index) const;
  bool last(std::uint64_t index) const { return index + 1 == chunks; }
};

// What binds a file's key to its entry: the path (header names joined by "/", from the root
// down) and the size of the file's content as the header records it (u32), or for a wide file
// (one whose size only its W record holds) that size (u64) under another label.
struct SealBinding {
  std::string_view path;
  std::uint64_t size = 0;
  bool wide = false;
};

// What went wrong opening sealed data; the message never holds anything secret.
struct SealFault {
  enum class Kind { none, layout, prefix, chunk, truncated };
  Kind kind = Kind::none;
  std::uint64_t chunk = 0;   // the chunk that failed (kind chunk), counted from 0
  std::uint64_t chunks = 0;  // how many the data hold
  bool ok() const { return kind == Kind::none; }
  // "Authentication failed (chunk 3 of 17)" and the like; chunks are counted from 1 there.
  std::string message() const;
};

class FileSealer {
 public:
  // A fresh nonce from random; codec is the algorithm code that made the packed data (1 to 4).
  // Made where the order is the walk's (the calling thread), a fixed random source gives the
  // same bytes at any thread count; the chunks may then be sealed anywhere.
  FileSealer(const KeyChain& chain, SealBinding binding, std::uint8_t codec, const RandomBytes& random);
  FileSealer(FileSealer&&) noexcept;
  ~FileSealer();

  // The 20 bytes that open the stored data.
  const std::array<std::uint8_t, kPrefix>& prefix() const { return prefix_; }
  // Appends chunk index of the packed data, sealed, to out: plain is 64 KiB, or less (even
  // nothing) when last. Any thread may seal any chunk: the bytes depend on nothing else.
  void seal_chunk(std::uint64_t index, bool last, std::span<const std::uint8_t> plain,
                  std::vector<std::uint8_t>& out) const;
  // The whole stored data of packed, at once.
  std::vector<std::uint8_t> seal_all(std::span<const std::uint8_t> packed) const;

 private:
  std::unique_ptr<SecretKey> key_;
  std::array<std::uint8_t, kPrefix> prefix_{};
};

// Packed bytes taken in order, in pieces of any size, sealed as each chunk fills; finish()
// seals the last one. The prefix comes first in what it gives.
class SealingStream {
 public:
  explicit SealingStream(const FileSealer& sealer);
  void push(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& out);
  void finish(std::vector<std::uint8_t>& out);
  std::uint64_t chunks_sealed() const { return next_; }

 private:
  const FileSealer& sealer_;
  std::vector<std::uint8_t> pending_;
  std::uint64_t next_ = 0;
  bool started_ = false;
};

class FileOpener {
 public:
  // Checks the prefix (version, a codec 1 to 4, chunk_log2, reserved) and derives the key; a
  // prefix refused leaves fault() set and opens nothing.
  FileOpener(const KeyChain& chain, SealBinding binding, std::span<const std::uint8_t, kPrefix> prefix);
  FileOpener(FileOpener&&) noexcept;
  ~FileOpener();

  bool ok() const { return key_ != nullptr; }
  // The codec that made the packed data (1 to 4), once ok().
  std::uint8_t codec() const { return prefix_[1]; }
  // Opens chunk index (its stored bytes, tag included), appending its packed bytes to out;
  // false, out unchanged, when it fails its tag. Any thread may open any chunk.
  bool open_chunk(std::uint64_t index, bool last, std::span<const std::uint8_t> stored,
                  std::vector<std::uint8_t>& out) const;
  // The whole stored data (prefix included) at once; the fault names the first chunk that fails.
  SealFault open_all(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& out) const;

  // The prefix's own check, for a stored region: what the constructor found.
  static bool valid_prefix(std::span<const std::uint8_t, kPrefix> prefix);

 private:
  std::unique_ptr<SecretKey> key_;
  std::array<std::uint8_t, kPrefix> prefix_{};
};

// Stored bytes after the prefix taken in order, in pieces of any size, each chunk opened as it
// is complete. The layout (from the stored length) says which chunk is the last; the first chunk
// that fails stops it, and what it gave before stays given.
class OpeningStream {
 public:
  OpeningStream(const FileOpener& opener, SealedLayout layout);
  // False once a chunk failed (see fault()).
  bool push(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& out);
  // The fault, or truncated when the last chunk never came.
  SealFault finish();

 private:
  const FileOpener& opener_;
  SealedLayout layout_;
  std::vector<std::uint8_t> pending_;
  std::uint64_t next_ = 0;
  SealFault fault_;
};

// What a codec writes into a STREAM_WRITE over this sink is sealed as it comes and written to
// out, the prefix first; finish() seals the last chunk, once that stream is flushed.
class SealingSink : public WriteSink {
 public:
  // stored_sum, when given, gets every stored byte (the trailer's checksum of a sealed file).
  SealingSink(const FileSealer& sealer, STREAM_WRITE& out, Checksum* stored_sum = nullptr)
      : stream_(sealer), out_(out), sum_(stored_sum) {}
  void consume(std::span<const std::uint8_t> bytes) override;
  void finish();

 private:
  void write_sealed();

  SealingStream stream_;
  STREAM_WRITE& out_;
  Checksum* sum_;
  std::vector<std::uint8_t> sealed_;
};

// The opened packed bytes of sealed data, for a decoder to read through a STREAM_READ of
// layout.packed bytes over this source: stored reads the stored data after the prefix. Holds
// one chunk at a time. A chunk that fails, or stored data that end early, end the bytes there;
// fault() then says which chunk (an I/O failure is stored's own, see its failed()).
class OpenedSource : public ReadSource {
 public:
  OpenedSource(const FileOpener& opener, SealedLayout layout, STREAM_READ& stored);
  std::size_t produce(std::uint8_t* dst, std::size_t n) override;
  // Once the decoder is done: opens what it left unread (an empty file's one chunk is never
  // read), so every tag is checked, and gives the first fault.
  SealFault finish();
  const SealFault& fault() const { return fault_; }

 private:
  bool next_chunk();

  const FileOpener& opener_;
  SealedLayout layout_;
  STREAM_READ& stored_;
  std::vector<std::uint8_t> chunk_;   // stored bytes of the chunk being opened
  std::vector<std::uint8_t> opened_;  // its packed bytes
  std::size_t at_ = 0;                // the next of them to give
  std::uint64_t next_ = 0;            // the next chunk to open
  SealFault fault_;
};

}  // namespace vorc
