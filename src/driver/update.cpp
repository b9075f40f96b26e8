#include "driver/update.h"

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "driver/packfile_out.h"
#include "driver/runs.h"
#include "entries/console.h"
#include "entries/destruction.h"
#include "entries/execute.h"
#include "entries/extension_run.h"
#include "entries/passwords.h"
#include "entries/sealing.h"
#include "entries/selection.h"
#include "entries/walk.h"
#include "fs/file_system.h"
#include "fs/metadata.h"
#include "fs/tree_scan.h"
#include "packfile/alias.h"
#include "packfile/disk_scan.h"
#include "packfile/extension.h"
#include "packfile/header.h"
#include "support/channels.h"
#include "support/report.h"
#include "support/threads.h"

namespace vorc {
namespace {

// Why a packfile is not updated: the trailer must vouch for every record the new header copies.
std::string refusal(const PackfileCheck& check) {
  if (check.status != PackfileStatus::ok) return packfile_problem_text(check);
  switch (check.integrity) {
    case Integrity::verified:
      return {};
    case Integrity::none:
      return "it has no checksums to vouch for its header";
    case Integrity::header_damaged:
      return "its header does not match its checksum";
    case Integrity::unverified:
      return "Not verified: its header does not end where its checksums begin";
    case Integrity::tail_damaged:
      return "Not verified: the tail of its checksums is damaged, or of another version";
  }
  return {};
}

// Why a packfile with a wide area is not changed in place: an update appends after the trailer,
// where the wide area lies, and a header written back has no room there to grow.
constexpr char kWideRefusal[] = "it holds data past 4 GiB, after its trailer, which is not changed in place";

bool has_records(const HUFF_ENTRY& node) {
  if (!node.records.empty()) return true;
  if (const HUFF_DIR* dir = node.as_dir()) {
    for (const auto& child : dir->children) {
      if (has_records(*child)) return true;
    }
  }
  return false;
}

// The entries of a directory of the packfile by their full names, the first of a name: a large
// directory is hashed once rather than searched for each name of the input.
class NameIndex {
 public:
  explicit NameIndex(HUFF_DIR& dir) : dir_(dir) {
    if (dir.children.size() <= kSearched) return;
    by_name_.reserve(dir.children.size());
    for (const auto& child : dir.children) by_name_.emplace(full_name(*child), child.get());
  }
  HUFF_ENTRY* find(const std::string& name) const {
    if (dir_.children.size() > kSearched) {
      const auto it = by_name_.find(name);
      return it == by_name_.end() ? nullptr : it->second;
    }
    for (const auto& child : dir_.children) {
      if (full_name(*child) == name) return child.get();
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kSearched = 16;
  HUFF_DIR& dir_;
  std::unordered_map<std::string_view, HUFF_ENTRY*> by_name_;
};

// A lock of the packfile on the way to an entry: the locked entry, its path as shown, and its
// path of header names (where an update seals what it packs on it or below it).
struct LockOnTheWay {
  const HUFF_ENTRY* lock = nullptr;
  std::string shown;
  std::string path;
};
// The locks on the way to an entry, outermost first.
using LockChain = std::vector<LockOnTheWay>;

// The passwords of the locks an update or a deletion passes: each lock is asked for once, when
// the first change below it or on it is met. A wrong password denies, and nothing is ever
// destroyed by it, whatever the lock says: an update is no try at the entry. A sealed lock's
// password opens its key; an update keeps it, since what it packs below the lock is sealed under
// the chain of keys above it, as a packing run seals it.
class LockGate {
 public:
  LockGate(RunState& run, bool keep_keys) : run_(run), keep_keys_(keep_keys) {}

  bool open(const LockChain& chain) {
    for (const LockOnTheWay& on : chain) {
      auto [it, fresh] = asked_.emplace(on.lock, false);
      if (fresh) it->second = ask(on);
      if (!it->second) return false;
    }
    return true;
  }

 private:
  bool ask(const LockOnTheWay& on) {
    const std::string shown = on.shown.empty() ? shown_on_err(run_.packfile_path) : shown_on_err(on.shown);
    write_err("\nEntry locked: " + shown);
    if (const LockRecord* sealed = sealed_lock_of(*on.lock)) {
      return sealed_lock_opened(*sealed, shown, on.path, keep_keys_, run_);
    }
    const PasswordAnswer answer = get_password(*run_.console, PasswordForm::checking);
    return !answer.empty && answer.hash == on.lock->password_hash;
  }

  RunState& run_;
  bool keep_keys_;
  std::map<const HUFF_ENTRY*, bool> asked_;
};

LockChain with_lock(LockChain chain, const HUFF_ENTRY* entry, const std::string& shown, const std::string& path) {
  if (entry != nullptr && entry->locked()) chain.push_back({entry, shown, path});
  return chain;
}

// What the update compares of an entry of the packfile and one of the input.
class Plan {
 public:
  explicit Plan(LockGate& gate) : gate_(gate) {}

  // Leaves in scan only what must be packed: every file that is new or changed, and the
  // directories on the way to them. A change below a lock or on one asks for its password;
  // what is denied is left out and gathered in locked. An entry of scan the packfile holds
  // takes its name in the header (a long name's alias), which the keys of sealed data bind.
  void prune(HUFF_DIR& old, HUFF_DIR& scan, const std::string& path, const std::string& header_path,
             const LockChain& locks) {
    const NameIndex index(old);
    auto& children = scan.children;
    std::size_t kept = 0;
    std::vector<HUFF_ENTRY*> fresh;  // new to the packfile: their header names not settled yet
    for (std::size_t i = 0; i < children.size(); ++i) {
      HUFF_ENTRY* was = index.find(full_name(*children[i]));
      if (!stays(*children[i], was, path, header_path, locks)) continue;
      if (was == nullptr) fresh.push_back(children[i].get());
      if (kept != i) children[kept] = std::move(children[i]);
      ++kept;
    }
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(kept), children.end());
    if (!fresh.empty()) settle_header_names(old, scan, fresh, path);
  }

  std::size_t changes() const { return changes_; }
  const std::vector<std::string>& locked() const { return locked_; }
  bool below_locks() const { return below_locks_; }

 private:
  // Whether entry of the input (was: the packfile's of its name) stays to be packed. A file
  // whose stat matches needs nothing more.
  bool stays(HUFF_ENTRY& entry, HUFF_ENTRY* was, const std::string& path, const std::string& header_path,
             const LockChain& locks) {
    if (was != nullptr) entry.name = was->name;
    if (entry.as_file() != nullptr && was != nullptr && was->as_file() != nullptr &&
        same_file(*was->as_file(), *entry.as_file())) {
      return false;
    }
    const std::string shown = join(path, full_name(entry));
    const std::string in_header = join(header_path, entry.name);
    const LockChain chain = with_lock(locks, was, shown, in_header);
    if (entry.as_dir() != nullptr && was != nullptr && was->as_dir() != nullptr) {
      if (metadata_changed(*was, entry) && chain.empty()) ++changes_;
      prune(*was->as_dir(), *entry.as_dir(), shown, in_header, chain);
      return true;
    }
    if (!chain.empty()) {
      below_locks_ = true;
      if (!gate_.open(chain)) {
        locked_.push_back(shown);
        return false;
      }
    }
    ++changes_;
    return true;
  }

  // The header names of the entries new to a directory were made unique among the input's
  // names; the directory keeps its entries the input no longer has, and their header names
  // (which the keys of sealed data bind) stay. A new long name whose alias one of them holds
  // takes the next alias that is free; a new short name one of them holds as its alias can't
  // be told apart in the header and is left out.
  void settle_header_names(const HUFF_DIR& old, HUFF_DIR& scan, const std::vector<HUFF_ENTRY*>& fresh,
                           const std::string& path) {
    std::unordered_set<std::string> taken;
    for (const auto& child : old.children) taken.insert(child->name);
    std::vector<HUFF_ENTRY*> clashing;
    std::unordered_set<const HUFF_ENTRY*> left_out;
    for (HUFF_ENTRY* entry : fresh) {
      if (taken.count(entry->name) == 0) continue;
      if (needs_alias(full_name(*entry))) {
        clashing.push_back(entry);
        continue;
      }
      error_frame("Not updated: " + shown_on_err(join(path, full_name(*entry))) +
                  ": another entry of the packfile has this name in its header");
      left_out.insert(entry);
    }
    if (clashing.empty() && left_out.empty()) return;
    for (const HUFF_ENTRY* entry : fresh) {
      if (left_out.count(entry) == 0) taken.insert(entry->name);
    }
    for (HUFF_ENTRY* entry : clashing) {
      entry->name = alias_avoiding(full_name(*entry), taken);
      taken.insert(entry->name);
    }
    if (left_out.empty()) return;
    changes_ -= left_out.size();
    std::erase_if(scan.children, [&](const auto& child) { return left_out.count(child.get()) != 0; });
  }

  static bool metadata_changed(const HUFF_ENTRY& was, const HUFF_ENTRY& now) {
    const Metadata* a = metadata_of(was);
    const Metadata* b = metadata_of(now);
    return (a == nullptr) != (b == nullptr) || (a != nullptr && *a != *b);
  }
  // The same size, attributes (mode, time, owner), link target and kind; a packfile that
  // records no time has nothing to tell an unchanged file by, and each of its files is packed
  // again.
  static bool same_file(const HUFF_FILE& was, const HUFF_FILE& now) {
    const Metadata* a = metadata_of(was);
    const Metadata* b = metadata_of(now);
    if (a == nullptr || b == nullptr || *a != *b || was.size != now.size) return false;
    return was.records->link_target == now.records->link_target && was.records->special == now.records->special;
  }

  LockGate& gate_;
  std::size_t changes_ = 0;
  bool below_locks_ = false;
  std::vector<std::string> locked_;
};

// Moves what was packed into the tree of the packfile (its root, old): a file in place of the
// entry of its name, a directory into the directory of its name, anything else at the end of its
// directory. The records go with their nodes.
class Graft {
 public:
  explicit Graft(HUFF_DIR& old) : old_root_(old) {}

  void into(HUFF_DIR& old, HUFF_DIR& packed) {
    const NameIndex index(old);
    for (auto& child : packed.children) {
      HUFF_ENTRY* was = index.find(full_name(*child));
      if (was != nullptr && was->as_dir() != nullptr && child->as_dir() != nullptr) {
        take_metadata(*was, *child);
        into(*was->as_dir(), *child->as_dir());
        continue;
      }
      if (was == nullptr) {
        old.children.push_back(std::move(child));
        continue;
      }
      for (auto& slot : old.children) {
        if (slot.get() != was) continue;
        take_lock(*slot, *child);
        replaced_.push_back(std::move(slot));
        slot = std::move(child);
        break;
      }
    }
    packed.children.clear();
  }

  // Another name of a file replaced (an H record naming it) keeps the data as its own: one walk
  // of the tree once everything is grafted, the replaced nodes kept until then.
  void forget_replaced() {
    std::unordered_set<const HUFF_FILE*> gone;
    for (const auto& node : replaced_) files_below(*node, gone);
    if (!gone.empty()) unlink_names(old_root_, gone);
    replaced_.clear();
  }

  // The names of one hard-linked file name the first of them in header order: a new file
  // placed before the one its H record named (at the end of an older directory) becomes the
  // first.
  static void order_links(HUFF_DIR& root) { first_names_first(root); }

  // What replaces a locked entry keeps its lock: the format's asks for the same password, a
  // sealed one keeps its record, and the data packed in its place were sealed under its key.
  static void take_lock(const HUFF_ENTRY& was, HUFF_ENTRY& now) {
    if (!was.locked()) return;
    now.flags = static_cast<std::uint8_t>(now.flags | (was.flags & (kLocked | kSelfDestruct)));
    now.password_hash = was.password_hash;
    if (was.records->lock) now.records.edit().lock = was.records->lock;
  }

  // The mode and time of a directory that stays (the root's too), as the input now has them.
  static void take_metadata(HUFF_ENTRY& was, const HUFF_ENTRY& now) {
    if (now.records->metadata) was.records.edit().metadata = now.records->metadata;
  }

 private:
  static void files_below(const HUFF_ENTRY& node, std::unordered_set<const HUFF_FILE*>& files) {
    if (const HUFF_DIR* dir = node.as_dir()) {
      for (const auto& child : dir->children) files_below(*child, files);
    } else if (const HUFF_FILE* file = node.as_file()) {
      files.insert(file);
    }
  }
  static void unlink_names(HUFF_ENTRY& node, const std::unordered_set<const HUFF_FILE*>& gone) {
    if (node.records->hard_link_of != nullptr && gone.count(node.records->hard_link_of) != 0) {
      node.records.edit().hard_link_of = nullptr;
    }
    if (HUFF_DIR* dir = node.as_dir()) {
      for (auto& child : dir->children) unlink_names(*child, gone);
    }
  }

  HUFF_DIR& old_root_;
  std::vector<std::unique_ptr<HUFF_ENTRY>> replaced_;
};

// The entries of source the deletions match (found in its copy, copy), and those refused for a
// lock on them or above them.
struct Deletion {
  EntryChooser& chooser;
  std::vector<HUFF_ENTRY*> chosen;
  std::vector<std::string> shown;
  std::vector<LockChain> locks;

  void find(const HUFF_DIR& source, HUFF_DIR& copy, const std::string& path, const LockChain& locks) {
    for (std::size_t i = 0; i < source.children.size(); ++i) {
      const HUFF_ENTRY& entry = *source.children[i];
      const std::string at = join(path, full_name(entry));
      const LockChain chain = with_lock(locks, &entry, at, "");
      const Choice choice = chooser.choose(at, entry.as_dir() != nullptr, false);
      if (choice == Choice::taken) {
        chosen.push_back(copy.children[i].get());
        shown.push_back(at);
        this->locks.push_back(chain);
      } else if (choice == Choice::on_the_way && entry.as_dir() != nullptr) {
        find(*entry.as_dir(), *copy.children[i]->as_dir(), at, chain);
      }
    }
  }
};

// Whether node is what a destruction or a deletion left: a file that reads destroyed (a file of
// the user's of that name keeps its code), or a directory that reads destroyed and holds nothing
// but such entries (every file below a destroyed directory is renamed too; an empty one may be
// the user's).
bool left_by_destruction(const HUFF_ENTRY& node) {
  if (!reads_destroyed(node)) return false;
  const HUFF_DIR* dir = node.as_dir();
  if (dir == nullptr) return true;
  if (dir->children.empty()) return false;
  for (const auto& child : dir->children) {
    if (!left_by_destruction(*child)) return false;
  }
  return true;
}

// Takes out of dir every entry a destruction left; how many.
std::uint64_t drop_destroyed(HUFF_DIR& dir) {
  std::uint64_t dropped = 0;
  auto& children = dir.children;
  for (std::size_t i = 0; i < children.size();) {
    if (left_by_destruction(*children[i])) {
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
      ++dropped;
      continue;
    }
    if (HUFF_DIR* sub = children[i]->as_dir()) dropped += drop_destroyed(*sub);
    ++i;
  }
  return dropped;
}

// Where compaction moves the packed data: each live file's down to the end of the data before
// it, in header order, an extent that several files name once. The offsets of root are set to
// the new places; copies are the old extents (offset, length) in the order they go.
struct MovedData {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;
  std::uint64_t end = kPrologueSize;
};

MovedData move_down(HUFF_DIR& root) {
  MovedData moved;
  // Where each extent went: files that share data share the copy.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> to;
  std::vector<HUFF_FILE*> files;
  files_in_order(root, files);
  for (HUFF_FILE* file : files) {
    if (file->packed_size <= 1) {
      file->offset = static_cast<std::uint32_t>(moved.end);
      file->packed_size = 1;
      continue;
    }
    const auto [it, fresh] =
        to.emplace(std::pair{file->offset, file->packed_size}, static_cast<std::uint32_t>(moved.end));
    if (fresh) {
      moved.copies.emplace_back(file->offset, file->packed_size - 1);
      moved.end += file->packed_size - 1;
    }
    file->offset = it->second;
  }
  return moved;
}

// The packfile -i names (at path), opened for reading: a write-back asks for write access when
// it writes. The run ends when it can't be opened.
int open_or_end(const CommandLine& line, const std::string& path) {
  const int fd = FILE_SYSTEM::open_for_reading(path);
  if (fd < 0) {
    error_frame(with_reason("Can't find file", line.input_path, errno));
    finish_run(line);
  }
  return fd;
}

[[noreturn]] void refuse(const CommandLine& line, const std::string& why) {
  error_frame("Can't update " + shown_on_err(line.output_path) + ": " + why + "; the packfile is left as it was");
  finish_run(line);
}

}  // namespace

void update_run(CommandLine& line, const Registry& registry) {
  const std::string target = FILE_SYSTEM::resolve(line.output_path);
  const std::string input = FILE_SYSTEM::resolve(line.input_path);
  if (line.input_path.empty() || !is_directory_following(input)) {
    error_frame("Main Directory not Found");
    finish_run(line);
  }
  const int read_only = FILE_SYSTEM::open_for_reading(target);
  if (read_only < 0) fatal_frame(with_reason("can't open file for r/w", line.output_path, errno));
  const int rw = FILE_SYSTEM::open_for_update(target, read_only);
  if (rw < 0) fatal_frame(with_reason("can't open file for r/w", line.output_path, errno));
  BuildExclusions exclude;
  if (const auto id = FILE_SYSTEM::identity(target)) exclude.files.insert(*id);
  exclude.patterns = &line.exclusions;
  // The input is read ahead while the header is read; what the tree holds is taken (and
  // reported) once the packfile is found fit for the update.
  std::unique_ptr<TreeScan> ahead = scan_ahead(input, exclude, line.workers, !line.plain_layout);
  // The lock the write-backs take: no other run writes the header while this one reads it,
  // appends and points at the new one.
  OpenedPackfile opened(read_only, rw, /*locked=*/true);
  const PackfileCheck& check = opened.check;
  if (const std::string why = refusal(check); !why.empty()) {
    ahead.reset();
    refuse(line, why);
  }
  if (check.wide) {
    ahead.reset();
    refuse(line, kWideRefusal);
  }
  STREAM_RW& packfile = opened.packfile;
  HUFF_DIR& old = opened.root;
  // The keys of the sealed locks opened on the way go into the run's sealing: what is packed
  // below them is sealed.
  opened.make_run(line, registry, line.output_path, target);
  RunState& run = opened.run;
  // A dictionary trained on the new files would need an id of its own beside the packfile's.
  run.coding_settings.codec.dictionary = false;

  // The input is scanned while the section is read on a thread of its own; what the section
  // says is taken, and a damaged one reported, once both are done.
  ExtensionRead section;
  HUFF_DIR scan("root");
  {
    const auto read = [&section, &packfile, &old, &check] {
      section = read_extension(packfile, old, check.header_offset);
    };
    WorkerThreads reader([] {});
    if (reader.start(1, [&read](unsigned) { read(); }) == 0) read();
    line.tally.left_out =
        build_from(scan, input, line.input_path, exclude, run.workers, !run.plain_layout, ahead.get());
    reader.stop();
  }
  ahead.reset();
  take_section(std::move(section), old, run);
  if (run_failed()) refuse(line, "its extension section does not read");
  if (run.plain_layout && has_records(old)) refuse(line, "it keeps records (modes, times, links, locks) that -p drops");
  LockGate gate(run, /*keep_keys=*/true);
  Plan plan(gate);
  plan.prune(old, scan, "", "", with_lock({}, &old, "", ""));
  for (const std::string& path : plan.locked()) {
    error_frame("Not updated: " + shown_on_err(path) + ": its lock, or one above it, was not opened");
  }
  if (plan.changes() == 0) {
    // What a lock kept out is not the input as it is: the frames above say so.
    if (plan.locked().empty()) {
      write_err("\nNothing to update: " + shown_on_err(line.output_path) + " holds the input as it is\n");
    }
    finish_run(line);
  }

  // What an interrupted update or write-back left after the header's block is cut off first:
  // the new data follow the old trailer.
  if (check.block_end < packfile.size() && !packfile.truncate(check.block_end)) {
    refuse(line, "what follows its trailer can't be cut off" + reason(errno));
  }
  const std::uint64_t old_end = check.block_end;
  STREAM_WRITE out(packfile.fd(), old_end);
  run.packing.out = &out;
  run.packing.fd = packfile.fd();
  run.packing.write_offset = old_end;
  // New files below a lock share no data of the packfile's: its files outside locks are the
  // owners there, and a lock keeps what is below it apart.
  if (!plan.below_locks()) run.packing.earlier = &old;
  // A run that fails before its commit leaves the old packfile, without what it appended.
  const CleanupId cleanup = add_cleanup([&packfile, old_end] { packfile.truncate(old_end); });

  const TreeTotals totals = totals_of(scan);
  set_progress_totals(totals.files, totals.bytes);
  std::unique_ptr<HUFF_DIR> packed = execute_output(scan, *line.action, nullptr, run);
  Graft graft(old);
  Graft::take_metadata(old, *packed);
  graft.into(old, *packed);
  graft.forget_replaced();
  Graft::order_links(old);

  const std::uint64_t frames = error_frames();
  run.header_offset = write_section(old, out, run);
  if (error_frames() != frames) refuse(line, "the records of its entries do not fit beside the files");
  const std::uint64_t end = write_header_block(old, run.header_offset, out);
  if (!out.flush() || !packfile.sync()) {
    fatal_frame(with_reason("Write error", line.output_path, out.failed() ? out.errno_value() : errno));
  }
  // The commit: before this write every reader finds the old header, after it the new one. What
  // was appended is kept from here on, since bytes 4 to 7 may name it whatever the write says.
  remove_cleanup(cleanup);
  if (!point_header_at(packfile, run.header_offset)) {
    fatal_frame(with_reason("Write error", line.output_path, errno));
  }
  line.tally.bytes_written = end - old_end;
  if (!packfile.close()) error_frame(with_reason("Write error", line.output_path, errno));
  finish_run(line);
}

void delete_run(CommandLine& line, const Registry& registry) {
  const std::string path = FILE_SYSTEM::resolve(line.input_path);
  const int fd = open_or_end(line, path);
  OpenedPackfile opened(fd, -1, /*locked=*/false);
  const PackfileCheck& check = opened.check;
  if (check.status != PackfileStatus::ok) {
    error_frame(packfile_problem_text(check));
    finish_run(line);
  }
  if (check.wide) {
    error_frame("Nothing deleted: " + shown_on_err(line.input_path) + ": " + kWideRefusal +
                "; the packfile is left as it was");
    finish_run(line);
  }
  // A header that failed its checksum is never written back (as with a destruction).
  if (check.integrity == Integrity::header_damaged) {
    error_frame("Nothing deleted: the header of " + shown_on_err(line.input_path) +
                " does not match its checksum; the packfile is left as it was");
    finish_run(line);
  }
  STREAM_RW& packfile = opened.packfile;
  HUFF_DIR& root = opened.root;
  opened.make_run(line, registry, line.input_path, path);
  RunState& run = opened.run;
  opened.read_records();
  if (run_failed()) {
    error_frame("Nothing deleted: the extension section of " + shown_on_err(line.input_path) +
                " does not read; the packfile is left as it was");
    finish_run(line);
  }

  std::unique_ptr<HUFF_ENTRY> copy = root.clone();
  EntryChooser chooser(PatternSet{}, std::move(line.deletions));
  Deletion deletion{chooser, {}, {}, {}};
  deletion.find(root, *copy->as_dir(), "", with_lock({}, &root, "", ""));
  const std::vector<std::string> unmatched = chooser.unmatched_selections();
  for (const std::string& pattern : unmatched) error_frame("Not in the packfile: " + shown_on_err(pattern));
  if (!unmatched.empty()) finish_run(line);
  // The passwords once every pattern has matched: a locked entry is deleted only when its lock
  // and every one above it open.
  LockGate gate(run, /*keep_keys=*/false);
  std::vector<HUFF_ENTRY*> chosen;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < deletion.chosen.size(); ++i) {
    if (gate.open(deletion.locks[i])) {
      chosen.push_back(deletion.chosen[i]);
      shown.push_back(deletion.shown[i]);
    } else {
      error_frame("Not deleted: " + shown_on_err(deletion.shown[i]) + ": its lock, or one above it, was not opened");
    }
  }
  deletion.chosen = std::move(chosen);
  deletion.shown = std::move(shown);
  if (!deletion.chosen.empty()) {
    run.reading.source_root = &root;
    run.reading.new_root = copy->as_dir();
    bool zeroed = true;
    if (destroy_entries(deletion.chosen, run, &zeroed) && !line.quiet) {
      for (const std::string& at : deletion.shown) write_err("\nDeleted: " + shown_on_err(at));
      write_err("\n");
    }
  }
  if (!packfile.close()) error_frame(with_reason("Write error", line.input_path, errno));
  finish_run(line);
}

void compact_run(CommandLine& line, const Registry& registry) {
  const std::string path = FILE_SYSTEM::resolve(line.input_path);
  const int fd = open_or_end(line, path);
  // No header is written back into the packfile while it is copied.
  OpenedPackfile opened(fd, -1, /*locked=*/true);
  const PackfileCheck& check = opened.check;
  const auto not_compacted = [&line](const std::string& why) {
    error_frame("Not compacted: " + shown_on_err(line.input_path) + ": " + why + "; the packfile is left as it was");
    finish_run(line);
  };
  if (check.status != PackfileStatus::ok) not_compacted(packfile_problem_text(check));
  if (check.wide) not_compacted(kWideRefusal);
  // A packfile without checksums is copied as it is; one whose trailer does not vouch for its
  // header would get a trailer that does.
  if (check.integrity != Integrity::verified && check.integrity != Integrity::none) {
    not_compacted(refusal(check));
  }
  STREAM_RW& packfile = opened.packfile;
  HUFF_DIR& root = opened.root;
  opened.make_run(line, registry, line.input_path, path);
  RunState& run = opened.run;
  opened.read_records();
  if (run_failed()) not_compacted("its extension section does not read");

  const std::uint64_t dropped = drop_destroyed(root);
  std::optional<PackfileOut> out = PackfileOut::open(path, line.input_path);
  if (!out) finish_run(line);
  STREAM_WRITE copy(out->fd(), 0);
  write_prologue(copy);
  const MovedData moved = move_down(root);
  for (const auto& [offset, length] : moved.copies) {
    STREAM_READ in = packfile.reader(offset, length);
    for (auto block = in.next_block(STREAM_READ::kBufferSize); !block.empty();
         block = in.next_block(STREAM_READ::kBufferSize)) {
      copy.write(block);
    }
  }
  if (copy.current_offset() != moved.end) {
    fatal_frame("Read error: " + shown_on_err(line.input_path) + ": it ends early");
  }
  run.packing.write_offset = moved.end;
  run.header_offset = write_section(root, copy, run);
  const std::uint64_t end = write_header_and_trailer(root, run.header_offset, copy);
  if (!copy.flush()) fatal_frame(with_reason("Write error", line.input_path, copy.errno_value()));
  out->commit(end, line.input_path);
  const std::uint64_t before = packfile.size();
  write_err("\nCompacted: " + shown_on_err(line.input_path) + ": " + std::to_string(before > end ? before - end : 0) +
            " dead bytes dropped (" + std::to_string(before) + " bytes, now " + std::to_string(end) + ")" +
            (dropped > 0 ? ", " + std::to_string(dropped) + " destroyed entries with them" : "") + "\n");
  line.tally.bytes_written = end;
  finish_run(line);
}

std::uint64_t dead_bytes(HUFF_DIR& root, std::uint64_t length, RunState& run) {
  drop_destroyed(root);
  run.packing.write_offset = move_down(root).end;
  // The section and the header the compacted packfile would have, measured, not kept.
  STREAM_WRITE measure = STREAM_WRITE::sink();
  const std::uint32_t header_offset = write_section(root, measure, run);
  const std::uint64_t end = write_header_and_trailer(root, header_offset, measure);
  return length > end ? length - end : 0;
}

}  // namespace vorc
