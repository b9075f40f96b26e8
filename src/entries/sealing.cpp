// Sealed locks in the walks: making and opening the keys, sealing and opening each file's data.
#include "entries/sealing.h"

#include <algorithm>
#include <array>
#include <utility>

#include "entries/console.h"
#include "entries/destruction.h"
#include "entries/extended_coding.h"
#include "entries/passwords.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {
namespace {

// A new lock's key from a new, confirmed password; the run ends without one.
LockKey new_key(const std::string& name, RunState& run) {
  // The typed text is cleared as soon as the key is derived, ahead of the out-of-memory exit, so
  // that neither way on keeps the password.
  SecretText text;
  const PasswordAnswer answer = get_password(*run.console, PasswordForm::setting, false, &text);
  if (answer.empty) fatal_frame("No password typed: can't lock " + shown_on_err(name));
  std::optional<LockKey> key =
      LockKey::create(text.view(), run.sealing->setup.params, false, run.sealing->setup.random);
  text.clear();
  if (!key) fatal_frame("Out of memory: can't seal the lock of " + shown_on_err(name));
  return std::move(*key);
}

// The header gets only the value made from the key. The kLocked bit is added and the node's other
// flags stay.
void lock_with(HUFF_ENTRY& node, const LockKey& key) {
  node.password_hash = key.header_value();
  node.flags = static_cast<std::uint8_t>(node.flags | kLocked);
}

// The key of node's sealed lock: the one this run set or opened on it, else the one an update
// opened on the entry at path.
const LockKey* key_of(const HUFF_ENTRY& node, bool is_root, const std::string& path, const RunState& run) {
  if (run.sealing == nullptr) return nullptr;
  if (is_root && run.sealing->root_key) return &*run.sealing->root_key;
  if (const auto it = run.sealing->keys.find(&node); it != run.sealing->keys.end()) return &it->second;
  if (run.sealing->by_path.empty()) return nullptr;
  const auto it = run.sealing->by_path.find(is_root ? std::string() : path);
  return it == run.sealing->by_path.end() ? nullptr : &it->second;
}

// An entry without its own sealed lock shares the chain above it rather than copying it. Null in
// and null key give null, which the callers read as "under no sealed lock".
std::shared_ptr<const KeyChain> folded(const std::shared_ptr<const KeyChain>& above, const LockKey* key) {
  if (key == nullptr) return above;
  return std::make_shared<const KeyChain>(above ? above->below(*key) : KeyChain(*key));
}

// Whether target lies in dir (or is dir), with a sealed lock on it or on a directory above it;
// none when it is not in dir.
std::optional<bool> sealed_at(const HUFF_ENTRY& dir, const HUFF_ENTRY& target, bool above, const RunState& run) {
  const bool sealed = above || sealed_lock_of(dir) != nullptr;
  if (&dir == &target) return sealed;
  if (const HUFF_DIR* d = dir.as_dir()) {
    for (const auto& child : d->children) {
      if (const std::optional<bool> found = sealed_at(*child, target, sealed, run)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

Sealing::Sealing(SealingSetup s) : setup(std::move(s)) {
  if (!setup.random) setup.random = system_random();
}

// ---- locking ------------------------------------------------------------------------------

void lock_sealed(HUFF_ENTRY& node, RunState& run) {
  LockKey key = new_key(node.name, run);
  lock_with(node, key);
  // Locking the same node again replaces its first key, in step with the header value just
  // overwritten. The header value is taken before the key is moved from.
  run.sealing->keys.insert_or_assign(&node, std::move(key));
}

// True means that the answer was recorded in the key, even when the answer was no. The caller must
// then leave the header's flags alone.
bool sealed_self_destruction(const HUFF_ENTRY& node, bool on, RunState& run) {
  if (run.sealing == nullptr) return false;
  const auto it = run.sealing->keys.find(&node);
  if (it == run.sealing->keys.end()) return false;
  it->second.set_self_destructs(on);
  return true;
}

void lock_root_sealed(RunState& run) { run.sealing->root_key.emplace(new_key("root", run)); }

void seal_root(HUFF_DIR& root, RunState& run) {
  if (run.sealing == nullptr || !run.sealing->root_key) return;
  lock_with(root, *run.sealing->root_key);
  // From here the root's key is found by address like the others, so record_sealed_locks() picks
  // it up; called earlier, that function would miss the root.
  run.sealing->keys.insert_or_assign(&root, std::move(*run.sealing->root_key));
  // Moving out of an optional leaves it engaged, so without the reset key_of() would go on
  // returning the moved-from key for the root.
  run.sealing->root_key.reset();
}

namespace {

void record_locks_below(HUFF_ENTRY& node, const Sealing& sealing) {
  if (const auto it = sealing.keys.find(&node); it != sealing.keys.end()) {
    node.records.edit().lock = it->second.record();
  }
  if (HUFF_DIR* dir = node.as_dir()) {
    for (const auto& child : dir->children) record_locks_below(*child, sealing);
  }
}

}  // namespace

void record_sealed_locks(HUFF_DIR& tree, RunState& run) {
  if (run.sealing == nullptr || run.sealing->keys.empty()) return;
  record_locks_below(tree, *run.sealing);
}

void forget_sealed(const HUFF_ENTRY& node, RunState& run) {
  if (run.sealing != nullptr) run.sealing->keys.erase(&node);
}

// ---- the scope ----------------------------------------------------------------------------

void SealScope::enter(const HUFF_ENTRY& dir, bool is_root, const RunState& run) {
  Frame frame;
  frame.mark = path_.size();
  if (!is_root) {
    if (!path_.empty()) path_.push_back('/');
    path_.append(dir.name);
  }
  frame.chain = folded(frames_.empty() ? nullptr : frames_.back().chain, key_of(dir, is_root, path_, run));
  frames_.push_back(std::move(frame));
}

void SealScope::leave() {
  path_.resize(frames_.back().mark);
  frames_.pop_back();
}

// The reference is into the last frame, so copy the pointer before the next enter() or leave().
// The static null stands in when no directory is entered.
const std::shared_ptr<const KeyChain>& SealScope::chain() const {
  static const std::shared_ptr<const KeyChain> none;
  return frames_.empty() ? none : frames_.back().chain;
}

std::shared_ptr<const KeyChain> SealScope::chain_of(const HUFF_ENTRY& entry, const RunState& run) const {
  const bool by_path = run.sealing != nullptr && !run.sealing->by_path.empty();
  return folded(chain(), key_of(entry, false, by_path ? path_of(entry.name) : std::string(), run));
}

// ---- sealing a file -----------------------------------------------------------------------

FileSeal::FileSeal(const KeyChain& chain, const std::string& path, std::uint64_t size, bool wide, const Codec& codec,
                   const RandomBytes& random)
    : chain_(chain), path_(path), size_(size), wide_(wide) {
  random(nonce_);
  recode_as(codec);
}

void FileSeal::recode_as(const Codec& codec) {
  stream_.reset();
  sum_ = Checksum();
  sealer_.reset();
  const auto nonce = nonce_;
  sealer_.emplace(chain_, SealBinding{path_, size_, wide_}, static_cast<std::uint8_t>(flag_bits(codec.algo_code())),
                  [nonce](std::span<std::uint8_t> out) { std::copy(nonce.begin(), nonce.end(), out.begin()); });
}

void FileSeal::seal_whole(std::vector<std::uint8_t>& data) {
  data = sealer_->seal_all(data);
  sum_.add(data);
}

void FileSeal::code_into(Codec& codec, STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) {
  SealingSink sink(*sealer_, out, &sum_);
  {
    STREAM_WRITE through(sink);
    codec.run_on(in, through, size);
    through.flush();
  }
  sink.finish();
}

std::vector<std::uint8_t> FileSeal::seal_piece(std::span<const std::uint8_t> packed, bool last) {
  if (!stream_) stream_ = std::make_unique<SealingStream>(*sealer_);
  std::vector<std::uint8_t> out;
  out.reserve(packed.size() + (packed.size() / kChunk + 2) * kTag + kPrefix);
  stream_->push(packed, out);
  if (last) stream_->finish(out);
  sum_.add(out);
  return out;
}

bool cipher_instead(const RunState& run, std::uint64_t size, std::uint64_t stored) {
  return run.coding_settings.store && stored > sealed_size(size);
}

std::unique_ptr<FileSeal> seal_for(const SealScope& scope, const HUFF_FILE& node, const Codec& codec,
                                   const RunState& run) {
  if (run.sealing == nullptr) return nullptr;
  const std::shared_ptr<const KeyChain> chain = scope.chain_of(node, run);
  if (!chain) return nullptr;
  const bool wide = is_wide(node.size, run);
  return std::make_unique<FileSeal>(*chain, scope.path_of(node.name), wide ? node.size : header_size(node), wide, codec,
                                    run.sealing->setup.random);
}

void mark_sealed(HUFF_FILE& node) {
  node.flags = static_cast<std::uint8_t>((node.flags & ~kCodeMask) | kExtensionCode);
  node.records.edit().coding = Coding{CodingMethod::sealed};
}

// ---- opening ------------------------------------------------------------------------------

const LockRecord* sealed_lock_of(const HUFF_ENTRY& source) {
  const EntryExtension* e = records_of(source);
  return e != nullptr && e->lock ? &*e->lock : nullptr;
}

bool holds_sealed_data(const HUFF_FILE& source) {
  if ((source.flags & kCodeMask) != kExtensionCode) return false;
  const EntryExtension* e = records_of(source);
  return e != nullptr && e->coding && e->coding->method == CodingMethod::sealed;
}

bool sealed_lock_granted(const HUFF_ENTRY& source, HUFF_ENTRY& new_node, RunState& run) {
  const LockRecord& lock = *sealed_lock_of(source);
  write_err("\nEntry locked: " + shown_on_err(source.name));
  if (lock.self_destructs()) {
    write_err(
        " [Warning: Self-destruction mode activated]"
        "\n You have one try before self-destruction (of this entry)"
        "\n Press Enter to skip");
  }
  LockKey::Opened opened;
  const KdfParams& most = run.sealing->setup.most;
  if (lock.params.opslimit > most.opslimit || lock.params.memlimit_kib > most.memlimit_kib) {
    error_frame("Lock record refused: " + shown_on_err(source.name) + " asks for more work than this run allows");
    return false;
  }
  {
    SecretText text;
    const PasswordAnswer answer = get_password(*run.console, PasswordForm::checking, lock.self_destructs(), &text);
    if (answer.empty) return false;
    opened = LockKey::open(text.view(), lock);
  }
  switch (opened.outcome) {
    case LockKey::Outcome::granted:
      run.sealing->keys.insert_or_assign(&source, std::move(*opened.key));
      return true;
    case LockKey::Outcome::refused:
      error_frame("Lock record refused: " + shown_on_err(source.name));
      return false;
    case LockKey::Outcome::no_memory:
      error_frame("Out of memory: can't open the lock of " + shown_on_err(source.name));
      return false;
    case LockKey::Outcome::wrong_password:
      break;
  }
  if (!lock.self_destructs()) return false;
  if (run.reading.integrity == Integrity::header_damaged) {
    write_err("\nEntry not destroyed: the header of " + shown_on_err(run.packfile_path) + " is damaged\n");
    return false;
  }
  // The header written back takes the section with it, without the destroyed entries' records.
  if (destroy_entry(new_node, run)) write_err("\nEntry destroyed, sorry\n");
  return false;
}

bool sealed_lock_opened(const LockRecord& lock, const std::string& shown, const std::string& path, bool keep,
                        RunState& run) {
  const KdfParams& most = run.sealing->setup.most;
  if (lock.params.opslimit > most.opslimit || lock.params.memlimit_kib > most.memlimit_kib) {
    error_frame("Lock record refused: " + shown + " asks for more work than this run allows");
    return false;
  }
  LockKey::Opened opened;
  {
    SecretText text;
    const PasswordAnswer answer = get_password(*run.console, PasswordForm::checking, false, &text);
    if (answer.empty) return false;
    opened = LockKey::open(text.view(), lock);
  }
  switch (opened.outcome) {
    case LockKey::Outcome::granted:
      if (keep) run.sealing->by_path.insert_or_assign(path, std::move(*opened.key));
      return true;
    case LockKey::Outcome::refused:
      error_frame("Lock record refused: " + shown);
      return false;
    case LockKey::Outcome::no_memory:
      error_frame("Out of memory: can't open the lock of " + shown);
      return false;
    case LockKey::Outcome::wrong_password:
      break;
  }
  return false;
}

bool relock_refused(const HUFF_ENTRY& source, const RunState& run) {
  if (run.reading.source_root == nullptr || !sealed_at(*run.reading.source_root, source, false, run).value_or(false))
    return false;
  error_frame("Can't lock " + shown_on_err(source.name) +
              ": its data are sealed, and only a packing run seals a lock (pack again with -e)");
  return true;
}

SealedOpening open_sealed(const HUFF_FILE& source, const std::string& path,
                          const std::shared_ptr<const KeyChain>& chain, const RunState& run) {
  SealedOpening opening;
  if (!chain) return opening;
  const std::optional<SealedLayout> layout = SealedLayout::of(data_length(source));
  if (!layout) {
    opening.problem = SealFault{SealFault::Kind::layout}.message();
    return opening;
  }
  std::array<std::uint8_t, kPrefix> prefix{};
  STREAM_READ in = run.reading.packfile->reader(data_offset(source), kPrefix);
  if (in.read(prefix.data(), prefix.size()) != prefix.size()) {
    opening.problem =
        in.failed() ? "Read error" + reason(in.errno_value()) : SealFault{SealFault::Kind::layout}.message();
    return opening;
  }
  auto read = std::make_shared<SealedRead>();
  read->layout = *layout;
  read->opener.emplace(*chain, SealBinding{path, source.size, source.records->wide_size.has_value()}, prefix);
  if (!read->opener->ok()) {
    opening.problem = SealFault{SealFault::Kind::prefix}.message();
    return opening;
  }
  opening.decoder = run.dico->decoder_for(static_cast<AlgoCode>(read->opener->codec()));
  if (opening.decoder == nullptr) {
    opening.problem = SealFault{SealFault::Kind::prefix}.message();
    return opening;
  }
  opening.read = std::move(read);
  return opening;
}

CodecResult decode_sealed(const HUFF_FILE& source, SealedRead& read, Codec& codec, STREAM_WRITE& out,
                          const STREAM_RW& packfile, std::uint64_t& taken, int& read_err) {
  Checksum sum;
  STREAM_READ stored = packfile.reader(data_offset(source), data_length(source));
  stored.add_to(sum);
  std::array<std::uint8_t, kPrefix> prefix{};
  stored.read(prefix.data(), prefix.size());
  OpenedSource opened(*read.opener, read.layout, stored);
  STREAM_READ in(opened, read.layout.packed);
  const CodecResult result = codec.run_on(in, out, source.size);
  read.fault = opened.finish();
  if (stored.failed()) read_err = stored.errno_value();
  taken = stored.current_offset();
  read.stored_sum = sum.value();
  return result;
}

std::string check_sealed(const HUFF_FILE& source, const STREAM_RW& packfile, bool& checked) {
  const std::uint64_t length = data_length(source);
  if (!SealedLayout::of(length)) return SealFault{SealFault::Kind::layout}.message();
  Checksum sum;
  STREAM_READ stored = packfile.reader(data_offset(source), length);
  std::array<std::uint8_t, kPrefix> prefix{};
  if (stored.read(prefix.data(), prefix.size()) != prefix.size()) return "Read error" + reason(stored.errno_value());
  if (!FileOpener::valid_prefix(prefix)) return SealFault{SealFault::Kind::prefix}.message();
  sum.add(prefix);
  std::vector<std::uint8_t> block(std::size_t{1} << 16);
  for (std::uint64_t left = length - kPrefix; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (stored.read(block.data(), want) != want) return "Read error" + reason(stored.errno_value());
    sum.add(std::span(block).first(want));
    left -= want;
  }
  if (!source.checksum) return "";
  checked = true;
  return sum.value() == *source.checksum ? "" : "Checksum mismatch";
}

}  // namespace vorc
