// Sealed locks in the walks. With -e every lock a run sets is sealed: its key is derived from
// the password (streams/seal.h), the header keeps a value made from that key, and every file
// below it is stored sealed, with code 5, a C record (sealed) and a K record per lock in the
// extension section. Reading, a sealed lock is opened with its K record, and each sealed file
// below it through the chain of the keys above it. docs/format.md ("Sealed entries") gives the
// bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codecs/algo.h"
#include "entries/run_state.h"
#include "packfile/entry_tree.h"
#include "packfile/extension.h"
#include "streams/checksum.h"
#include "streams/seal.h"

namespace vorc {

// What new sealed locks use: libsodium's moderate work and the system's random bytes in a
// run; small work and fixed bytes in tests.
struct SealingSetup {
  KdfParams params = kDefaultKdf;
  RandomBytes random;  // none: the system's
  // The most work a lock being opened may ask for (a fuzzer's is small); more is refused.
  KdfParams most = {kMaxOpslimit, kMaxMemlimitKib};
  // Files larger than this are wide (entries/extended_coding.h: is_wide): the header's size field,
  // unless a test lowers it so that small files take the wide path.
  std::uint64_t wide_above = kWideSize;
  // The most bytes the plain part of a packfile may hold (its data, section, header and trailer,
  // and the reserve after them): what bytes 4 to 7 and the header's offsets reach, unless a test
  // lowers it so that small trees take the wide area.
  std::uint64_t plain_limit = 0xFFFFFFFFu;
};

// The sealed locks of one run, by node: those it set (packing, the nodes of the new tree) or
// opened (reading, the nodes of the packfile's tree). The root's lock of -l is made before the
// walk, since the files below it are sealed under it as they are packed.
struct Sealing {
  explicit Sealing(SealingSetup s);
  SealingSetup setup;
  std::unordered_map<const HUFF_ENTRY*, LockKey> keys;
  std::optional<LockKey> root_key;  // -l with -e, until the root node is made
  // The sealed locks an update opened, by the path of the entry they lock (header names joined
  // by "/", the root's empty): what it packs there is sealed under them.
  std::map<std::string, LockKey> by_path;
};

// ---- locking (packing) --------------------------------------------------------------------

// Locks node with a sealed lock: a new, confirmed password, its key derived on this thread.
// Ends the run when no password is typed or the derivation's memory cannot be had.
void lock_sealed(HUFF_ENTRY& node, RunState& run);
// The answer to "Active self-destruction mode?" for a sealed lock goes into its record, never
// into the header's flags; false when node holds no sealed lock of this run.
bool sealed_self_destruction(const HUFF_ENTRY& node, bool on, RunState& run);
// -l with -e: the root's password, asked before the walk.
void lock_root_sealed(RunState& run);
// After the walk: the root node takes the lock made before it.
void seal_root(HUFF_DIR& root, RunState& run);
// The K records of every sealed lock set, into the records of its node of tree (before the
// section is written).
void record_sealed_locks(HUFF_DIR& tree, RunState& run);
// A node taken out of the new tree leaves no key behind.
void forget_sealed(const HUFF_ENTRY& node, RunState& run);

// ---- the walk's scope: the keys above, and the path of header names -------------------------

class SealScope {
 public:
  // Enters a directory (the root: its name is no part of a path) and its lock, if sealed.
  void enter(const HUFF_ENTRY& dir, bool is_root, const RunState& run);
  void leave();
  // The chain of the directory entered last; none with no sealed lock above.
  const std::shared_ptr<const KeyChain>& chain() const;
  // The chain of an entry in it, its own sealed lock folded in.
  std::shared_ptr<const KeyChain> chain_of(const HUFF_ENTRY& entry, const RunState& run) const;
  std::string path_of(const std::string& name) const { return path_.empty() ? name : path_ + "/" + name; }

 private:
  struct Frame {
    std::shared_ptr<const KeyChain> chain;
    std::size_t mark = 0;
  };
  std::vector<Frame> frames_;
  std::string path_;
};

// ---- sealing a file (packing) -------------------------------------------------------------

// One file's sealing while it is packed: its sealer (made on the calling thread, in the walk's
// order), the stream of a file coded in pieces, and the checksum of its stored bytes.
class FileSeal {
 public:
  // size: the header's, or a wide file's own (wide).
  FileSeal(const KeyChain& chain, const std::string& path, std::uint64_t size, bool wide, const Codec& codec,
           const RandomBytes& random);
  FileSeal(const FileSeal&) = delete;
  FileSeal& operator=(const FileSeal&) = delete;

  // Starts the file's sealing over, its prefix naming codec instead (the cipher, when coding made
  // the file larger): the same nonce, so the same random bytes at any thread count, under the
  // other file key the prefix gives. What was sealed before is dropped.
  void recode_as(const Codec& codec);

  // The whole packed data, sealed in place.
  void seal_whole(std::vector<std::uint8_t>& data);
  // Codes in with codec into out, sealed as the codec writes.
  void code_into(Codec& codec, STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size);
  // The next piece of packed data, in order; the last one seals the final chunk too.
  std::vector<std::uint8_t> seal_piece(std::span<const std::uint8_t> packed, bool last);
  // The trailer's checksum of the file: of its stored bytes.
  std::uint64_t stored_checksum() const { return sum_.value(); }

 private:
  KeyChain chain_;
  std::string path_;
  std::uint64_t size_ = 0;
  bool wide_ = false;
  std::array<std::uint8_t, kPrefix - 4> nonce_{};
  std::optional<FileSealer> sealer_;
  std::unique_ptr<SealingStream> stream_;
  Checksum sum_;
};

// Whether a sealed file of size bytes whose stored data came to stored bytes is sealed again
// through the cipher, which keeps its size (FileSeal::recode_as): when coding made it larger, as
// such a file is stored outside a seal.
bool cipher_instead(const RunState& run, std::uint64_t size, std::uint64_t stored);

// The seal of a file about to be packed under scope's chain; none when no sealed lock is above
// it or on it.
std::unique_ptr<FileSeal> seal_for(const SealScope& scope, const HUFF_FILE& node, const Codec& codec,
                                   const RunState& run);
// A sealed file's flags take code 5 and its C record (sealed).
void mark_sealed(HUFF_FILE& node);

// ---- opening (reading) --------------------------------------------------------------------

// The record of source's sealed lock, when it has one.
const LockRecord* sealed_lock_of(const HUFF_ENTRY& source);
// Whether source's data are sealed (code 5 and a C record saying so).
bool holds_sealed_data(const HUFF_FILE& source);
// The lock check of a sealed lock: its password opens the record's key. Only a password it
// denies with the record's self-destruction set, and a section and a header that verify,
// destroy new_node (the section written back without the records of what is destroyed).
bool sealed_lock_granted(const HUFF_ENTRY& source, HUFF_ENTRY& new_node, RunState& run);

// The check of a sealed lock an update or a deletion passes: its password opens the record's key
// (kept in run.sealing->by_path under path when keep is set), else the change is denied. Never
// a destruction, whatever the record says: an update is not a try at the entry.
bool sealed_lock_opened(const LockRecord& lock, const std::string& shown, const std::string& path, bool keep,
                        RunState& run);

// A reading run writes no lock record, so it can't seal: a lock asked for there on an entry of
// the packfile's tree (source) that holds a sealed lock or lies below one is refused with a frame
// that says why, and true is returned; its stat then keeps the value made from the key, never
// the format's hash of a password typed. False in a packing run and for any other entry.
bool relock_refused(const HUFF_ENTRY& source, const RunState& run);

// A sealed file opened for reading: its geometry and its opener, made on the calling thread.
struct SealedRead {
  SealedLayout layout;
  std::optional<FileOpener> opener;
  SealFault fault;               // set by the job when a chunk fails
  std::uint64_t stored_sum = 0;  // of the stored bytes, as read
};
// Opens source's sealed data under chain: none, after a frame, when they are below no sealed
// lock (the caller reports code 5 as it does any code without a decoder), hold a layout or a
// prefix that sealing cannot make, or name a codec that is not there.
struct SealedOpening {
  std::shared_ptr<SealedRead> read;
  Codec* decoder = nullptr;
  std::string problem;  // when refused
};
SealedOpening open_sealed(const HUFF_FILE& source, const std::string& path,
                          const std::shared_ptr<const KeyChain>& chain, const RunState& run);
// Decodes the sealed data of source with codec into out; the stored bytes' checksum and the
// first failing chunk go into read. Returns the codec's result; taken is the packfile bytes read.
CodecResult decode_sealed(const HUFF_FILE& source, SealedRead& read, Codec& codec, STREAM_WRITE& out,
                          const STREAM_RW& packfile, std::uint64_t& taken, int& read_err);

// -t on sealed data, without a password: the stored bytes against the trailer's checksum, the
// layout and the prefix. Empty when sound.
std::string check_sealed(const HUFF_FILE& source, const STREAM_RW& packfile, bool& checked);

}  // namespace vorc
