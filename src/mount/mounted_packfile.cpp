/*
 * Turns a packfile into a read-only tree of nodes and serves lookups and reads from it. Opening
 * reads the header, builds the nodes depth first, fills in their statuses and joins hard links, in
 * that order; lookups and reads then refer to nodes by index. A read first checks that the
 * packfile is unchanged, then asks the cache, which calls decode on a miss, and decode borrows a
 * codec from a pool. Reading threads share the cache, the stale flag and the codec lists, the last
 * under a mutex of their own.
 */
#include "mount/mounted_packfile.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>

#include "entries/extended_coding.h"
#include "entries/extension_run.h"
#include "entries/walk.h"
#include "fs/spool.h"
#include "packfile/extension.h"
#include "packfile/header.h"
#include "streams/checksum.h"
#include "support/hash.h"
#include "support/report.h"

namespace vorc {
namespace {

// A codec of the pool, given back when the decoding is done.
template <class Give>
struct Borrowed {
  Codec* codec;
  Give give;
  // Runs on each way out of the scope, exceptions included, so an early return in decode still
  // gives the codec back. The pool owns the codec; this holds a plain pointer.
  ~Borrowed() { give(codec); }
};
template <class Give>
Borrowed(Codec*, Give) -> Borrowed<Give>;

}  // namespace

MountedPackfile::MountedPackfile(Token, int fd, const MountSettings& settings)
    : settings_(settings),
      sealing_(SealingSetup{}),
      packfile_(fd, /*writable=*/false),
      cache_(settings.memory_bound, settings.spool_bound) {}

MountedPackfile::~MountedPackfile() = default;

std::unique_ptr<MountedPackfile> MountedPackfile::open(const std::string& path, const MountSettings& settings,
                                                       std::string& problem) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem = "can't open " + path + reason(errno);
    return nullptr;
  }
  auto m = std::make_unique<MountedPackfile>(Token{}, fd, settings);
  // Taken before the header is read, so that a packfile altered during the reading no longer
  // matches it and later reads answer ESTALE.
  const std::optional<Identity> identity = m->identity_now();
  if (!identity) {
    problem = "can't read " + path + reason(errno);
    return nullptr;
  }
  m->identity_ = *identity;
  const PackfileCheck check = read_packfile(m->packfile_, m->root_);
  if (check.status != PackfileStatus::ok) {
    problem = packfile_problem_text(check);
    return nullptr;
  }
  if (check.integrity == Integrity::header_damaged) {
    // Names, sizes and places could all be wrong: extraction still saves what checks out.
    problem = "Checksum mismatch: the header of " + path + " is damaged; not mounted";
    return nullptr;
  }
  RunState& run = m->run_;
  // The run points into the object itself. That holds because the object stays where it was
  // allocated: returning the unique_ptr moves the pointer only.
  run.dico = &m->registry_;
  run.console = &m->console_;
  run.packfile_path = path;
  run.sealing = &m->sealing_;
  run.reading.packfile = &m->packfile_;
  run.reading.packfile_location = path;
  run.reading.source_root = &m->root_;
  run.reading.integrity = check.integrity;
  run.header_offset = check.header_offset;
  read_section(m->root_, run);
  prepare_reading(run);

  Node top;
  // build adds only the children of a directory, so the root's node is put in by hand, first. A
  // root whose lock doesn't open stays in the tree, denied and without children.
  top.entry = &m->root_;
  top.denied = m->root_.locked() && !m->opens(m->root_);
  m->nodes_.push_back(std::move(top));
  SealScope scope;
  if (!m->nodes_[kRoot].denied) m->build(m->root_, kRoot, scope);
  // The status comes after build because it counts the subdirectories, and the hard links come
  // last because they overwrite link counts and inodes set here.
  m->fill_status(kRoot, metadata_of(m->root_));
  m->join_hard_links();
  return m;
}

// The names of one file (hard links) show one inode with as many links as it has names here;
// a name whose first is not in the mount stays a file of its own. Their data are one already.
void MountedPackfile::join_hard_links() {
  // Entries that build left out have no index here, which is how a link to one of them is noticed
  // below.
  std::unordered_map<const HUFF_ENTRY*, Index> index;
  for (Index i = 0; i < nodes_.size(); ++i) index.emplace(nodes_[i].entry, i);
  std::unordered_map<Index, std::vector<Index>> names;
  for (Index i = 0; i < nodes_.size(); ++i) {
    const EntryExtension* e = records_of(*nodes_[i].entry);
    if (e == nullptr || e->hard_link_of == nullptr || e->link_target) continue;
    const auto first = index.find(e->hard_link_of);
    if (first == index.end() || nodes_[first->second].denied || nodes_[i].denied) continue;
    names[first->second].push_back(i);
  }
  for (const auto& [first, others] : names) {
    // The first name isn't in its own list, hence the one more: a file with two further names
    // shows 3 links on all three.
    const auto count = static_cast<nlink_t>(others.size() + 1);
    nodes_[first].status.st_nlink = count;
    for (const Index i : others) {
      nodes_[i].status.st_nlink = count;
      nodes_[i].status.st_ino = nodes_[first].status.st_ino;
    }
  }
}

// Whether the password given opens entry's lock; a sealed lock's key is kept for the files
// below it.
bool MountedPackfile::opens(const HUFF_ENTRY& entry) {
  if (!settings_.password) return false;
  const LockRecord* sealed = sealed_lock_of(entry);
  if (sealed == nullptr) return password_hash(*settings_.password) == entry.password_hash;
  // The record in the packfile says how much work its key takes. One asking for more than the
  // settings allow is refused before any derivation starts, and the entry just stays denied.
  const KdfParams& most = sealing_.setup.most;
  if (sealed->params.opslimit > most.opslimit || sealed->params.memlimit_kib > most.memlimit_kib) return false;
  LockKey::Opened opened = LockKey::open(*settings_.password, *sealed);
  if (opened.outcome != LockKey::Outcome::granted) return false;
  sealing_.keys.insert_or_assign(&entry, std::move(*opened.key));
  return true;
}

// Adds the nodes below dir, whose own node is already at index at. enter and leave must pair up
// around the children, and a child's lock is tried before going down into it, so that its key is
// there for what lies below.
void MountedPackfile::build(const HUFF_DIR& dir, Index at, SealScope& scope) {
  scope.enter(dir, at == kRoot, run_);
  std::set<std::string_view> names;
  for (const auto& child_ptr : dir.children) {
    const HUFF_ENTRY& child = *child_ptr;
    const std::string& name = full_name(child);
    // What an extraction would refuse to make is not shown: a name that is no name, a name met
    // twice in one directory (the first stays), a way of keeping this version does not know.
    if (!valid_name(name) || !names.insert(name).second) continue;
    if (const EntryExtension* e = records_of(child); e != nullptr && e->unknown_critical()) continue;
    const Index i = static_cast<Index>(nodes_.size());
    {
      Node n;
      n.entry = &child;
      n.name = name;
      n.denied = child.locked() && !opens(child);
      nodes_.push_back(std::move(n));
    }
    // The vector may have moved its nodes when it grew, so they are reached by index here, and no
    // reference is held across the recursive call.
    nodes_[at].children.push_back(i);
    if (const HUFF_FILE* file = child.as_file(); file != nullptr && !nodes_[i].denied) {
      if (holds_sealed_data(*file)) {
        nodes_[i].chain = scope.chain_of(*file, run_);
        nodes_[i].sealed_path = scope.path_of(file->name);
        // Sealed data under no opened lock can't be read: as good as locked.
        if (!nodes_[i].chain) nodes_[i].denied = true;
      } else if (!scope.chain_of(*file, run_)) {
        // Below a sealed lock, data that are not sealed are refused: no decoder.
        nodes_[i].decoder = extension_decoder(*file, run_);
        // An extension's decoder comes first, the registry's by algorithm code second. If neither
        // is found the file is still listed, and reading it gives EIO.
        if (nodes_[i].decoder == nullptr) nodes_[i].decoder = registry_.decoder_for(file->algo_code());
      }
    }
    // A denied directory is not gone into: it shows up by name, but nothing below it gets a node.
    if (const HUFF_DIR* sub = child.as_dir(); sub != nullptr && !nodes_[i].denied) build(*sub, i, scope);
    fill_status(i, metadata_of(child));
  }
  Node& node = nodes_[at];
  // children keeps the packfile's order, while this sorted copy is what find searches by halves.
  node.by_name = node.children;
  std::sort(node.by_name.begin(), node.by_name.end(),
            [this](Index a, Index b) { return nodes_[a].name < nodes_[b].name; });
  scope.leave();
}

void MountedPackfile::fill_status(Index i, const Metadata* metadata) {
  Node& n = nodes_[i];
  struct stat& st = n.status;
  st = {};
  // Index 0, the root, becomes inode 1, so no node has inode 0.
  st.st_ino = i + 1;
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  st.st_blksize = 4096;
  const HUFF_FILE* file = n.entry->as_file();
  const EntryExtension* e = records_of(*n.entry);
  if (file == nullptr) {
    // The mask keeps the permission, set-id and sticky bits and drops any file type in the
    // recorded mode, as the type is set from the entry itself.
    st.st_mode = S_IFDIR | (metadata != nullptr ? metadata->mode & 07777 : 0755);
    // One link for the name and one for \".\", then one for the \"..\" of each subdirectory: three
    // subdirectories give 5.
    st.st_nlink = 2;
    for (const Index c : n.children) {
      if (nodes_[c].entry->as_dir() != nullptr) ++st.st_nlink;
    }
  } else if (e != nullptr && e->link_target) {
    st.st_mode = S_IFLNK | 0777;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(e->link_target->size());
  } else if (e != nullptr && e->special) {
    // Shown as recorded; the mount is nodev, so a device of it opens nothing.
    const mode_t type = e->special->kind == 'c' ? S_IFCHR : e->special->kind == 'b' ? S_IFBLK : S_IFIFO;
    st.st_mode = type | (metadata != nullptr ? metadata->mode & 07777 : 0644);
    st.st_nlink = 1;
    st.st_rdev = makedev(e->special->major, e->special->minor);
  } else {
    st.st_mode = S_IFREG | (metadata != nullptr ? metadata->mode & 07777 : 0644);
    st.st_nlink = 1;
    st.st_size = file->size;
    // Counted in units of 512 bytes, rounded up: 513 bytes take 2 blocks, an empty file none.
    st.st_blocks = (st.st_size + 511) / 512;
  }
  // Recorded owners by their ids; without them, the mounting user's.
  if (metadata != nullptr && metadata->owner) {
    st.st_uid = metadata->owner->uid;
    st.st_gid = metadata->owner->gid;
  }
  // Without recorded times, the packfile's own.
  const struct timespec time = metadata != nullptr ? timespec{static_cast<time_t>(metadata->mtime_seconds),
                                                              static_cast<long>(metadata->mtime_nanoseconds)}
                                                   : identity_.mtime;
  st.st_mtim = st.st_atim = st.st_ctim = time;
}

const std::string* MountedPackfile::link_target(Index i) const {
  const EntryExtension* e = records_of(*nodes_[i].entry);
  return e != nullptr && e->link_target ? &*e->link_target : nullptr;
}

// Walks the path one name at a time from the root. Slashes are skipped wherever they stand, so
// \"/a//b\" is the same as \"a/b\", and \"/\" or an empty path finds the root. found is set only
// on success.
long MountedPackfile::find(std::string_view path, Index& found) const {
  Index at = kRoot;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    pos = end;
    const Node& dir = nodes_[at];
    if (dir.entry->as_dir() == nullptr) return -ENOTDIR;
    // Checked only when a further name follows, so a denied directory can itself be found and its
    // status shown.
    if (dir.denied) return -EACCES;
    const auto it = std::lower_bound(dir.by_name.begin(), dir.by_name.end(), part,
                                     [this](Index a, std::string_view name) { return nodes_[a].name < name; });
    // The search gives the first name not less than part, which need not be equal: with \"a\" and
    // \"c\" present, \"b\" lands on \"c\" and is not found.
    if (it == dir.by_name.end() || nodes_[*it].name != part) return -ENOENT;
    at = *it;
  }
  found = at;
  return 0;
}

// Asks the open descriptor, not the path. On failure errno is left as the call set it, and open
// puts it in its message.
std::optional<MountedPackfile::Identity> MountedPackfile::identity_now() const {
  struct stat st {};
  if (::fstat(packfile_.fd(), &st) != 0) return std::nullopt;
  Identity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  if (::pread(packfile_.fd(), id.prologue.data(), id.prologue.size(), 0) < 0) return std::nullopt;
  return id;
}

bool MountedPackfile::unchanged() const {
  // Once a change was seen the answer stays false, even if the packfile later looks as before: the
  // nodes were built from the old header.
  if (stale_.load(std::memory_order_relaxed)) return false;
  const std::optional<Identity> now = identity_now();
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // A failed check counts as a change, since now is then empty.
  const bool same = now && now->dev == identity_.dev && now->ino == identity_.ino && now->size == identity_.size &&
                    same_time(now->mtime, identity_.mtime) && same_time(now->ctime, identity_.ctime) &&
                    now->prologue == identity_.prologue;
  if (!same) stale_.store(true);
  return same;
}

long MountedPackfile::read(Index i, char* buf, std::size_t n, std::uint64_t offset) {
  const Node& node = nodes_[i];
  const HUFF_FILE* file = node.entry->as_file();
  if (file == nullptr) return -EISDIR;
  if (node.denied) return -EACCES;
  if (!unchanged()) return -ESTALE;
  // Data in the wide area are named by their extent alone: no other record names them.
  const ContentCache::Key key =
      file->records->wide_extent
          ? ContentCache::Key{data_offset(*file), data_length(*file)}
          : ContentCache::Key{file->offset, (std::uint64_t{file->packed_size} << 32) | file->size};
  // Faults come back as a content with its error set, not as an exception, so they are kept like
  // any other and a repeated read doesn't decode again.
  const std::shared_ptr<const Content> content = cache_.get(key, [this, i] { return decode(i); });
  return content->read(buf, n, offset);
}

// Decodes file i whole, into memory or a temporary file, and checks it: the bytes the header
// gives, its checksum, the packfile unchanged meanwhile. A fault of any kind is EIO for this
// file alone.
std::shared_ptr<const Content> MountedPackfile::decode(Index i) {
  const Node& node = nodes_[i];
  const HUFF_FILE& file = *node.entry->as_file();
  auto content = std::make_shared<Content>();
  content->size = file.size;
  // Failure is assumed from the start: the early returns below then report it, and only a decode
  // that passes every check clears it.
  content->error = EIO;
  SealedOpening sealed;
  Codec* model = node.decoder;
  if (node.chain) {
    sealed = open_sealed(file, node.sealed_path, node.chain, run_);
    model = sealed.decoder != nullptr ? sealed.decoder->codec() : nullptr;
  }
  if (model == nullptr) return content;
  Borrowed borrowed{take_codec(*model), [this](Codec* c) { give_codec(c); }};

  // A file of exactly memory_file bytes still goes in memory.
  const bool spooled = file.size > settings_.memory_file;
  std::optional<STREAM_WRITE> out;
  if (spooled) {
    content->spool = unlinked_temporary_file();
    if (!content->spooled()) {
      content->error = errno != 0 ? errno : EIO;
      return content;
    }
    out.emplace(content->spool.get(), 0);
  } else {
    content->bytes.reserve(file.size);
    out.emplace(content->bytes);
  }
  Checksum sum;
  // The sum is taken of the decoded bytes as they are written. Sealed data bring their own stored
  // sum, compared further down instead.
  if (file.checksum && !sealed.read) out->add_to(sum);
  CodecResult result;
  int read_err = 0;
  std::uint64_t taken = 0;
  if (sealed.read) {
    result = decode_sealed(file, *sealed.read, *borrowed.codec, *out, packfile_, taken, read_err);
    if (!sealed.read->fault.ok()) result.fault = "sealed chunk";
  } else {
    STREAM_READ in = packfile_.reader(data_offset(file), data_length(file));
    result = borrowed.codec->run_on(in, *out, file.size);
    if (in.failed()) read_err = in.errno_value();
  }
  // Flushed first, so that a failed last write is noticed. The length must match exactly: a
  // decoder that stops early without a fault is still refused.
  const bool written = out->flush() && out->current_offset() == file.size;
  // The writer refers to the bytes or the temporary file of content, so it is ended before either
  // may be dropped below.
  out.reset();
  const std::uint64_t got = sealed.read ? sealed.read->stored_sum : sum.value();
  // With no checksum recorded, a fault-free run of the right length is all that can be asked.
  const bool sound = result.ok() && read_err == 0 && written && (!file.checksum || got == *file.checksum);
  // Asked again after the decoding, since the packfile may have changed after read checked it. A
  // change wins over a sound result, as the bytes may mix old and new data.
  if (!unchanged()) {
    content->error = ESTALE;
  } else if (sound) {
    content->error = 0;
  }
  if (content->error != 0) {
    content->bytes = {};
    content->spool = OwnedFd();
  }
  return content;
}

// Lends out a codec no other thread is using: an idle one made from this model, or a new one. The
// pool so grows to the number of decodes that ran at once for a model, and no further.
Codec* MountedPackfile::take_codec(Codec& model) {
  {
    std::lock_guard lock(codecs_mutex_);
    for (auto it = idle_codecs_.begin(); it != idle_codecs_.end(); ++it) {
      if (it->first == &model) {
        auto taken = std::move(*it);
        idle_codecs_.erase(it);
        // The pointer stays good while the pair moves between the lists, because only the
        // unique_ptr moves and the codec stays put.
        Codec* c = taken.second.get();
        in_use_.push_back(std::move(taken));
        return c;
      }
    }
  }
  // Made without the lock, so that other threads can take and give codecs meanwhile.
  std::unique_ptr<Codec> fresh = model.row().make_codec();
  fresh->take_settings_from(model);
  Codec* c = fresh.get();
  std::lock_guard lock(codecs_mutex_);
  in_use_.emplace_back(&model, std::move(fresh));
  return c;
}

void MountedPackfile::give_codec(Codec* codec) {
  std::lock_guard lock(codecs_mutex_);
  for (auto it = in_use_.begin(); it != in_use_.end(); ++it) {
    if (it->second.get() == codec) {
      // Kept for the next decode with the same model instead of being destroyed.
      idle_codecs_.push_back(std::move(*it));
      in_use_.erase(it);
      return;
    }
  }
}

}  // namespace vorc
