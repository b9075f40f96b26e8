// The two walks. Each file step settles first what is done to the file (the access check, the
// codec to run: codec_to_run, which asks the user in the user mode) and then does it (pack, or
// extract and decode_into), so the doing can later move elsewhere without the asking. What
// differs between actions is asked of the action (ALGO's virtual functions), never its kind.
#include "entries/execute.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codecs/timing.h"
#include "entries/locks.h"
#include "entries/user_mode.h"
#include "entries/verify.h"
#include "entries/view.h"
#include "fs/transactions.h"
#include "support/channels.h"
#include "support/ordered_work.h"
#include "support/report.h"
#include "support/threads.h"

namespace vorc {

void set_first_algo(HUFF_ENTRY& node, const ALGO& algo) {
  node.flags = static_cast<std::uint8_t>(node.flags | (flag_bits(algo.algo_code()) & kCodeMask));
}

namespace {

std::string join(const std::string& path, const std::string& name) { return path.empty() ? name : path + "/" + name; }

void progress_line(const std::string& name, const ALGO& algo) {
  write_err(shown_on_err(name) + ": Execute " + std::string(algo.title()) + "... ");
}

std::string with_reason(std::string_view what, const std::string& path, int err) {
  return std::string(what) + ": " + shown_on_err(path) + " (" + std::strerror(err) + ")";
}

bool denied(const HUFF_ENTRY& source, HUFF_ENTRY& new_node, RunState& run) {
  if (!source.locked() || lock_check(source, new_node, run) == Access::granted) return false;
  write_err("access denied: " + shown_on_err(source.name));
  mark_run_failed();
  return true;
}

// A name read from a packfile names one entry of its directory, never a path.
bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The user-mode question of a directory, while the user mode is still asking.
void directory_question_of(const ALGO& action, const HUFF_DIR& source, HUFF_DIR& node, RunState& run) {
  if (action.asks_user() && run.is_active) directory_question(source, node, run);
}

// The codec to run on one file: the algorithm's own, or the one the user picks in the file
// menu (which may lock node). This is where a file's work is settled before it is done.
Codec& codec_to_run(ALGO& algo, const HUFF_FILE& source, HUFF_FILE& node, RunState& run) {
  if (algo.asks_user()) return file_menu(source, node, algo, run);
  Codec* codec = algo.codec();
  assert(codec != nullptr);  // only VIEW has neither, and it never runs a codec
  return *codec;
}

// ---- threads ----------------------------------------------------------------------------
//
// With more than one thread, files are coded by the workers of an OrderedWork while the walk
// goes on, and every message, frame, prompt and packfile write of a file is made by its finish,
// on the calling thread, in the order of the walk: the channels and the packfile are those of
// one thread. The walk empties the pipeline (drain) before anything it prints itself or asks
// (a lock, a frame about a name), so those keep their place too; the user mode and the view run
// on the calling thread alone.

// The bytes a packed file may hold in memory between its worker and the packfile, in total.
constexpr std::size_t kBytesInFlight = std::size_t{64} << 20;
// A file larger than this is coded on the calling thread, straight into the packfile, unless
// its codec can cut it.
constexpr std::uint64_t kStreamedFrom = std::uint64_t{16} << 20;
// A file larger than this whose codec can cut it is read in pieces of kPiece bytes (whole
// blocks of every codec that cuts), each coded by a worker, so that a few large files keep
// every thread busy.
// At most kPiecesAThread pieces of a file a thread are in flight: enough to keep the threads
// busy on a shared machine, and the memory of a file of 10 MiB that of one of 1 GiB.
constexpr std::uint64_t kCutFrom = std::uint64_t{1} << 20;
constexpr std::size_t kPiece = std::size_t{256} << 10;
constexpr std::size_t kPiecesAThread = 1;
// Jobs handed in ahead of the one being finished: enough that a worker or the calling thread
// put to sleep by a busy machine for a while does not leave the others idle. A packing job holds
// nothing until it runs, so its bound is wide: the other threads go on past a large file being
// coded (thousands of small files of text take no longer than one file of 8 MB with LZW or
// Huffman), and the bytes in flight bound the memory. Every job of a reading run holds its
// directory open.
constexpr std::size_t kPackingJobs = 16384;
constexpr std::size_t kReadingJobs = 1024;

// Fresh codecs for the threads of an OrderedWork, one set per thread (a codec keeps working
// state from file to file), made from the algorithm table's rows when a thread first needs one.
class ThreadCodecs {
 public:
  explicit ThreadCodecs(unsigned threads) : codecs_(threads) {}
  // The codec of thread like model; only that thread may call this with its number.
  Codec& of(unsigned thread, const Codec& model) {
    auto& slot = codecs_.at(thread)[static_cast<std::size_t>(flag_bits(model.algo_code())) & kCodeMask];
    if (!slot || slot->name() != model.name()) {
      slot = model.row().make_codec();
      slot->limit_threads(1);  // the other threads code other files
    }
    return *slot;
  }

 private:
  std::vector<std::array<std::unique_ptr<Codec>, 8>> codecs_;
};

// ---- packing ----------------------------------------------------------------------------

class PackingWalk {
 public:
  PackingWalk(ALGO& action, RunState& run)
      : action_(action),
        run_(run),
        out_(*run.packing_out),
        work_(workers_for(action, run), kPackingJobs, kBytesInFlight),
        codecs_(work_.workers() + 1) {
    // A large file coded on the calling thread may take every thread.
    if (Codec* codec = action.codec()) codec->limit_threads(run.threads);
    for (std::size_t i = 1; i <= Registry::count(); ++i) run.dico->item(i).limit_threads(run.threads);
  }

  // The walk, then the finishes still due.
  std::unique_ptr<HUFF_DIR> walk(const HUFF_DIR& root) {
    std::unique_ptr<HUFF_DIR> tree = directory_step(root, "");
    work_.drain();
    return tree;
  }

 private:
  static unsigned workers_for(const ALGO& action, const RunState& run) {
    return action.asks_user() || run.threads <= 1 ? 0 : run.threads - 1;
  }

  std::unique_ptr<HUFF_DIR> directory_step(const HUFF_DIR& source, const std::string& shown) {
    auto node = std::make_unique<HUFF_DIR>(source.name);
    node->flags = source.flags;
    node->password_hash = source.password_hash;
    if (denied_in_order(source, *node)) return node;
    directory_question_of(action_, source, *node, run_);
    for (const auto& child : source.children) {
      if (const HUFF_DIR* dir = child->as_dir()) {
        node->add_entry(directory_step(*dir, join(shown, dir->name)));
      } else if (auto file = file_step(*child->as_file(), join(shown, child->name), *node)) {
        node->add_entry(std::move(file));
      }
    }
    return node;
  }

  // The lock check, after every earlier file is finished: its prompt follows their lines.
  bool denied_in_order(const HUFF_ENTRY& source, HUFF_ENTRY& node) {
    if (source.locked()) work_.drain();
    return denied(source, node, run_);
  }

  // Packs one file; none when it is left out. A file handed to the workers is returned at once
  // and taken out of parent again by its finish when it is left out.
  std::unique_ptr<HUFF_FILE> file_step(const HUFF_FILE& source, const std::string& shown, HUFF_DIR& parent) {
    auto node = std::make_unique<HUFF_FILE>(source);
    node->file.clear();
    if (denied_in_order(source, *node)) return node;
    if (work_.workers() > 0 && source.size > kCutFrom && cuts(codec_to_run(action_, source, *node, run_))) {
      hand_in_pieces(source, shown, *node, parent);
      return node;
    }
    if (work_.workers() > 0 && source.size <= kStreamedFrom) {
      hand_in(source, shown, *node, parent);
      return node;
    }
    work_.drain();
    SourceFile::Opened opened = SourceFile::open(source.file, source.size);
    if (opened.problem != SourceProblem::none) {
      report_unopened(opened, shown);
      return nullptr;
    }
    progress_line(source.name, action_);
    Codec& codec = codec_to_run(action_, source, *node, run_);
    set_first_algo(*node, codec);
    const std::uint64_t before = run_.write_offset;
    std::uint64_t checksum = 0;
    const std::optional<std::uint64_t> after = pack(codec, opened.file, source.size, shown, checksum);
    if (!after) return nullptr;
    node->offset = static_cast<std::uint32_t>(before);
    node->packed_size = static_cast<std::uint32_t>(*after - before + 1);
    node->checksum = checksum;
    run_.write_offset = *after;
    return node;
  }

  static void report_unopened(const SourceFile::Opened& opened, const std::string& shown) {
    switch (opened.problem) {
      case SourceProblem::unreadable:
        error_frame(with_reason("can't read file", shown, opened.err));
        break;
      case SourceProblem::not_regular:
        error_frame("Not a regular file (a FIFO, socket or device): " + shown_on_err(shown));
        break;
      case SourceProblem::changed:
        error_frame("File changed while being packed: " + shown_on_err(shown));
        break;
      case SourceProblem::none:
        break;
    }
  }

  // How reading a file went: the errno of a failed read, or whether it changed meanwhile.
  struct ReadCheck {
    int err = 0;
    bool changed = false;
  };
  static ReadCheck check_read(const STREAM_READ& in, const SourceFile& file, std::uint32_t size) {
    if (in.failed()) return {in.errno_value(), false};
    // An empty file is never read by a codec: a byte at its start means it grew.
    return {0,
            in.ended_early() || in.extends_past_end() || in.changed_on_reread() || (size == 0 && file.has_byte_at(0))};
  }

  // What a worker made of one file: the packed data and the content's checksum, or why the
  // file is left out.
  struct Packed {
    SourceProblem problem = SourceProblem::none;
    int open_err = 0;
    ReadCheck read;
    std::vector<std::uint8_t> data;
    std::uint64_t checksum = 0;
    std::time_t seconds = 0;  // the file's own coding time
  };

  void hand_in(const HUFF_FILE& source, const std::string& shown, HUFF_FILE& node, HUFF_DIR& parent) {
    Codec& model = codec_to_run(action_, source, node, run_);
    set_first_algo(node, model);
    auto packed = std::make_shared<Packed>();
    const std::size_t room = source.size + source.size / 8 + 64;  // more only when the data grow
    auto job = [this, packed, &model, &source, room](unsigned thread) {
      SourceFile::Opened opened = SourceFile::open(source.file, source.size);
      packed->problem = opened.problem;
      packed->open_err = opened.err;
      if (opened.problem != SourceProblem::none) return;
      const std::time_t begin = std::time(nullptr);
      packed->data.reserve(room);
      {
        STREAM_READ in(opened.file.fd(), 0, source.size, /*probe_past_end=*/true);
        Checksum sum;  // made here, in the file's own codec run, as the codec reads
        in.add_to(sum);
        STREAM_WRITE out(packed->data);
        codecs_.of(thread, model).run_on(in, out, source.size);
        out.flush();
        packed->read = check_read(in, opened.file, source.size);
        packed->checksum = sum.value();
      }
      packed->seconds = std::time(nullptr) - begin;
    };
    auto finish = [this, packed, &source, &node, &parent, shown] {
      if (packed->problem != SourceProblem::none) {
        report_unopened(SourceFile::Opened{SourceFile(), packed->problem, packed->open_err}, shown);
        return leave_out(parent, node);
      }
      progress_line(source.name, action_);
      const std::uint64_t before = run_.write_offset;
      const std::uint64_t after = before + packed->data.size();
      if (!read_whole(packed->read, after, shown)) return leave_out(parent, node);
      out_.seek(before);
      out_.write(packed->data);
      if (out_.failed()) fatal_frame(with_reason("Write error", run_.packfile_path, out_.errno_value()));
      written_to(after);
      write_err(timing_suffix(packed->seconds));
      node.offset = static_cast<std::uint32_t>(before);
      node.packed_size = static_cast<std::uint32_t>(after - before + 1);
      node.checksum = packed->checksum;
      run_.write_offset = after;
    };
    work_.submit(std::move(job), std::move(finish), room, source.size);
  }

  static bool cuts(const Codec& codec) { return codec.cut_unit() != 0 && kPiece % codec.cut_unit() == 0; }

  // A large file cut in pieces: the calling thread reads them in order as it hands them in, a
  // worker codes each, and their finishes write them one after another; the last one settles
  // the file as one coded whole would.
  struct Cut {
    SourceFile file;
    std::unique_ptr<STREAM_READ> in;
    Checksum sum;                // of the content, made as the calling thread reads it in order
    std::uint64_t checksum = 0;  // once the last piece is read
    ReadCheck read;              // once the last piece is read
    std::uint64_t before = 0;    // where the file's data begin, once the first piece is finished
    std::uint64_t written = 0;   // bytes of it written so far
    std::size_t pieces = 0;      // handed in and not finished
    std::time_t begin = 0;
  };
  struct Piece {
    std::vector<std::uint8_t> raw;  // read, not coded yet
    std::vector<std::uint8_t> data;
  };

  void hand_in_pieces(const HUFF_FILE& source, const std::string& shown, HUFF_FILE& node, HUFF_DIR& parent) {
    Codec& model = codec_to_run(action_, source, node, run_);
    set_first_algo(node, model);
    SourceFile::Opened opened = SourceFile::open(source.file, source.size);
    if (opened.problem != SourceProblem::none) {
      auto unopened = std::make_shared<SourceFile::Opened>(std::move(opened));
      work_.submit([](unsigned) {},
                   [unopened, &node, &parent, shown] {
                     report_unopened(*unopened, shown);
                     leave_out(parent, node);
                   });
      return;
    }
    auto cut = std::make_shared<Cut>();
    cut->file = std::move(opened.file);
    cut->in = std::make_unique<STREAM_READ>(cut->file.fd(), 0, source.size, /*probe_past_end=*/true);
    cut->in->add_to(cut->sum);
    cut->begin = std::time(nullptr);
    bool first = true;
    for (std::uint64_t at = 0; at < source.size; first = false) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, source.size - at));
      auto piece = std::make_shared<Piece>();
      piece->raw.resize(want);
      const std::size_t got = cut->in->read(piece->raw.data(), want);
      piece->raw.resize(got);
      at += want;
      const bool last = at >= source.size || got < want;
      if (last) {
        cut->read = check_read(*cut->in, cut->file, source.size);
        cut->checksum = cut->sum.value();
        cut->in.reset();
        cut->file = SourceFile();  // closed: the rest is coding and writing
      }
      const std::size_t room = got + got / 8 + 64;
      auto job = [this, piece, &model, room](unsigned thread) {
        piece->data.reserve(room);
        STREAM_READ in(piece->raw);
        STREAM_WRITE out(piece->data);
        codecs_.of(thread, model).run_on(in, out, static_cast<std::uint32_t>(piece->raw.size()));
        out.flush();
        piece->raw = std::vector<std::uint8_t>();
      };
      auto finish = [this, cut, piece, first, last, &source, &node, &parent, shown] {
        --cut->pieces;
        if (first) {
          progress_line(source.name, action_);
          cut->before = run_.write_offset;
        }
        out_.seek(cut->before + cut->written);
        out_.write(piece->data);
        if (out_.failed()) fatal_frame(with_reason("Write error", run_.packfile_path, out_.errno_value()));
        cut->written += piece->data.size();
        written_to(cut->before + cut->written);
        if (!last) return;
        const std::uint64_t after = cut->before + cut->written;
        if (!read_whole(cut->read, after, shown)) {
          out_.seek(cut->before);
          return leave_out(parent, node);
        }
        write_err(timing_suffix(std::time(nullptr) - cut->begin));
        node.offset = static_cast<std::uint32_t>(cut->before);
        node.packed_size = static_cast<std::uint32_t>(after - cut->before + 1);
        node.checksum = cut->checksum;
        run_.write_offset = after;
      };
      ++cut->pieces;
      work_.submit(std::move(job), std::move(finish), got + room);  // a batch of its own: handed over at once
      while (cut->pieces > kPiecesAThread * (work_.workers() + 1) && work_.finish_next()) {
      }
      if (last) break;
    }
  }

  // Every kWritebackEvery bytes of data, the packfile's writeback is started, so that it goes
  // on while the files are coded: the commit's fsync waits for the last few only.
  void written_to(std::uint64_t end) {
    if (end < written_back_ + kWritebackEvery) return;
    out_.start_writeback();
    written_back_ = end;
  }
  static constexpr std::uint64_t kWritebackEvery = std::uint64_t{16} << 20;

  static void leave_out(HUFF_DIR& parent, const HUFF_ENTRY& node) {
    auto& children = parent.children;
    for (auto it = children.begin(); it != children.end(); ++it) {
      if (it->get() == &node) {
        children.erase(it);
        return;
      }
    }
  }

  // Runs codec over the file's size bytes into the packfile at write_offset, the content's
  // checksum made as the codec reads it. Returns where its data end, or none when the file is
  // left out (the packfile is then positioned back, so the next file's data overwrite what was
  // written).
  std::optional<std::uint64_t> pack(Codec& codec, const SourceFile& file, std::uint32_t size, const std::string& shown,
                                    std::uint64_t& checksum) {
    const std::uint64_t before = run_.write_offset;
    out_.seek(before);
    const std::time_t begin = std::time(nullptr);
    STREAM_READ in(file.fd(), 0, size, /*probe_past_end=*/true);
    Checksum sum;
    in.add_to(sum);
    codec.run_on(in, out_, size);
    checksum = sum.value();
    const std::uint64_t after = out_.current_offset();
    if (!read_whole(check_read(in, file, size), after, shown)) {
      out_.seek(before);
      return std::nullopt;
    }
    if (out_.failed()) fatal_frame(with_reason("Write error", run_.packfile_path, out_.errno_value()));
    written_to(after);
    write_err(timing_suffix(std::time(nullptr) - begin));
    return after;
  }

  // Whether the codec read the file whole, as it was checked, and its data fit the packfile's
  // 32-bit offsets; otherwise the frame that says why it is left out.
  static bool read_whole(const ReadCheck& read, std::uint64_t after, const std::string& shown) {
    if (read.err != 0) {
      error_frame(with_reason("Read error", shown, read.err));
      return false;
    }
    if (read.changed) {
      error_frame("File changed while being packed: " + shown_on_err(shown));
      return false;
    }
    if (after > 0xFFFFFFFFu) {
      error_frame("Packfile would pass 4 GiB: " + shown_on_err(shown) + " left out");
      return false;
    }
    return true;
  }

  ALGO& action_;
  RunState& run_;
  STREAM_WRITE& out_;
  OrderedWork work_;
  ThreadCodecs codecs_;
  std::uint64_t written_back_ = 0;  // where the last writeback was started
};

// ---- reading ----------------------------------------------------------------------------

// A directory of the output tree. With workers it is made by a job of its own, handed in before
// every job below it, which waits for it. The jobs are taken in the order they were handed in,
// and a directory's job goes to a worker alone and never to the calling thread (its work counts
// as large), so whatever waits for a directory waits for a job a worker is running or has run:
// never for one behind itself, nor for one the calling thread would reach only after an
// interrupt it acts on. Without workers the walk makes it, and it is ready from the start.
class OutputDir {
 public:
  // To be made by make().
  OutputDir() = default;
  // Made already: the top of the tree, or one the walk made.
  explicit OutputDir(const DIRECTORY* made) : made_(made), ready_(true) {}
  OutputDir(const OutputDir&) = delete;
  OutputDir& operator=(const OutputDir&) = delete;

  // Makes the directory name below parent, once parent is ready; none when parent was not made.
  void make(const OutputDir& parent, const std::string& name) noexcept {
    if (const DIRECTORY* above = parent.wait()) {
      owned_ = above->make_directory(name);
      if (owned_) {
        made_ = &*owned_;
      } else {
        err_ = errno;
      }
    }
    ready_.store(true, std::memory_order_release);
    ready_.notify_all();
  }
  // The directory once it is ready; none when it could not be made or its parent was not.
  const DIRECTORY* wait() const {
    ready_.wait(false, std::memory_order_acquire);
    return made_;
  }
  // Whether it is known not to have been made.
  bool unmade() const { return ready_.load(std::memory_order_acquire) && made_ == nullptr; }
  // Why it could not be made; 0 when its parent was not made (the frame was the parent's).
  int error() const { return err_; }

 private:
  std::optional<DIRECTORY> owned_;
  const DIRECTORY* made_ = nullptr;
  int err_ = 0;
  std::atomic<bool> ready_{false};
};

class ReadingWalk {
 public:
  // output is none for VIEW.
  ReadingWalk(ALGO& action, RunState& run, bool extracting)
      : action_(action),
        run_(run),
        work_(workers_for(action, run, extracting), std::min(kReadingJobs, open_file_limit() / 8), 0),
        codecs_(work_.workers() + 1) {}

  // Walks source and its copy side by side, then finishes what is still due. The walk's own
  // directories live as long as a job of a file below them may need them.
  void walk(const HUFF_DIR& source, HUFF_DIR& copy, const DIRECTORY* output) {
    std::shared_ptr<OutputDir> top;
    if (output != nullptr) top = std::make_shared<OutputDir>(output);
    if (!denied_in_order(source, copy, top)) directory_contents(source, copy, top);
    work_.drain();
  }

 private:
  // Every job holds its directory open, and a running one its file; with few descriptors to
  // spare, the files are extracted on the calling thread alone, so that which directory or file
  // cannot be made is the same as on one thread.
  static unsigned workers_for(const ALGO& action, const RunState& run, bool extracting) {
    if (!(extracting || action.only_checks()) || action.asks_user() || action.only_lists() || run.threads <= 1) {
      return 0;
    }
    if (open_file_limit() < kFewDescriptors) return 0;
    return run.threads - 1;
  }

  using Output = std::shared_ptr<const OutputDir>;

  // Once every job handed in is finished (drain), whether output is a directory that could not
  // be made: the walk passes over what lies below it, asking and printing nothing, as it does
  // when it makes the directories itself and never walks into one it could not make.
  static bool below_unmade(const Output& output) { return output != nullptr && output->unmade(); }

  // The lock check, after every earlier file is finished: its prompt follows their lines. -t
  // opens no lock: it reveals nothing of what it checks. True also, with nothing asked, for an
  // entry below a directory that could not be made.
  bool denied_in_order(const HUFF_ENTRY& source, HUFF_ENTRY& copy, const Output& output) {
    if (action_.only_checks()) return false;
    if (source.locked()) {
      work_.drain();
      if (below_unmade(output)) return true;
    }
    return denied(source, copy, run_);
  }

  // A frame of the walk's own, after the lines of every earlier file; none below a directory
  // that could not be made.
  void frame_in_order(std::string_view message, const Output& output) {
    work_.drain();
    if (below_unmade(output)) return;
    error_frame(message);
  }

  // The directory's question and its children, once access is granted and the directory made;
  // output is none for VIEW or below a directory that could not be made.
  void directory_contents(const HUFF_DIR& source, HUFF_DIR& copy, const Output& output) {
    const std::string& shown = shown_;
    directory_question_of(action_, source, copy, run_);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < source.children.size(); ++i) {
      const HUFF_ENTRY& child = *source.children[i];
      HUFF_ENTRY& child_copy = *copy.children[i];
      if (output != nullptr || action_.only_checks()) {
        if (!valid_name(child.name)) {
          frame_in_order("Invalid name in the packfile, not extracted: \"" + shown_on_err(child.name) + "\" in " +
                             (shown.empty() ? std::string("the root") : shown_on_err(shown)),
                         output);
          continue;
        }
        if (!seen.insert(child.name).second) {
          frame_in_order("Name met twice, not extracted again: " + shown_on_err(join(shown, child.name)), output);
          continue;
        }
      }
      if (const HUFF_DIR* dir = child.as_dir()) {
        const std::size_t mark = shown_.size();
        if (mark != 0) shown_.push_back('/');
        shown_.append(child.name);
        subdirectory(*dir, *child_copy.as_dir(), output);
        shown_.resize(mark);
      } else {
        file_step(*child.as_file(), *child_copy.as_file(), output);
      }
    }
  }

  void subdirectory(const HUFF_DIR& source, HUFF_DIR& copy, const Output& output) {
    // A locked directory is asked for before anything is made for it.
    if (denied_in_order(source, copy, output)) return;
    if (output == nullptr) {
      directory_contents(source, copy, nullptr);
      return;
    }
    if (work_.workers() > 0) {
      hand_in_directory(source, copy, output);
      return;
    }
    auto made = output->wait()->make_directory(source.name);
    if (!made) {
      const int err = errno;
      frame_in_order(with_reason("\nCan't make directory", shown_, err), output);
      return;
    }
    // Nothing outlives the walk of this directory: it is held here, not shared.
    const OutputDir dir(&*made);
    directory_contents(source, copy, Output(std::shared_ptr<void>(), &dir));
  }

  // A directory made by a worker (making the directories was a third of the calling thread's
  // time, which goes to handing in and finishing every file), its frame printed in order when
  // it cannot be made; the walk goes on into it at once, and what lies below waits for it.
  void hand_in_directory(const HUFF_DIR& source, HUFF_DIR& copy, const Output& output) {
    auto made = std::make_shared<OutputDir>();
    auto job = [made, output, &source](unsigned) { made->make(*output, source.name); };
    auto finish = [made, path = shown_] {
      if (made->error() != 0) error_frame(with_reason("\nCan't make directory", path, made->error()));
    };
    work_.submit(std::move(job), std::move(finish), 0, kDirectoryWork);
    directory_contents(source, copy, made);
  }
  // The work a directory's job announces: more than a batch holds, so that it goes to a worker
  // alone (see OutputDir).
  static constexpr std::size_t kDirectoryWork = OrderedWork::kBatchWork + 1;

  // One file: listed, checked, extracted below output, or (with no output) passed over.
  void file_step(const HUFF_FILE& source, HUFF_FILE& copy, const Output& output) {
    if (denied_in_order(source, copy, output)) return;
    if (action_.only_lists()) {
      view_line(copy);
      return;
    }
    if (action_.only_checks()) {
      check(source);
      return;
    }
    if (output != nullptr) extract(source, copy, output);
  }

  // -t: decoded and checked by a worker when there are workers, its line printed in order.
  void check(const HUFF_FILE& source) {
    Codec* model = run_.dico->decoder_for(source.algo_code());
    if (work_.workers() == 0 || model == nullptr) {
      work_.drain();
      report_entry(source, check_entry(source, model, *run_.packfile), path_of(source), run_);
      return;
    }
    auto verdict = std::make_shared<Verdict>();
    auto job = [this, verdict, model, &source](unsigned thread) {
      *verdict = check_entry(source, &codecs_.of(thread, *model), *run_.packfile);
    };
    auto finish = [this, verdict, &source, path = path_of(source)] { report_entry(source, *verdict, path, run_); };
    work_.submit(std::move(job), std::move(finish), 0, source.size);
  }

  // The file's path is made only for a message: a deep tree would pay its depth for every file.
  std::string path_of(const HUFF_FILE& source) const { return join(shown_, source.name); }

  // The algorithm for the file's stored code: the action when it stores that code, else the
  // registry's first decoder of it; none, after a frame, when no decoder has it.
  ALGO* decoder_of(const HUFF_FILE& source, const Output& output) {
    const AlgoCode code = source.algo_code();
    if (code == action_.algo_code()) return &action_;
    if (Codec* codec = run_.dico->decoder_for(code)) return codec;
    frame_in_order("Unknown algorithm (code " + std::to_string(flag_bits(code)) +
                       "), not extracted: " + shown_on_err(path_of(source)),
                   output);
    return nullptr;
  }

  void extract(const HUFF_FILE& source, HUFF_FILE& copy, const Output& output) {
    ALGO* algo = decoder_of(source, output);
    if (algo == nullptr) return;
    if (work_.workers() > 0) {
      hand_in(source, *algo, output);
      return;
    }
    const DIRECTORY& dir = *output->wait();  // made by the walk before it walked in
    const int fd = dir.create_file(source.name);
    if (fd < 0) {
      frame_unmade(errno, path_of(source));
      return;
    }
    progress_line(source.name, *algo);
    Codec& codec = codec_to_run(*algo, source, copy, run_);
    const std::time_t begin = std::time(nullptr);
    STREAM_READ in = run_.packfile->reader(source.offset, source.packed_size - 1);
    Decoded decoded;
    decode_into(fd, codec, in, source, decoded);
    decoded.seconds = std::time(nullptr) - begin;
    conclude(source, decoded, dir, path_of(source));
  }

  // The frame of a file that could not be made, with the walk's or the file's turn.
  static void frame_unmade(int err, const std::string& path) {
    error_frame(with_reason("\nExecute: Error", path, err));
  }

  // What decoding one file came to.
  struct Decoded {
    CodecResult result;
    std::uint64_t checksum = 0;  // of what was written, when the file has one to match
    int create_err = 0;          // the file could not be made
    int read_err = 0;            // the packfile could not be read
    int write_err = 0;           // the file could not be written or closed
    std::uint64_t taken = 0;     // packfile bytes the decoder read
    std::time_t seconds = 0;     // the file's own decoding time
  };

  // Runs codec from in into the new file fd and closes it, the checksum of what it writes made
  // as it writes.
  static void decode_into(int fd, Codec& codec, STREAM_READ& in, const HUFF_FILE& source, Decoded& decoded) {
    bool wrote = false;
    int write_error = 0;
    Checksum sum;
    {
      STREAM_WRITE out(fd, 0);
      if (source.checksum) out.add_to(sum);
      decoded.result = codec.run_on(in, out, source.size);
      wrote = out.flush();
      write_error = out.errno_value();
    }
    const bool closed = ::close(fd) == 0;
    if (!wrote || !closed) decoded.write_err = write_error != 0 ? write_error : errno;
    if (in.failed()) decoded.read_err = in.errno_value();
    decoded.taken = in.current_offset();
    if (source.checksum) decoded.checksum = sum.value();
  }

  // The file's outcome, on the calling thread in the walk's order. A write that failed (a full
  // disk, an I/O error) ends the run with the partial file removed; the old tree stays as it
  // was. A fault of the data removes the file and the walk goes on.
  void conclude(const HUFF_FILE& source, const Decoded& decoded, const DIRECTORY& output, const std::string& path) {
    if (decoded.write_err != 0) {
      output.remove_file(source.name);
      fatal_frame(with_reason("Write error", path, decoded.write_err));
    }
    run_.last_read_end = source.offset + decoded.taken;
    if (!decoded.result.ok() || decoded.read_err != 0) {
      output.remove_file(source.name);
      if (!decoded.result.ok()) {
        error_frame(std::string(decoded.result.fault) + ": " + shown_on_err(path));
      } else {
        error_frame(with_reason("Read error", run_.packfile_path, decoded.read_err));
      }
      return;
    }
    if (source.checksum && decoded.checksum != *source.checksum) {
      output.remove_file(source.name);
      error_frame("Checksum mismatch: " + shown_on_err(path));
      return;
    }
    write_err(timing_suffix(decoded.seconds));
  }

  // Hands the file to the workers: made in its directory and decoded there, concluded here in
  // order. Making files is much of the cost of extracting small ones, and it scales with cores.
  void hand_in(const HUFF_FILE& source, ALGO& algo, const Output& output) {
    Codec* model = algo.codec();
    assert(model != nullptr);  // the user mode runs on the calling thread alone
    auto decoded = std::make_shared<Decoded>();
    auto job = [this, decoded, output, model, &source](unsigned thread) {
      const DIRECTORY* dir = output->wait();
      if (dir == nullptr) return;  // below a directory that could not be made: nothing to say
      const int fd = dir->create_file(source.name);
      if (fd < 0) {
        decoded->create_err = errno;
        return;
      }
      const std::time_t begin = std::time(nullptr);
      STREAM_READ in = run_.packfile->reader(source.offset, source.packed_size - 1);
      decode_into(fd, codecs_.of(thread, *model), in, source, *decoded);
      decoded->seconds = std::time(nullptr) - begin;
    };
    auto finish = [this, decoded, output, &source, &algo, path = path_of(source)] {
      if (output->unmade()) return;  // its directory's frame said it
      if (decoded->create_err != 0) return frame_unmade(decoded->create_err, path);
      progress_line(source.name, algo);
      conclude(source, *decoded, *output->wait(), path);
    };
    work_.submit(std::move(job), std::move(finish), 0, source.size);
  }

  ALGO& action_;
  RunState& run_;
  OrderedWork work_;
  ThreadCodecs codecs_;
  // The path of the directory being walked, for messages: one buffer that grows and shrinks
  // with the walk, since a path per level would cost the square of the depth.
  std::string shown_;
};

}  // namespace

std::unique_ptr<HUFF_DIR> execute_output(const HUFF_DIR& root, ALGO& action, const DIRECTORY* output, RunState& run) {
  if (action.is_packing()) return PackingWalk(action, run).walk(root);
  std::unique_ptr<HUFF_DIR> copy(static_cast<HUFF_DIR*>(root.clone().release()));
  run.new_root = copy.get();
  ReadingWalk(action, run, output != nullptr).walk(root, *copy, output);
  return copy;
}

}  // namespace vorc
