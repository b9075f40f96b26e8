// The packing walk. Every file takes one path (entries/walk.h): file_step settles it on the
// calling thread (access; the codec, unless the user picks it once the file is open), a job
// codes it (code_file, or code_piece for each piece of a file cut), and conclude, on the calling
// thread in the walk's order, reports and records it. What a file carries from its job to its
// finish is a PackedFile; a field of the new node is set in conclude alone.
#include "entries/packing_walk.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "codecs/shift_cipher.h"
#include "codecs/timing.h"
#include "entries/content_index.h"
#include "entries/execute.h"
#include "entries/extended_coding.h"
#include "entries/sealing.h"
#include "entries/walk.h"
#include "fs/transactions.h"
#include "packfile/trailer.h"
#include "streams/checksum.h"
#include "support/channels.h"
#include "support/ordered_work.h"
#include "support/report.h"

namespace vorc {
namespace {

// The bytes a packed file may hold in memory between its worker and the packfile, in total.
constexpr std::size_t kBytesInFlight = std::size_t{64} << 20;
// A file larger than this is coded on the calling thread, straight into the packfile, unless
// its codec can cut it.
constexpr std::uint64_t kStreamedFrom = std::uint64_t{16} << 20;
// A file larger than this whose codec can cut it is read in pieces (piece_size), each coded by
// a worker, so that a few large files keep every thread busy.
constexpr std::uint64_t kCutFrom = std::uint64_t{1} << 20;
// A piece holds at least this many bytes: LZSS codes it in some 2.5 ms on one core, long beside
// the calling thread's share of it (handing it in and writing its data).
constexpr std::size_t kLeastPiece = std::size_t{256} << 10;
// Pieces of a file in flight, at most this many a thread and these many bytes (raw and coded
// room) in all, but at least two a thread (pieces_in_flight): enough that the workers go on
// coding while the calling thread writes or waits for a front piece whose worker a busy machine
// put to sleep (fewer were slower on one large file: docs/decisions.md). The memory is bounded,
// whatever the file's size, by the bytes.
constexpr std::size_t kPiecesAThread = 8;
constexpr std::size_t kPieceBytesInFlight = std::size_t{64} << 20;
// Jobs handed in ahead of the one being finished: enough that a worker or the calling thread
// put to sleep by a busy machine for a while does not leave the others idle. A packing job holds
// nothing until it runs, so its bound is wide: the other threads go on past a large file being
// coded (thousands of small files of text take no longer than one file of 8 MB with LZW or
// Huffman), and the bytes in flight bound the memory.
constexpr std::size_t kPackingJobs = 16384;

// A file of a size another file has, up to this size, is read whole before it is coded, and its
// content kept until its finish, so that a copy of an earlier file is not coded at all: its job
// proves it a copy; a larger one is coded, and shares the data when they come out the same (its
// content would count twice among the bytes in flight).
constexpr std::uint64_t kKeptContent = std::uint64_t{4} << 20;
// The first file noted with a content keeps it, for the jobs of its copies, until its data are
// in the packfile: they are written out once those of these many bytes of content wait.
constexpr std::uint64_t kPlaceEvery = std::uint64_t{1} << 20;

// Every kWritebackEvery bytes of data, the packfile's writeback is started, so that it goes on
// while the files are coded: the commit's fsync waits for the last few only.
constexpr std::uint64_t kWritebackEvery = std::uint64_t{16} << 20;

// How reading a file went: the errno of a failed read, or whether it changed meanwhile.
struct ReadCheck {
  int err = 0;
  bool changed = false;
};

ReadCheck check_read(const STREAM_READ& in, const SourceFile& file, std::uint64_t size) {
  if (in.failed()) return {in.errno_value(), false};
  // An empty file is never read by a codec: a byte at its start means it grew.
  return {0, in.ended_early() || in.extends_past_end() || in.changed_on_reread() || (size == 0 && file.has_byte_at(0))};
}

// The locks above the walk, as sharing data needs them: files share only below the same locks
// (the same password hashes, in order), and never below a self-destructing one.
class SharingLocks {
 public:
  void enter(const HUFF_ENTRY& dir) {
    if (dir.self_destructs()) destructs_ = true;
    if (dir.locked()) locks_ += of(dir);
  }
  std::optional<std::string> locks() const {
    if (destructs_) return std::nullopt;
    return locks_;
  }
  // One lock: its flags and password hash.
  static std::string of(const HUFF_ENTRY& entry) {
    std::string text(1, static_cast<char>(entry.flags & (kLocked | kSelfDestruct)));
    text += std::to_string(entry.password_hash);
    text += '/';
    return text;
  }

 private:
  std::string locks_;
  bool destructs_ = false;
};

// How a file goes through the walk: coded on the calling thread straight into the packfile;
// coded by a job into memory and written by its finish; or cut in pieces, each coded by a job
// and written by its finish.
enum class Route { in_order, buffered, cut };

// One file, from the calling thread that settles it, through its job, to its finish.
struct PackedFile {
  PackedFile(const HUFF_FILE& s, HUFF_FILE& n, HUFF_DIR& p, std::string path, Route r)
      : source(s), node(n), parent(p), shown(std::move(path)), route(r) {}

  // Settled on the calling thread.
  const HUFF_FILE& source;
  HUFF_FILE& node;  // in parent already; taken out again when the file is left out
  HUFF_DIR& parent;
  std::string shown;  // its path, for messages
  Route route;
  Codec* codec = nullptr;  // none in order until the file is open (the user mode's menu)
  bool wide = false;       // its size is past the header's field: it goes in its W record
  std::string refused;     // why a wide file can't be packed with its codec, said by its finish
  FileSettings settings;   // what the codec codes it with, set with the codec, handed to its jobs

  // Found by the job (or, for a file cut, by the calling thread as it reads it).
  SourceProblem problem = SourceProblem::none;
  int open_err = 0;
  ReadCheck read;
  std::uint64_t checksum = 0;      // of the content, made as it is read
  std::time_t begin = 0;           // when its coding began
  std::time_t seconds = 0;         // its coding time
  std::vector<std::uint8_t> data;  // buffered: the packed data, written by the finish
  std::unique_ptr<FileSeal> seal;  // below a sealed lock: its data are sealed as they are coded
  // What sharing its data takes (entries/content_index.h): the locks above it, or none when a
  // self-destructing lock above it keeps it from sharing.
  std::optional<std::string> locks_above;
  std::uint64_t seq = 0;  // its place in the walk
  // A size another file of the tree has: the content is read whole and kept until the finish.
  // When its job proves it a copy of an earlier file (copy_of), nothing is coded (deferred):
  // its finish names that file's data. The first file noted with its content (first_seen)
  // tells its copies, at its finish, what it came to.
  bool candidate = false;
  std::shared_ptr<std::vector<std::uint8_t>> content;
  bool deferred = false;
  std::shared_ptr<SeenContent> copy_of;
  std::shared_ptr<SeenContent> first_seen;
  const HUFF_FILE* twin = nullptr;  // the earlier file whose data it names

  // Written to the packfile.
  bool started = false;       // its progress line printed, before set
  std::uint64_t before = 0;   // where its data begin
  std::uint64_t written = 0;  // bytes of its data written so far
  bool stored = false;        // its content itself, as coding made it larger
  bool in_wide_area = false;  // its data go to the wide area, past the plain part
  // Its data might pass the plain part's limit: written below it all the same, and moved to the
  // wide area (place_data) only once they would pass.
  bool at_the_limit = false;
};

// The buffers the calling thread is done with, freed by the next job that starts: memory a
// worker took is given back under its arena's lock, and the calling thread, which writes every
// file in turn, is the one thread that should not wait for it.
class LetGo {
 public:
  using Content = std::shared_ptr<const std::vector<std::uint8_t>>;
  void add(std::vector<std::uint8_t>&& data) {
    if (data.capacity() == 0) return;
    const std::lock_guard<std::mutex> hold(mutex_);
    data_.push_back(std::move(data));
    any_.store(true, std::memory_order_relaxed);
  }
  void add(Content&& content) {
    if (!content) return;
    const std::lock_guard<std::mutex> hold(mutex_);
    contents_.push_back(std::move(content));
    any_.store(true, std::memory_order_relaxed);
  }
  // On a worker: frees what was added.
  void free_all() {
    if (!any_.load(std::memory_order_relaxed)) return;
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<Content> contents;
    const std::lock_guard<std::mutex> hold(mutex_);
    data.swap(data_);
    contents.swap(contents_);
    any_.store(false, std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> any_{false};
  std::vector<std::vector<std::uint8_t>> data_;
  std::vector<Content> contents_;
};

// One piece of a file cut: read and coded by its job, added to the file's checksum and written
// by its finish.
struct Piece {
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> data;  // coded
  ReadCheck read;                  // how reading it went
};
// The pieces of a file whose data were written, taken again for the next ones: their buffers
// are neither zeroed nor faulted in anew. Only the calling thread takes and gives them back.
using SparePieces = std::vector<std::shared_ptr<Piece>>;

// The pieces of a file cut, each read and coded by its own job; the file stays open until the
// last one is finished.
struct Cut {
  SourceFile file;
  std::size_t pieces = 0;  // handed in and not finished
  SparePieces spare;
  // The checksum of the content, made by the jobs in the pieces' order: each adds its piece once
  // every piece before it is added (the pieces are taken in order, so the job of the one due
  // next is always running).
  Checksum sum;
  std::size_t summed = 0;  // pieces added
  std::mutex summing;
  std::condition_variable added;
};
class PackingWalk {
 public:
  // largest: the size of the tree's largest file.
  PackingWalk(ALGO& action, RunState& run, std::uint64_t largest)
      : action_(action),
        run_(run),
        out_(*run.packing.out),
        codecs_(action.asks_user() ? 0 : run.workers),
        decoders_(action.asks_user() ? 0 : run.workers),
        contents_(run.packing.fd),
        work_(action.asks_user() ? 0 : run.workers, kPackingJobs,
              bytes_in_flight(action.asks_user() ? nullptr : action.codec(), run.workers, largest)) {
    if (run.packing.earlier != nullptr && !run.plain_layout && action.codec() != nullptr && !action.asks_user()) {
      index_earlier(*run.packing.earlier, &action.codec()->row());
    }
  }

  // The walk, then the finishes still due.
  std::unique_ptr<HUFF_DIR> walk(const HUFF_DIR& root) {
    source_root_ = &root;
    if (!run_.plain_layout) note_sizes(root);
    std::unique_ptr<HUFF_DIR> tree = directory_step(root, "");
    work_.drain();
    if (run_.packing.wide_end > run_.packing.wide_start) holds_wide_data(*tree);
    return tree;
  }

 private:
  std::unique_ptr<HUFF_DIR> directory_step(const HUFF_DIR& source, const std::string& shown) {
    auto node = std::make_unique<HUFF_DIR>(source.name);
    node->stat() = source.stat();
    keep_records(source, *node);
    if (denied_in_order(source, *node)) return node;
    directory_question_of(action_, source, *node, run_);
    // The locks above the files below, for sharing their data (content_index.h).
    const SharingLocks outer = sharing_;
    sharing_.enter(*node);
    scope_.enter(*node, shown.empty(), run_);
    for (const auto& child : source.children) {
      const std::string& name = full_name(*child);
      if (const HUFF_DIR* dir = child->as_dir()) {
        node->add_entry(directory_step(*dir, join(shown, name)));
      } else {
        file_step(*child->as_file(), join(shown, name), *node);
      }
    }
    scope_.leave();
    sharing_ = outer;
    return node;
  }

  // Whether dir holds a file in the wide area, or a link past the switch to it (a placeholder of
  // code 5); each directory's entries that hold none are put first, in their order, then those
  // that do: a reader of the format, which stops at the first of those (code 5), extracts every
  // entry before it in the header.
  static bool holds_wide_data(HUFF_DIR& dir) {
    std::vector<char> wide(dir.children.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < dir.children.size(); ++i) {
      HUFF_ENTRY& child = *dir.children[i];
      const bool placeholder = (child.flags & kCodeMask) == kExtensionCode && child.records->link_target;
      wide[i] = child.as_dir() != nullptr ? holds_wide_data(*child.as_dir())
                                          : child.records->wide_extent.has_value() || placeholder;
      any = any || wide[i] != 0;
    }
    if (!any) return false;
    std::vector<std::unique_ptr<HUFF_ENTRY>> ordered;
    ordered.reserve(dir.children.size());
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < dir.children.size(); ++i) {
        if ((wide[i] != 0) == (pass == 1)) ordered.push_back(std::move(dir.children[i]));
      }
    }
    dir.children = std::move(ordered);
    return true;
  }

  // The lock check, after every earlier file is finished: its prompt follows their lines.
  bool denied_in_order(const HUFF_ENTRY& source, HUFF_ENTRY& node) {
    if (source.locked()) work_.drain();
    return denied(source, node, run_);
  }

  // The sizes that two files or more of the tree have: only files of those may share data.
  void note_sizes(const HUFF_DIR& root) {
    std::unordered_set<std::uint32_t> once;
    std::vector<const HUFF_DIR*> open{&root};
    while (!open.empty()) {
      const HUFF_DIR& dir = *open.back();
      open.pop_back();
      for (const auto& child : dir.children) {
        if (const HUFF_DIR* sub = child->as_dir()) {
          open.push_back(sub);
        } else if (!once.insert(child->as_file()->size).second) {
          repeated_sizes_.insert(child->as_file()->size);
        }
      }
    }
  }

  // Settles one file and hands it in. Its node goes into parent now, and out again at its
  // finish when the file is left out.
  void file_step(const HUFF_FILE& source, std::string shown, HUFF_DIR& parent) {
    auto made = std::make_unique<HUFF_FILE>(source);
    made->file.clear();
    HUFF_FILE& node = *made;
    node.records = {};  // the records are kept once access is granted
    parent.add_entry(std::move(made));
    if (denied_in_order(source, node)) return;
    if (const EntryExtension* kept = keep_records(source, node); kept != nullptr && kept->link_target) {
      return link_step(node, *kept->link_target);
    } else if (kept != nullptr && kept->special) {
      return special_step(node);
    }
    Codec* codec = work_.workers() > 0 ? &codec_to_run(action_, source, node, run_) : nullptr;
    const Route route = codec == nullptr                         ? Route::in_order
                        : source.size > kCutFrom && cuts(*codec) ? Route::cut
                        : source.size <= kStreamedFrom           ? Route::buffered
                                                                 : Route::in_order;
    auto file = std::make_shared<PackedFile>(source, node, parent, std::move(shown), route);
    file->codec = codec;
    file->wide = is_wide(source.size, run_);
    if (codec != nullptr) file->settings = codec->settings_for(source.size);
    file->locks_above = sharing_.locks();
    file->seq = next_seq_++;
    // The seal first: a sealed file is never a candidate for sharing, and its data are sealed.
    if (codec != nullptr) file->seal = seal_for(scope_, node, *codec, run_);
    file->candidate = route == Route::buffered && !file->seal && file->locks_above && !run_.plain_layout &&
                      source.size > 0 && source.size <= kKeptContent && repeated_sizes_.count(source.size) != 0 &&
                      decodes_in_packing(*codec, run_);
    if (codec != nullptr && file->wide && !(file->refused = wide_refusal(*codec, source.size)).empty()) {
      work_.submit([](unsigned) {}, [this, file] { conclude(*file); });
      return;
    }
    switch (route) {
      case Route::in_order:
        work_.run_in_order([this, file](unsigned) { code_file(*file, 0); }, [this, file] { conclude(*file); });
        break;
      case Route::buffered: {
        const std::size_t room = source.size + source.size / 8 + 64;  // more only when the data grow
        // The codec's dictionaries count too (LZW's): every thread's together stay bounded.
        const std::size_t content = file->candidate ? source.size : 0;
        work_.submit([this, file](unsigned thread) { code_file(*file, thread); }, [this, file] { conclude(*file); },
                     room + content + codec->working_memory(source.size), source.size);
        break;
      }
      case Route::cut:
        hand_in_pieces(file);
        break;
    }
  }

  // What the build recorded of source, now of node; none when nothing.
  static const EntryExtension* keep_records(const HUFF_ENTRY& source, HUFF_ENTRY& node) {
    node.records = source.records;
    return records_of(node);
  }

  // A symbolic link: its target is in its records, and its data are the target under the shift
  // cipher (code 3), so that a reader of the format alone extracts it as a small file holding
  // the target. Below a sealed lock (code 5 opted into) and where the data would pass 4 GiB it
  // is a placeholder of code 5 with no data. Its checksum is the target's; its offset is where
  // the data stand when its turn comes.
  void link_step(HUFF_FILE& node, const std::string& target) {
    node.checksum = Checksum::of({reinterpret_cast<const std::uint8_t*>(target.data()), target.size()});
    const bool placeholder = run_.sealing != nullptr && scope_.chain_of(node, run_) != nullptr;
    work_.submit([](unsigned) {},
                 [this, &node, placeholder, data = ciphered(target)] {
                   node.offset = static_cast<std::uint32_t>(run_.packing.write_offset);
                   // Past the switch to the wide area the plain part holds no more data.
                   if (placeholder || run_.packing.wide_start != 0 ||
                       run_.packing.write_offset + data.size() > plain_limit(run_)) {
                     node.flags = static_cast<std::uint8_t>((node.flags & ~kCodeMask) | kExtensionCode);
                     node.packed_size = 1;
                     return;
                   }
                   node.flags = static_cast<std::uint8_t>((node.flags & ~kCodeMask) | flag_bits(AlgoCode::cipher));
                   out_.seek(run_.packing.write_offset);
                   out_.write(data);
                   check_written();
                   run_.packing.write_offset += data.size();
                   node.packed_size = static_cast<std::uint32_t>(data.size() + 1);
                   written_to(run_.packing.write_offset);
                 });
  }

  // The bytes as the shift cipher codes them.
  static std::vector<std::uint8_t> ciphered(const std::string& bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(b + kShift);
    return out;
  }

  // A FIFO or device: an empty file of the cipher's code, which any reader decodes (to nothing)
  // whatever the run's codec; its kind is in its records. Its offset is where the data stand
  // when its turn comes.
  void special_step(HUFF_FILE& node) {
    node.flags = static_cast<std::uint8_t>((node.flags & ~kCodeMask) | flag_bits(AlgoCode::cipher));
    node.size = 0;
    node.packed_size = 1;
    node.checksum = Checksum::of({});
    work_.submit([](unsigned) {},
                 [this, &node] { node.offset = static_cast<std::uint32_t>(run_.packing.write_offset); });
  }

  static bool cuts(const Codec& codec) { return codec.cut_unit() != 0; }

  // The bytes of a piece of a file cut with the codec: whole cut units, at least kLeastPiece.
  static std::size_t piece_size(const Codec& codec) {
    const std::size_t unit = codec.cut_unit();
    return (kLeastPiece + unit - 1) / unit * unit;
  }

  // Opens the file's source and checks it on its descriptor: the one place that records on the
  // file what its descriptor tells; none, with the problem recorded, when it cannot be packed.
  static std::optional<SourceFile> open_source(PackedFile& file) {
    SourceFile::Opened opened = SourceFile::open(file.source.file, file.source.place, file.source.size);
    file.problem = opened.problem;
    file.open_err = opened.err;
    if (opened.problem != SourceProblem::none) return std::nullopt;
    return std::move(opened.file);
  }

  // The job of a whole file: opens it and codes it, with the content's checksum made as the
  // codec reads it, straight into the packfile in order, else into memory.
  void code_file(PackedFile& file, unsigned thread) {
    let_go_.free_all();
    const HUFF_FILE& source = file.source;
    const std::optional<SourceFile> opened = open_source(file);
    if (!opened) return;
    STREAM_READ in(opened->fd(), 0, source.size, /*probe_past_end=*/true);
    Checksum sum;
    in.add_to(sum);
    if (file.route == Route::in_order) {
      start(file);
      // Only here may the user pick the codec: the file is open and its line printed.
      if (file.codec == nullptr) {
        file.codec = &codec_to_run(action_, source, file.node, run_);
        file.settings = file.codec->settings_for(source.size);
        file.seal = seal_for(scope_, file.node, *file.codec, run_);
        if (file.wide && !(file.refused = wide_refusal(*file.codec, source.size)).empty()) return;
      }
      file.begin = std::time(nullptr);
      if (file.at_the_limit) {
        // Its data might pass the plain part's limit: placed as they come, as pieces are.
        SinkAtTheLimit sink(*this, file);
        STREAM_WRITE placed(sink);
        if (file.seal) {
          file.seal->code_into(*file.codec, in, placed, source.size);
        } else {
          file.codec->code(in, placed, source.size, file.settings);
        }
        placed.flush();
      } else {
        out_.seek(file.before);
        if (file.seal) {
          file.seal->code_into(*file.codec, in, out_, source.size);
        } else {
          file.codec->code(in, out_, source.size, file.settings);
        }
        file.written = out_.current_offset() - file.before;
      }
      if (grew(file, *file.codec, file.written)) {
        out_.seek(file.before);
        store(in, out_, file, cipher());
        file.written = out_.current_offset() - file.before;
      }
    } else if (file.candidate) {
      // A content another file may have: read whole first, and coded unless it proves to be a
      // copy of a file before it in the walk (prove_or_code).
      file.begin = std::time(nullptr);
      file.content = std::make_shared<std::vector<std::uint8_t>>(source.size);
      file.content->resize(in.read(file.content->data(), file.content->size()));
      file.read = check_read(in, *opened, source.size);
      file.checksum = sum.value();
      if (file.read.err == 0 && !file.read.changed) prove_or_code(file, thread);
      file.seconds = std::time(nullptr) - file.begin;
      return;
    } else {
      file.begin = std::time(nullptr);
      file.data.reserve(source.size + source.size / 8 + 64);
      Codec& codec = codecs_.of(thread, *file.codec);
      {
        STREAM_WRITE out(file.data);
        codec.code(in, out, source.size, file.settings);
        out.flush();
      }
      if (file.seal) file.seal->seal_whole(file.data);
      if (grew(file, codec, file.data.size())) {
        file.data.clear();
        STREAM_WRITE out(file.data);
        store(in, out, file, codecs_.of(thread, cipher()));
        out.flush();
      }
    }
    file.read = check_read(in, *opened, source.size);
    file.checksum = sum.value();
    file.seconds = std::time(nullptr) - file.begin;
  }

  // A file read whole, in its job: when the first file before it noted with its key has its
  // very content, byte for byte, it is a copy of that one and nothing is coded; else it is coded.
  void prove_or_code(PackedFile& file, unsigned thread) {
    const ContentSeen::Noted noted = seen_.note(probe_key(file), file.seq, file.content);
    file.first_seen = noted.own;
    const auto decode = [this, thread](const PlacedData& placed, std::vector<std::uint8_t>& content) {
      Codec* model = packed_data_decoder(static_cast<AlgoCode>(placed.code), placed.coding, run_);
      std::vector<std::uint8_t> data(placed.length);
      if (model == nullptr || !read_whole_at(run_.packing.fd, placed.offset, data)) return false;
      Codec& decoder = decoders_.of(thread, *model);
      STREAM_READ in(data);
      STREAM_WRITE out(content);
      const CodecResult result = decoder.code(in, out, placed.size, file_settings(placed.coding));
      return out.flush() && result.ok();
    };
    if (noted.earlier && seen_.same(*noted.earlier, *file.content, decode)) {
      file.copy_of = noted.earlier;
      file.deferred = true;
      return;
    }
    code_content(file, thread);
  }

  // Codes the content read whole into the file's data (stored when coding would grow it).
  void code_content(PackedFile& file, unsigned thread) {
    Codec& codec = codecs_.of(thread, *file.codec);
    file.data.reserve(file.content->size() + file.content->size() / 8 + 64);
    STREAM_READ in(*file.content);
    {
      STREAM_WRITE out(file.data);
      codec.code(in, out, file.source.size, file.settings);
      out.flush();
    }
    if (grew(file, codec, file.data.size())) {
      file.data.clear();
      STREAM_WRITE out(file.data);
      store(in, out, file, codecs_.of(thread, cipher()));
      out.flush();
    }
  }

  // What a file read whole shares with an earlier one, whatever its code comes to.
  static ContentKey probe_key(const PackedFile& file) {
    ContentKey key;
    key.size = file.source.size;
    key.checksum = file.checksum;
    key.locks = *file.locks_above;
    key.coder = &file.codec->row();
    return key;
  }

  // A copy its job proved: the data the earlier file came to are named, when it shares them
  // under the same locks; false when it does not (it was left out, say).
  static bool name_copy(PackedFile& file) {
    const SeenContent& first = *file.copy_of;
    if (first.owner == nullptr || file.node.self_destructs() || locks_of(file) != first.locks) return false;
    file.twin = first.owner;
    file.stored = first.stored;
    return true;
  }

  // The locks above the file and on it, as its sharing key has them.
  static std::string locks_of(const PackedFile& file) {
    std::string locks = *file.locks_above;
    if (file.node.locked()) locks += SharingLocks::of(file.node);
    return locks;
  }

  // A copy whose earlier file's data cannot be named: an earlier file's data that decode to its
  // content are named (its twin), else it is coded here.
  void settle_deferred(PackedFile& file) {
    const auto decode = [this](std::span<const std::uint8_t> data, const ContentKey& key,
                               std::vector<std::uint8_t>& content) {
      Codec* decoder = packed_data_decoder(static_cast<AlgoCode>(key.code), key.coding, run_);
      if (decoder == nullptr) return false;
      STREAM_READ in(data);
      STREAM_WRITE out(content);
      const CodecResult result = decoder->code(in, out, key.size, file_settings(key.coding));
      return out.flush() && result.ok();
    };
    flush_out();  // the earlier data are read from the packfile
    const auto [owner, key] = contents_.find_content(probe_key(file), *file.content, decode);
    if (owner != nullptr) {
      file.twin = owner;
      file.stored = key->coding && key->coding->method == CodingMethod::stored;
      return;
    }
    code_content(file, work_.workers());
  }

  // Whether the file's data (written, sealed when below a sealed lock) came out larger than its
  // content, so that it is stored instead.
  bool grew(const PackedFile& file, const Codec& codec, std::uint64_t written) const {
    return file.seal ? cipher_instead(run_, file.source.size, written)
                     : stored_instead(run_, codec, file.source.size, written);
  }

  Codec& cipher() const { return *run_.dico->find(find_algorithm(AlgoCode::cipher, Direction::packing)->name); }

  // The file stored: its content, read again from its start, under the shift cipher, with cipher
  // (a codec of this thread's): as long as the content, and decoded by a reader of the format
  // alone. Below a sealed lock it is sealed again, the prefix naming the cipher: a sealed
  // entry's codec is one of the format's.
  void store(STREAM_READ& in, STREAM_WRITE& out, PackedFile& file, Codec& cipher) {
    in.rewind();
    if (file.seal) {
      file.seal->recode_as(cipher);
      file.seal->code_into(cipher, in, out, file.source.size);
      return;
    }
    cipher.run_on(in, out, file.source.size);
    file.stored = true;
  }

  // A file cut in pieces whose data came out larger than itself: its content read again and
  // written over them; a content that differs from the one coded is a file that changed.
  void store_cut(PackedFile& file, Cut& cut) {
    STREAM_READ in(cut.file.fd(), 0, file.source.size, /*probe_past_end=*/true);
    Checksum sum;
    in.add_to(sum);
    out_.seek(file.before);
    store(in, out_, file, cipher());
    check_written();
    file.written = out_.current_offset() - file.before;
    const ReadCheck again = check_read(in, cut.file, file.source.size);
    if (again.err != 0 || again.changed || sum.value() != file.checksum)
      file.read = again.err != 0 ? again : ReadCheck{0, true};
  }

  // A large file cut in pieces: the calling thread hands them in, each job reads its piece
  // (positioned reads, so the workers read side by side) and codes it, and their finishes add
  // them to the checksum and write them one after another; the last one concludes the file as
  // one coded whole would.
  void hand_in_pieces(const std::shared_ptr<PackedFile>& file) {
    const HUFF_FILE& source = file->source;
    std::optional<SourceFile> opened = open_source(*file);
    if (!opened) {
      work_.submit([](unsigned) {}, [this, file] { conclude(*file); });
      return;
    }
    auto cut = std::make_shared<Cut>();
    cut->file = std::move(*opened);
    file->begin = std::time(nullptr);
    const std::size_t piece_bytes = piece_size(*file->codec);
    const std::size_t room = piece_bytes + piece_bytes / 8 + 64;  // more only when the data grow
    const std::size_t in_flight = pieces_in_flight(*file->codec, work_.workers());
    const std::uint64_t count = (source.size + piece_bytes - 1) / piece_bytes;
    std::size_t handed = 0;
    for (std::uint64_t at = 0; at < source.size;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, source.size - at));
      const bool last = at + want >= source.size;
      const std::shared_ptr<Piece> piece = spare_piece(*cut);
      auto job = [this, file, cut, piece, index = handed++, count, in_flight, at, want, last, room](unsigned thread) {
        let_go_.free_all();
        try {
          read_piece(*cut, *piece, at, want, last);
        } catch (...) {
          add_in_order(*cut, index, {});  // the pieces after it go on; the finish throws it again
          throw;
        }
        add_in_order(*cut, index, piece->raw);
        piece->data.clear();
        piece->data.reserve(room);
        STREAM_READ in(piece->raw);
        STREAM_WRITE out(piece->data);
        Codec& codec = codecs_.of(thread, *file->codec);
        codec.code(in, out, static_cast<std::uint32_t>(piece->raw.size()), file->settings);
        out.flush();
        // The piece handed in after this one is finished would take its raw buffer again; with
        // none left to hand in, the buffer goes here, on the worker, not all at once on the
        // calling thread when the file is done.
        if (index + in_flight >= count) std::vector<std::uint8_t>().swap(piece->raw);
      };
      auto finish = [this, file, cut, piece, last] {
        --cut->pieces;
        if (file->read.err == 0 && !file->read.changed) file->read = piece->read;
        write_data(*file, file->seal ? file->seal->seal_piece(piece->data, last) : piece->data);
        cut->spare.push_back(piece);
        if (!last) return;
        file->checksum = cut->sum.value();
        if (grew(*file, *file->codec, file->written) && file->read.err == 0 && !file->read.changed)
          store_cut(*file, *cut);
        cut->file = SourceFile();
        file->seconds = std::time(nullptr) - file->begin;
        conclude(*file);
      };
      ++cut->pieces;
      at += want;
      // A piece is a batch of its own as large as its bytes: a piece of 256 KiB (LZSS) is coded
      // by the calling thread too while it waits for the front piece with the window full (the
      // workers have many more queued then); a larger one (a zstd frame) only by the workers,
      // so that handing in the next ones never waits behind it.
      work_.submit(std::move(job), std::move(finish), piece_bytes + room, piece_bytes);
      while (cut->pieces >= in_flight && work_.finish_next()) {
      }
    }
  }

  // Reads want bytes of the file from at into the piece's raw bytes; a read that fails, a file
  // that ends before them, or (for the last piece) one that holds more is what its read says.
  static void read_piece(const Cut& cut, Piece& piece, std::uint64_t at, std::size_t want, bool last) {
    STREAM_READ in(cut.file.fd(), at, want, /*probe_past_end=*/last);
    piece.raw.resize(want);
    piece.raw.resize(in.read(piece.raw.data(), want));
    piece.read =
        in.failed() ? ReadCheck{in.errno_value(), false} : ReadCheck{0, in.ended_early() || in.extends_past_end()};
  }

  // Adds the bytes of the piece index to the file's checksum once the pieces before it are.
  static void add_in_order(Cut& cut, std::size_t index, std::span<const std::uint8_t> bytes) {
    std::unique_lock<std::mutex> lock(cut.summing);
    cut.added.wait(lock, [&cut, index] { return cut.summed == index; });
    lock.unlock();
    cut.sum.add(bytes);  // no other job touches it until summed moves on
    lock.lock();
    ++cut.summed;
    lock.unlock();
    cut.added.notify_all();
  }

  // The pieces of a file in flight at once: at most kPiecesAThread a thread and
  // kPieceBytesInFlight of raw and coded room, but two a thread whatever their size, so that
  // every worker has one to code while the next ones are handed in.
  static std::size_t pieces_in_flight(const Codec& codec, unsigned workers) {
    const std::size_t piece_bytes = piece_size(codec);
    const std::size_t held = piece_bytes + piece_bytes + piece_bytes / 8 + 64;
    const std::size_t threads = std::size_t{workers} + 1;
    return std::min(kPiecesAThread * threads, std::max(2 * threads, kPieceBytesInFlight / held));
  }

  // The bytes the jobs in flight may hold: kBytesInFlight, or the pieces in flight of the
  // largest file cut with codec when they hold more (so that the bound of a tree of small files
  // stays kBytesInFlight).
  static std::size_t bytes_in_flight(const Codec* codec, unsigned workers, std::uint64_t largest) {
    if (codec == nullptr || !cuts(*codec) || largest <= kCutFrom) return kBytesInFlight;
    const std::size_t piece_bytes = piece_size(*codec);
    const std::size_t held = piece_bytes + piece_bytes + piece_bytes / 8 + 64;
    const std::uint64_t pieces =
        std::min<std::uint64_t>(pieces_in_flight(*codec, workers), (largest + piece_bytes - 1) / piece_bytes);
    return std::max(kBytesInFlight, static_cast<std::size_t>(pieces) * held);
  }

  static std::shared_ptr<Piece> spare_piece(Cut& cut) {
    if (cut.spare.empty()) return std::make_shared<Piece>();
    std::shared_ptr<Piece> piece = std::move(cut.spare.back());
    cut.spare.pop_back();
    return piece;
  }

  // The file's progress line, and where its data begin: the first time the file reaches the
  // packfile, in the walk's order.
  void start(PackedFile& file) {
    if (file.started) return;
    file.started = true;
    if (!run_.quiet) progress_line(full_name(file.source), action_);
    file.before = run_.packing.write_offset;
    if (goes_to_wide_area(file)) {
      file.in_wide_area = true;
      file.before = run_.packing.wide_end;
    }
  }

  // Before more bytes of the file's data are written: a file at the limit whose data would pass
  // it with the reserve after them leaves the plain part, its data so far moved to the wide area
  // (from their end, as the area begins a reserve's length after them), and every later file's
  // go there too. A file whose data stay below is a file of the plain part like any other.
  void place_data(PackedFile& file, std::uint64_t more) {
    if (!file.at_the_limit || file.in_wide_area) return;
    if (file.before + file.written + more + reserve_bytes() <= plain_limit(run_)) return;
    constexpr std::uint64_t kAlign = 4096;
    const std::uint64_t to = (file.before + reserve_bytes() + kAlign - 1) / kAlign * kAlign;
    out_.flush();
    check_written();
    std::vector<std::uint8_t> block(std::size_t{1} << 20);
    for (std::uint64_t left = file.written; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      left -= n;
      for (std::size_t done = 0; done < n;) {
        const ssize_t got =
            ::pread(run_.packing.fd, block.data() + done, n - done, static_cast<off_t>(file.before + left + done));
        if (got <= 0) fatal_frame(with_reason("Read error", run_.packfile_path, got < 0 ? errno : EIO));
        done += static_cast<std::size_t>(got);
      }
      out_.seek(to + left);
      out_.write(block.data(), n);
      out_.flush();
      check_written();
    }
    run_.packing.wide_start = to;
    run_.packing.wide_end = to;
    file.before = to;
    file.in_wide_area = true;
  }

  // The most bytes of data a file of size bytes may leave (its codec's data are stored when they
  // would be larger than the content; sealed data are a little larger).
  std::uint64_t most_data(std::uint64_t size) const {
    return size + (run_.coding_settings.store ? size / 32 : size / 8) + (std::uint64_t{1} << 16);
  }

  // Whether the file's data go to the wide area: once one file's went there, every later
  // file's. A file whose data might pass the plain part's limit with the reserve after it (the
  // reserve_bytes that then lie between the plain part and the wide data) is at the limit: its
  // data are written below, and moved there once they would pass (place_data). Where a file's
  // data go thus depends on the data before them in the walk's order alone: the bytes are the
  // same at every thread count.
  bool goes_to_wide_area(PackedFile& file) {
    if (!run_.packing.wide_area || file.source.size == 0) return false;
    if (run_.packing.wide_start != 0) return true;
    const std::uint64_t limit = plain_limit(run_);
    // The cipher's data are as long as the content: known before they are written.
    const bool ciphered = file.codec != nullptr && file.codec->algo_code() == AlgoCode::cipher && !file.seal;
    const std::uint64_t end = run_.packing.write_offset + (ciphered ? file.source.size : most_data(file.source.size));
    if (end <= limit / 2) return false;  // far below: the reserve is never half the limit
    if (end + reserve_bytes() <= limit) return false;
    if (!ciphered) {
      // Written below the limit all the same, and moved once its data would pass (place_data).
      file.at_the_limit = true;
      return false;
    }
    // Where place_data would have moved them: the same bytes, without the copy.
    constexpr std::uint64_t kAlign = 4096;
    run_.packing.wide_start = (run_.packing.write_offset + reserve_bytes() + kAlign - 1) / kAlign * kAlign;
    run_.packing.wide_end = run_.packing.wide_start;
    return true;
  }

  // The room the plain part needs after its data, at most: the section, header and trailer of
  // the whole tree, twice (a header written back puts a spare copy after its trailer). Made once
  // from the source tree: its own records as they are, and for every entry the most that
  // packing adds (a coding, a wide size and extent, a sealed lock, a hard link), its record in
  // the header and its checksum.
  std::uint64_t reserve_bytes() {
    if (reserve_) return *reserve_;
    std::uint64_t bytes = extension_bytes(*source_root_, run_.extension).size() + kSectionHeadSize + kSectionTailSize;
    constexpr std::uint64_t kHeaderRecord = 1 + kMaxNameLength + 1 + 12 + 3 + 1;
    constexpr std::uint64_t kAdded = (kRecordHeadSize + 6) + (kRecordHeadSize + 8) + (kRecordHeadSize + 16) +
                                     (kRecordHeadSize + 42) + (kRecordHeadSize + 8);
    std::vector<const HUFF_DIR*> open{source_root_};
    while (!open.empty()) {
      const HUFF_DIR& dir = *open.back();
      open.pop_back();
      bytes += kHeaderRecord + kAdded;
      for (const auto& child : dir.children) {
        if (const HUFF_DIR* sub = child->as_dir()) {
          open.push_back(sub);
        } else {
          bytes += kHeaderRecord + kAdded + 8;
        }
      }
    }
    bytes += kEmptyTrailerSize + 3;
    reserve_ = 2 * bytes;
    return *reserve_;
  }

  // Writes packed data of the file after what it wrote so far.
  void write_data(PackedFile& file, std::span<const std::uint8_t> data) {
    start(file);
    place_data(file, data.size());
    out_.seek(file.before + file.written);
    out_.write(data);
    check_written();
    file.written += data.size();
    written_to(file.before + file.written);
  }

  // What a codec writes straight into the packfile for a file at the limit: written as pieces
  // are (write_data), so that its place follows its data.
  class SinkAtTheLimit final : public WriteSink {
   public:
    SinkAtTheLimit(PackingWalk& walk, PackedFile& file) : walk_(walk), file_(file) {}
    void consume(std::span<const std::uint8_t> bytes) override { walk_.write_data(file_, bytes); }

   private:
    PackingWalk& walk_;
    PackedFile& file_;
  };

  void check_written() const {
    if (out_.failed()) fatal_frame(with_reason("Write error", run_.packfile_path, out_.errno_value()));
  }

  // The one finish of a file, on the calling thread in the walk's order: the file left out with
  // the frame that says why, or its buffered data written (or, when an earlier file has the
  // same data, those named instead), its timing suffix printed and its node and the run's offset
  // set.
  void conclude(PackedFile& file) {
    if (!file.refused.empty()) {
      error_frame(file.refused + ": " + shown_on_err(file.shown) + " left out");
      return leave_out(file);
    }
    if (file.problem != SourceProblem::none) {
      report_unopened(file);
      return leave_out(file);
    }
    start(file);
    if (file.read.err == 0 && !file.read.changed) place_data(file, file.data.size());
    std::uint64_t after = file.before + file.written + file.data.size();
    if (!read_whole(file, after, data_limit(file))) {
      if (file.written > 0) out_.seek(file.before);  // the next file's data overwrite what was written
      return leave_out(file);
    }
    if (file.deferred && !name_copy(file)) {
      settle_deferred(file);
      place_data(file, file.data.size());
      after = file.before + file.data.size();
      if (!read_whole(file, after, data_limit(file))) return leave_out(file);  // coded here, past 4 GiB
    }
    set_first_algo(file.node, *file.codec);
    if (file.seal) {
      mark_sealed(file.node);
    } else {
      record_coding(file.node, *file.codec, file.settings, file.stored);
    }
    if (file.wide) mark_wide(file.node);
    file.node.checksum = file.seal ? file.seal->stored_checksum() : file.checksum;
    const std::optional<ContentKey> key = sharing_key(file);
    const HUFF_FILE* twin = file.twin;
    if (twin == nullptr && key) twin = shared_twin(file, *key);
    if (twin != nullptr) {
      // An earlier file has these very data: this one names them, and what it wrote goes.
      if (file.written > 0) out_.seek(file.before);
      after = file.in_wide_area ? run_.packing.write_offset : file.before;
      file.node.offset = twin->offset;
      file.node.packed_size = twin->packed_size;
      // Another name of a file packed before (a hard link) becomes one file with it again.
      if (const HUFF_FILE* first = first_name_of(file);
          first != nullptr && first->offset == twin->offset && first->packed_size == twin->packed_size) {
        file.node.records.edit().hard_link_of = first;
      }
    } else if (file.in_wide_area && after > file.before) {
      // Its record in the header names no data, where the plain part's data end; its E record
      // names them in the wide area. A reader of the format stops at its code 5. Data there are
      // named by one record alone: a later file may name an earlier one's in the plain part, never
      // these.
      if (!file.data.empty()) write_data(file, file.data);
      check_written();
      written_to(after);
      if (!file.seal && (file.node.flags & kCodeMask) != kExtensionCode) mark_wide(file.node);
      file.node.offset = static_cast<std::uint32_t>(run_.packing.write_offset);
      file.node.packed_size = 1;
      file.node.records.edit().wide_extent = WideExtent{file.before, after - file.before};
      run_.packing.wide_end = after;
      after = run_.packing.write_offset;
    } else {
      if (file.in_wide_area) after = file.before = run_.packing.write_offset;  // no data to place there
      if (!file.data.empty()) write_data(file, file.data);
      check_written();
      written_to(after);
      file.node.offset = static_cast<std::uint32_t>(file.before);
      file.node.packed_size = static_cast<std::uint32_t>(after - file.before + 1);
      if (key) {
        contents_.add(*key, file.node);
        first_name_of(file);
      }
    }
    if (file.first_seen) place_first(file, key, twin);
    let_go(file);
    if (!run_.quiet) write_err(timing_suffix(file.seconds));
    run_.packing.write_offset = after;
    count_done(run_, file.node.size, 0);
  }

  // The file's buffers, which its finish is done with, freed by a worker.
  void let_go(PackedFile& file) {
    let_go_.add(std::move(file.data));
    let_go_.add(std::move(file.content));
  }

  // The first file noted with its content, concluded: what it came to, for the finishes of its
  // copies, and where its data stand, for their jobs, once those are in the packfile.
  void place_first(PackedFile& file, const std::optional<ContentKey>& key, const HUFF_FILE* twin) {
    SeenContent& first = *file.first_seen;
    if (!key) return let_go_.add(seen_.place(first, std::nullopt));
    first.owner = twin != nullptr ? twin : &file.node;
    first.stored = file.stored;
    first.locks = key->locks;
    PlacedData placed;
    placed.offset = file.node.offset;
    placed.length = file.node.packed_size - 1;
    placed.size = file.node.size;
    placed.code = key->code;
    placed.coding = key->coding;
    to_place_.emplace_back(file.first_seen, std::move(placed));
    waiting_content_ += file.node.size;
    if (waiting_content_ >= kPlaceEvery) flush_out();
  }

  // Writes out what the packfile's stream holds: the data of the first files waiting are then
  // in the packfile, and their copies' jobs decode them from there.
  void flush_out() {
    out_.flush();
    check_written();
    for (auto& [first, placed] : to_place_) let_go_.add(seen_.place(*first, std::move(placed)));
    to_place_.clear();
    waiting_content_ = 0;
  }

  // The files of the packfile an update appends to, outside any lock, as the owners of their
  // data: the coder is the run's, since the same code, coding and packed bytes decode the same.
  void index_earlier(const HUFF_DIR& dir, const void* coder) {
    if (dir.locked()) return;
    for (const auto& child : dir.children) {
      if (const HUFF_DIR* d = child->as_dir()) {
        index_earlier(*d, coder);
        continue;
      }
      const HUFF_FILE& file = *child->as_file();
      if (file.locked() || file.size == 0 || file.packed_size <= 1 || !file.checksum || reads_destroyed(file)) continue;
      ContentKey key;
      key.size = file.size;
      key.checksum = *file.checksum;
      key.code = file.flags & kCodeMask;
      key.coding = file.records->coding;
      key.coder = coder;
      contents_.add(key, file);
    }
  }

  // What the file must share with an earlier one to name its data; none when it shares nothing:
  // with the plain layout, sealed data, no data, or a self-destructing lock on it or above it.
  std::optional<ContentKey> sharing_key(const PackedFile& file) const {
    const HUFF_FILE& node = file.node;
    if (run_.plain_layout || file.seal || !file.locks_above || node.size == 0 || node.self_destructs()) {
      return std::nullopt;
    }
    if (file.written + file.data.size() == 0 && file.twin == nullptr) return std::nullopt;
    ContentKey key;
    key.size = node.size;
    key.checksum = *node.checksum;
    key.code = node.flags & kCodeMask;
    if (const EntryExtension* e = records_of(node); e != nullptr && e->coding) key.coding = e->coding;
    key.locks = *file.locks_above;
    if (node.locked()) key.locks += SharingLocks::of(node);
    key.coder = &file.codec->row();
    return key;
  }

  // The first name packed of the file's source (by device and inode), when it has one; the file
  // is then remembered as the first of its own. Only a file's own names count: a symbolic link
  // followed (the input itself) is no name of its target.
  const HUFF_FILE* first_name_of(const PackedFile& file) {
    const SourcePlace& place = file.source.place;
    if (!place.known || place.through_link) return nullptr;
    return contents_.first_name(place.id, file.node);
  }

  // The earlier file whose data equal the file's, byte for byte; none when there is none. The
  // packfile is read for it only when an earlier file has the checksum.
  const HUFF_FILE* shared_twin(const PackedFile& file, const ContentKey& key) {
    if (!contents_.has_checksum(key.checksum)) return nullptr;
    flush_out();
    if (!file.data.empty()) return contents_.find(key, file.data);
    return contents_.find(key, file.before, file.written);
  }

  static void report_unopened(const PackedFile& file) {
    switch (file.problem) {
      case SourceProblem::unreadable:
        error_frame(with_reason("can't read file", file.shown, file.open_err));
        break;
      case SourceProblem::not_regular:
        error_frame("Not a regular file (a FIFO, socket or device): " + shown_on_err(file.shown));
        break;
      case SourceProblem::changed:
        error_frame("File changed while being packed: " + shown_on_err(file.shown));
        break;
      case SourceProblem::none:
        break;
    }
  }

  // Whether the codec read the file whole, as it was checked, and its data fit the packfile's
  // 32-bit offsets; otherwise the frame that says why it is left out.
  // How far the file's data may reach: the plain part's limit, or anywhere in the wide area.
  std::uint64_t data_limit(const PackedFile& file) const {
    return file.in_wide_area ? ~std::uint64_t{0} : plain_limit(run_);
  }

  static bool read_whole(const PackedFile& file, std::uint64_t after, std::uint64_t limit) {
    if (file.read.err != 0) {
      error_frame(with_reason("Read error", file.shown, file.read.err));
      return false;
    }
    if (file.read.changed) {
      error_frame("File changed while being packed: " + shown_on_err(file.shown));
      return false;
    }
    if (after > limit) {
      error_frame("Packfile would pass 4 GiB: " + shown_on_err(file.shown) + " left out");
      return false;
    }
    return true;
  }

  // Takes a file that could not be packed out of the new tree, with its records.
  void leave_out(PackedFile& file) {
    if (file.first_seen) let_go_.add(seen_.place(*file.first_seen, std::nullopt));
    let_go(file);
    forget_sealed(file.node, run_);
    auto& children = file.parent.children;
    for (auto it = children.begin(); it != children.end(); ++it) {
      if (it->get() == &file.node) {
        children.erase(it);
        return;
      }
    }
  }

  void written_to(std::uint64_t end) {
    if (end < written_back_ + kWritebackEvery) return;
    out_.start_writeback();
    written_back_ = end;
  }

  ALGO& action_;
  RunState& run_;
  STREAM_WRITE& out_;
  std::uint64_t written_back_ = 0;  // where the last writeback was started
  ThreadCodecs codecs_;
  ThreadCodecs decoders_;  // the jobs' own, to decode an earlier file's data
  SealScope scope_;        // the sealed locks above the walk, and its path of header names
  SharingLocks sharing_;   // the locks above the walk, for sharing data
  ContentIndex contents_;  // the files whose data later ones may share
  ContentSeen seen_;       // what the jobs read, for a job to prove its file a copy
  LetGo let_go_;
  // The first files noted with their contents whose data are not yet written out, and the
  // bytes of their contents.
  std::vector<std::pair<std::shared_ptr<SeenContent>, PlacedData>> to_place_;
  std::uint64_t waiting_content_ = 0;
  std::unordered_set<std::uint32_t> repeated_sizes_;
  std::uint64_t next_seq_ = 0;
  const HUFF_DIR* source_root_ = nullptr;
  std::optional<std::uint64_t> reserve_;  // reserve_bytes, once made
  // Last: its workers stop before anything above, which their jobs use, is destroyed.
  OrderedWork work_;
};

// The size of the largest file below dir (0: none).
std::uint64_t largest_file(const HUFF_DIR& dir) {
  std::uint64_t largest = 0;
  for (const auto& child : dir.children) {
    largest = std::max(largest, child->as_dir() != nullptr ? largest_file(*child->as_dir()) : child->as_file()->size);
  }
  return largest;
}

}  // namespace

std::unique_ptr<HUFF_DIR> pack_tree(const HUFF_DIR& root, ALGO& action, RunState& run) {
  prepare_packing(root, action, run);
  return PackingWalk(action, run, largest_file(root)).walk(root);
}

}  // namespace vorc
