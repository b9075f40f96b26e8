// Sealing over libsodium. A lock's key is Argon2id of the password (crypto_pwhash, one lane);
// every other key comes from it through keyed BLAKE2b (crypto_generichash) with a label of its
// own, so the check value, the chain and a file's key never coincide. A file's chunks are
// ChaCha20-Poly1305 (IETF) under the file's key with a nonce of the chunk's index and a last
// mark, and the prefix as associated data: a chunk moved, dropped, repeated or taken from
// another file, and a prefix changed, all fail their tags.
#include "streams/seal.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "support/big_endian.h"

namespace vorc {

// The header only declares this type, so its size and its wiping stay in this file. The classes
// hold it through unique_ptr: moving an owner hands over the pointer and leaves no stray copy of
// the key behind.
struct SecretKey {
  std::array<std::uint8_t, 32> bytes{};
  SecretKey() = default;
  // Declaring the copies leaves the type without a move, so even std::move on a SecretKey copies
  // its bytes. Each copy wipes its own bytes when it is destroyed.
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

namespace {

// These labels are part of the stored format. With another check label the right password is
// reported as wrong, and with another chain or seal label the chunks already stored fail their
// tags.
constexpr std::string_view kCheckLabel = "vorcastrine check v1";
constexpr std::string_view kChainLabel = "vorcastrine chain v1";
constexpr std::string_view kSealLabel = "vorcastrine seal v1";
constexpr std::string_view kWideSealLabel = "vorcastrine seal v2";  // a wide file's: its size u64

// The implementations libsodium picks for this CPU are chosen by its initialisation, which may
// run any number of times and from any thread.
void ready() {
  // sodium_init gives 0 the first time, 1 when the library is already initialised and -1 on
  // failure, so only a negative result is an error.
  if (sodium_init() < 0) throw std::bad_alloc();
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// BLAKE2b of the parts, keyed with key, out.size() bytes long.
void keyed_hash(std::span<std::uint8_t> out, const SecretKey& key,
                std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The parts are hashed one after another with no lengths between them, so callers must pass
  // parts that can be split in one way only.
  crypto_generichash_state state;
  // The output length is a parameter of BLAKE2b: 16 bytes are not the first half of 32. It must be
  // the same in init and final; the callers here ask for 16 (a check value) or 32 (a key).
  crypto_generichash_init(&state, key.bytes.data(), key.bytes.size(), out.size());
  for (const auto part : parts) crypto_generichash_update(&state, part.data(), part.size());
  crypto_generichash_final(&state, out.data(), out.size());
  // The state was set up from the key, so it is wiped like the key itself.
  sodium_memzero(&state, sizeof state);
}

// The view owns nothing and leaves out any terminating zero: only the characters themselves enter
// the hash.
std::span<const std::uint8_t> span_of(std::string_view text) { return {bytes_of(text), text.size()}; }

// The 12-byte nonce of chunk index: its index in 11 bytes, big-endian, then 1 for the last.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> chunk_nonce(std::uint64_t index, bool last) {
  static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12);
  std::array<std::uint8_t, 12> nonce{};
  // Byte i of the index, counted from the lowest, goes to nonce[10 - i], and bytes 0 to 2 stay
  // zero. Index 258 (0x0102) puts 2 in nonce[10] and 1 in nonce[9].
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// The key of one file: the chain's key over the label, the prefix (nonce included), the size
// and the path.
std::unique_ptr<SecretKey> file_key(const SecretKey& chain, SealBinding binding,
                                    std::span<const std::uint8_t, kPrefix> prefix) {
  // The size takes 4 bytes, or 8 when wide, and the label says which. With the label and prefix of
  // fixed length too, the path is the only part of free length, and it comes last, so two
  // different bindings never hash the same bytes.
  std::array<std::uint8_t, 8> size{};
  const std::span<const std::uint8_t> size_bytes =
      binding.wide ? std::span<const std::uint8_t>(size) : std::span<const std::uint8_t>(size).first(4);
  if (binding.wide) {
    // Big-endian, highest byte first: a size of 258 ends in the bytes 1 and 2, after six zeros.
    for (int i = 0; i < 8; ++i)
      size[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(binding.size >> (56 - 8 * i));
  } else {
    store_be32(size.data(), static_cast<std::uint32_t>(binding.size));
  }
  auto key = std::make_unique<SecretKey>();
  keyed_hash(key->bytes, chain,
             {span_of(binding.wide ? kWideSealLabel : kSealLabel), prefix, size_bytes, span_of(binding.path)});
  return key;
}

// The header's kTag and the array sizes of SecretKey and LockRecord are plain numbers; these
// checks stop the build if they differ from what libsodium reads and writes through bare pointers.
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == kTag);
static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == 32);
static_assert(crypto_pwhash_argon2id_SALTBYTES == 16);

}  // namespace

RandomBytes system_random() {
  // The initialisation runs here, before the function is handed out, so the lambda need not repeat
  // it on each call.
  ready();
  return [](std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); };
}

void wipe_secret(void* data, std::size_t size) { sodium_memzero(data, size); }

// ---- the lock record ---------------------------------------------------------------------

std::array<std::uint8_t, LockRecord::kSize> serialize(const LockRecord& record) {
  // The fields start at offsets 0, 1, 5, 9, 25 and 41. parse_lock_record reads the same offsets,
  // so the two must change together.
  std::array<std::uint8_t, LockRecord::kSize> out{};
  out[0] = record.kdf;
  store_be32(&out[1], record.params.opslimit);
  store_be32(&out[5], record.params.memlimit_kib);
  std::copy(record.salt.begin(), record.salt.end(), out.begin() + 9);
  std::copy(record.check.begin(), record.check.end(), out.begin() + 25);
  out[41] = record.lockflags;
  return out;
}

ParsedRecord parse_lock_record(std::span<const std::uint8_t> bytes) {
  ParsedRecord parsed;
  // The length must match exactly, and it is checked before any indexing: the reads below go up to
  // bytes[41].
  if (bytes.size() != LockRecord::kSize) {
    parsed.fault = RecordFault::length;
    return parsed;
  }
  LockRecord& r = parsed.record;
  r.kdf = bytes[0];
  r.params.opslimit = load_be32(&bytes[1]);
  r.params.memlimit_kib = load_be32(&bytes[5]);
  std::copy_n(bytes.begin() + 9, r.salt.size(), r.salt.begin());
  std::copy_n(bytes.begin() + 25, r.check.size(), r.check.begin());
  r.lockflags = bytes[41];
  // The first fault found is the one reported. The record's fields are filled in even then, so a
  // caller must ask ok() before using them. Any flag bit but bit 0 is refused: lockflags 0x03
  // leaves 0x02 after the mask.
  if (r.kdf != kKdfArgon2id13) {
    parsed.fault = RecordFault::kdf;
  } else if ((r.lockflags & ~kLockSelfDestructs) != 0) {
    parsed.fault = RecordFault::flags;
  } else if (r.params.opslimit < kMinOpslimit || r.params.opslimit > kMaxOpslimit) {
    parsed.fault = RecordFault::opslimit;
  } else if (r.params.memlimit_kib < kMinMemlimitKib || r.params.memlimit_kib > kMaxMemlimitKib) {
    parsed.fault = RecordFault::memlimit;
  }
  return parsed;
}

std::string_view describe(RecordFault fault) {
  switch (fault) {
    case RecordFault::none:
      return "";
    case RecordFault::length:
      return "a lock record of the wrong length";
    case RecordFault::kdf:
      return "an unknown key derivation";
    case RecordFault::opslimit:
      return "a key derivation's passes out of bounds";
    case RecordFault::memlimit:
      return "a key derivation's memory out of bounds";
    case RecordFault::flags:
      return "unknown lock flags";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// ---- keys --------------------------------------------------------------------------------

namespace {

// Argon2id of password; none when its memory cannot be had. The parameters are checked.
std::unique_ptr<SecretKey> derive(std::string_view password, const LockRecord& record) {
  ready();
  auto key = std::make_unique<SecretKey>();
  // The limit is stored in KiB and libsodium takes bytes: 262144 KiB shifted by 10 is 268435456
  // bytes, 256 MiB. The salt and both limits shape the key, so a change to any of them gives
  // another key for the same password.
  const int rc = crypto_pwhash(key->bytes.data(), key->bytes.size(), password.data(), password.size(),
                               record.salt.data(), record.params.opslimit,
                               std::size_t{record.params.memlimit_kib} << 10, crypto_pwhash_ALG_ARGON2ID13);
  if (rc != 0) return nullptr;
  return key;
}

// The check value can stand in the record in plain sight: it is a keyed hash of a fixed label,
// from which the key cannot be worked back.
std::array<std::uint8_t, 16> check_of(const SecretKey& key) {
  std::array<std::uint8_t, 16> check{};
  keyed_hash(check, key, {span_of(kCheckLabel)});
  return check;
}

}  // namespace

LockKey::LockKey(std::unique_ptr<SecretKey> key, const LockRecord& record) : key_(std::move(key)), record_(record) {}
// The moves and the destructor are defined here because unique_ptr needs the complete SecretKey to
// free it. A LockKey that was moved from holds no key and must not be passed to KeyChain.
LockKey::LockKey(LockKey&&) noexcept = default;
LockKey& LockKey::operator=(LockKey&&) noexcept = default;
LockKey::~LockKey() = default;

std::optional<LockKey> LockKey::create(std::string_view password, KdfParams params, bool self_destructs,
                                       const RandomBytes& random) {
  LockRecord record;
  record.params = params;
  record.lockflags = self_destructs ? kLockSelfDestructs : 0;
  // The salt must be in place before derive() reads it. The check value can only follow the key,
  // so it is still zero in the assertion below, which does not look at it.
  random(record.salt);
  assert(parse_lock_record(serialize(record)).ok());
  std::unique_ptr<SecretKey> key = derive(password, record);
  if (!key) return std::nullopt;
  record.check = check_of(*key);
  return LockKey(std::move(key), record);
}

LockKey::Opened LockKey::open(std::string_view password, const LockRecord& record) {
  // The bounds first: a hostile record asks for its memory only after this.
  if (!parse_lock_record(serialize(record)).ok()) return {};
  // The work is that of the record's own parameters, so a lock made with other limits than the
  // present default still opens.
  std::unique_ptr<SecretKey> key = derive(password, record);
  if (!key) return {Outcome::no_memory, std::nullopt};
  const std::array<std::uint8_t, 16> check = check_of(*key);
  if (sodium_memcmp(check.data(), record.check.data(), check.size()) != 0) {
    return {Outcome::wrong_password, std::nullopt};
  }
  return {Outcome::granted, LockKey(std::move(key), record)};
}

std::uint16_t LockKey::header_value_of(const LockRecord& record) {
  // The remainder changes one value only: check bytes FF FF give 0, while FF FE stay 65534. 65535
  // itself never comes out.
  return static_cast<std::uint16_t>(((unsigned{record.check[0]} << 8) | record.check[1]) % 65535u);
}

KeyChain::KeyChain() : key_(std::make_unique<SecretKey>()) {}

// The outermost lock is folded in by the same step as each one below it, so every chain, however
// deep, is built by below() alone.
KeyChain::KeyChain(const LockKey& outermost) : KeyChain(KeyChain().below(outermost)) {}

// Copies are deep: each chain owns and wipes its own key. With the copies declared there is no
// move, so key_ is never null.
KeyChain::KeyChain(const KeyChain& other) : key_(std::make_unique<SecretKey>(*other.key_)) {}

KeyChain& KeyChain::operator=(const KeyChain& other) {
  *key_ = *other.key_;
  return *this;
}

KeyChain::~KeyChain() = default;

// This chain stays as it is, so one chain can serve several locks side by side. The lock's key is
// the hash key and the chain's key is part of the message, so the order counts: lock A then B
// gives another chain than B then A.
KeyChain KeyChain::below(const LockKey& lock) const {
  ready();
  KeyChain next;
  keyed_hash(next.key_->bytes, *lock.key_, {span_of(kChainLabel), key_->bytes});
  return next;
}

// ---- sealed data -------------------------------------------------------------------------

std::optional<SealedLayout> SealedLayout::of(std::uint64_t stored) {
  // The least that sealing makes is 36 bytes: the prefix and the tag of one empty chunk.
  if (stored < kPrefix + kTag) return std::nullopt;
  const std::uint64_t body = stored - kPrefix;
  SealedLayout layout;
  // Rounded up, as the last chunk may be short. For 65589 stored bytes the body is 65569: 2
  // chunks, the last of 65569 - 65552 = 17 bytes, and 65569 - 32 = 65537 packed bytes.
  layout.chunks = (body + kSealedChunk - 1) / kSealedChunk;
  const std::uint64_t last = body - (layout.chunks - 1) * kSealedChunk;
  // Every chunk but the last is full; the last holds at least one byte unless it is the only one.
  if (last < kTag || (layout.chunks > 1 && last == kTag)) return std::nullopt;
  layout.packed = body - layout.chunks * kTag;
  return layout;
}

// The index must be below chunks, or the subtraction wraps around. With 65537 packed bytes, chunk
// 1 is 65537 - 65536 + 16 = 17 bytes long.
std::size_t SealedLayout::stored_length(std::uint64_t index) const {
  if (!last(index)) return kSealedChunk;
  return static_cast<std::size_t>(packed - index * kChunk + kTag);
}

std::string SealFault::message() const {
  switch (kind) {
    case Kind::none:
      return "";
    case Kind::layout:
      return "Sealed data of an impossible length";
    case Kind::prefix:
      return "Sealed data of an unknown kind";
    case Kind::chunk:
      return "Authentication failed (chunk " + std::to_string(chunk + 1) + " of " + std::to_string(chunks) + ")";
    case Kind::truncated:
      return "Sealed data truncated: no final chunk";
  }
  return "";
}

FileSealer::FileSealer(const KeyChain& chain, SealBinding binding, std::uint8_t codec, const RandomBytes& random) {
  ready();
  assert(codec >= 1 && codec <= 4);
  prefix_[0] = kSealVersion;
  prefix_[1] = codec;
  prefix_[2] = kChunkLog2;
  prefix_[3] = 0;
  // The random nonce enters the file's key through the prefix, so each sealer gets a key of its
  // own. That is why the chunk nonces can be plain counters starting at 0 in every file. The
  // prefix must be complete before file_key() hashes it.
  random(std::span<std::uint8_t>(prefix_).subspan(4));
  key_ = file_key(*chain.key_, binding, prefix_);
}

FileSealer::FileSealer(FileSealer&&) noexcept = default;
FileSealer::~FileSealer() = default;

void FileSealer::seal_chunk(std::uint64_t index, bool last, std::span<const std::uint8_t> plain,
                            std::vector<std::uint8_t>& out) const {
  assert(plain.size() <= kChunk && (last || plain.size() == kChunk));
  // One sealer must not seal two different contents under the same index and last mark: that would
  // use one nonce twice under one key.
  const auto nonce = chunk_nonce(index, last);
  const std::size_t at = out.size();
  // The resize may move the buffer, so plain must not point into out, and the write address is
  // taken from out.data() afterwards.
  out.resize(at + plain.size() + kTag);
  unsigned long long length = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, &length, plain.data(), plain.size(), prefix_.data(),
                                            prefix_.size(), nullptr, nonce.data(), key_->bytes.data());
  assert(length == plain.size() + kTag);
}

std::vector<std::uint8_t> FileSealer::seal_all(std::span<const std::uint8_t> packed) const {
  std::vector<std::uint8_t> out;
  // The exact final size, so out does not grow on the way: 65537 packed bytes give 20 + 65537 + 32
  // = 65589.
  out.reserve(static_cast<std::size_t>(sealed_size(packed.size())));
  SealingStream stream(*this);
  stream.push(packed, out);
  stream.finish(out);
  return out;
}

// Only a reference is kept: the sealer must outlive the stream and stay where it is.
SealingStream::SealingStream(const FileSealer& sealer) : sealer_(sealer) {}

void SealingStream::push(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& out) {
  if (!started_) {
    out.insert(out.end(), sealer_.prefix().begin(), sealer_.prefix().end());
    started_ = true;
  }
  // A chunk is sealed only once a byte after it is known: the last one is sealed by finish().
  while (!packed.empty()) {
    // A full buffer with more bytes at hand cannot be the last chunk. Pushing exactly 65536 bytes
    // gives only the prefix; one byte more seals chunk 0 and leaves that byte pending.
    if (pending_.size() == kChunk) {
      sealer_.seal_chunk(next_++, false, pending_, out);
      pending_.clear();
    }
    // Whole chunks are sealed straight from the caller's bytes, without a copy. The comparison is
    // strict: of 131072 bytes the first half is sealed here and the second waits in pending_, as
    // it may be the last.
    if (pending_.empty() && packed.size() > kChunk) {
      sealer_.seal_chunk(next_++, false, packed.first(kChunk), out);
      packed = packed.subspan(kChunk);
      continue;
    }
    // pending_ is below kChunk here, so at least one byte is taken and the loop moves on.
    const std::size_t take = std::min(packed.size(), kChunk - pending_.size());
    pending_.insert(pending_.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(take));
    packed = packed.subspan(take);
  }
}

void SealingStream::finish(std::vector<std::uint8_t>& out) {
  // With nothing pushed the prefix is still owed; an empty push writes it, and the chunk sealed
  // below is then the single empty one. Call finish() once, after the last push.
  if (!started_) push({}, out);
  sealer_.seal_chunk(next_++, true, pending_, out);
  pending_.clear();
}

bool FileOpener::valid_prefix(std::span<const std::uint8_t, kPrefix> prefix) {
  // These are the values FileSealer's constructor writes, so a new version or codec has to be let
  // in at both places.
  return prefix[0] == kSealVersion && prefix[1] >= 1 && prefix[1] <= 4 && prefix[2] == kChunkLog2 && prefix[3] == 0;
}

FileOpener::FileOpener(const KeyChain& chain, SealBinding binding, std::span<const std::uint8_t, kPrefix> prefix) {
  ready();
  std::copy(prefix.begin(), prefix.end(), prefix_.begin());
  // A refused prefix leaves key_ null, which is what ok() tests and what makes open_chunk()
  // refuse.
  if (valid_prefix(prefix)) key_ = file_key(*chain.key_, binding, prefix);
}

FileOpener::FileOpener(FileOpener&&) noexcept = default;
FileOpener::~FileOpener() = default;

bool FileOpener::open_chunk(std::uint64_t index, bool last, std::span<const std::uint8_t> stored,
                            std::vector<std::uint8_t>& out) const {
  // The lower bound also guards the subtraction below, which would wrap around for fewer bytes
  // than a tag.
  if (!ok() || stored.size() < kTag || stored.size() > kSealedChunk) return false;
  const auto nonce = chunk_nonce(index, last);
  const std::size_t at = out.size();
  out.resize(at + stored.size() - kTag);
  unsigned long long length = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + at, &length, nullptr, stored.data(), stored.size(),
                                                prefix_.data(), prefix_.size(), nonce.data(),
                                                key_->bytes.data()) != 0) {
    // Cutting out back to its old length keeps bytes that failed their tag from the caller.
    out.resize(at);
    return false;
  }
  return true;
}

SealFault FileOpener::open_all(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& out) const {
  const std::optional<SealedLayout> layout = SealedLayout::of(stored.size());
  // The length is judged first, so a prefix fault can already give the number of chunks. It also
  // ensures that the prefix can be cut off below.
  if (!layout) return {SealFault::Kind::layout};
  if (!ok()) return {SealFault::Kind::prefix, 0, layout->chunks};
  OpeningStream stream(*this, *layout);
  stream.push(stored.subspan(kPrefix), out);
  return stream.finish();
}

OpeningStream::OpeningStream(const FileOpener& opener, SealedLayout layout) : opener_(opener), layout_(layout) {
  fault_.chunks = layout.chunks;
}

bool OpeningStream::push(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& out) {
  // Bytes beyond the last chunk of the layout are ignored.
  while (fault_.ok() && !stored.empty() && next_ < layout_.chunks) {
    const std::size_t want = layout_.stored_length(next_);
    std::span<const std::uint8_t> chunk;
    // A chunk that lies whole in the caller's bytes is opened in place; one split between pushes
    // is gathered in pending_ first.
    if (pending_.empty() && stored.size() >= want) {
      chunk = stored.first(want);
      stored = stored.subspan(want);
    } else {
      const std::size_t take = std::min(stored.size(), want - pending_.size());
      pending_.insert(pending_.end(), stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(take));
      stored = stored.subspan(take);
      if (pending_.size() < want) break;
      chunk = pending_;
    }
    if (!opener_.open_chunk(next_, layout_.last(next_), chunk, out)) {
      // open_chunk() gives false for a missing key as well as for a bad tag, and ok() tells the
      // two apart.
      fault_.kind = opener_.ok() ? SealFault::Kind::chunk : SealFault::Kind::prefix;
      fault_.chunk = next_;
    }
    // Only now, since chunk may be a view of pending_.
    pending_.clear();
    ++next_;
  }
  return fault_.ok();
}

SealFault OpeningStream::finish() {
  // An earlier fault is kept: truncated is reported only when no chunk has failed.
  if (fault_.ok() && next_ < layout_.chunks) fault_.kind = SealFault::Kind::truncated;
  return fault_;
}

void SealingSink::write_sealed() {
  // The sum takes the sealed bytes, not the packed ones, and both it and out_ must have them
  // before the buffer is cleared for the next piece.
  if (sum_ != nullptr) sum_->add(sealed_);
  out_.write(sealed_);
  sealed_.clear();
}

void SealingSink::consume(std::span<const std::uint8_t> bytes) {
  stream_.push(bytes, sealed_);
  write_sealed();
}

void SealingSink::finish() {
  stream_.finish(sealed_);
  write_sealed();
}

OpenedSource::OpenedSource(const FileOpener& opener, SealedLayout layout, STREAM_READ& stored)
    : opener_(opener), layout_(layout), stored_(stored) {
  fault_.chunks = layout.chunks;
  // With the fault set from the start, next_chunk() reads nothing and produce() gives 0 bytes.
  if (!opener.ok()) fault_.kind = SealFault::Kind::prefix;
}

bool OpenedSource::next_chunk() {
  if (!fault_.ok() || next_ >= layout_.chunks) return false;
  chunk_.resize(layout_.stored_length(next_));
  if (stored_.read(chunk_.data(), chunk_.size()) != chunk_.size()) {
    fault_.kind = SealFault::Kind::truncated;
    return false;
  }
  // opened_ and at_ are reset together, so at_ never passes the end. After a failed tag opened_
  // stays empty, and produce() has nothing to give from that chunk.
  opened_.clear();
  at_ = 0;
  if (!opener_.open_chunk(next_, layout_.last(next_), chunk_, opened_)) {
    fault_.kind = SealFault::Kind::chunk;
    fault_.chunk = next_;
    return false;
  }
  ++next_;
  return true;
}

SealFault OpenedSource::finish() {
  // The bytes opened here are dropped; only their tags matter. The loop ends at the last chunk or
  // the first fault.
  while (next_chunk()) {
  }
  return fault_;
}

std::size_t OpenedSource::produce(std::uint8_t* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // The next chunk is opened only when the current one is used up. An empty chunk gives a take
    // of 0, and the next round finds no further chunk and stops, so a result below n means the end
    // or a fault.
    if (at_ == opened_.size() && !next_chunk()) break;
    const std::size_t take = std::min(n - done, opened_.size() - at_);
    std::memcpy(dst + done, opened_.data() + at_, take);
    at_ += take;
    done += take;
  }
  return done;
}

}  // namespace vorc
