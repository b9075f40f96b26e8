// The two walks. Each file step settles first what is done to the file (the access check, the
// codec to run: codec_to_run, which asks the user in the user mode) and then does it (pack, or
// extract and decode_into), so the doing can later move elsewhere without the asking. What
// differs between actions is asked of the action (ALGO's virtual functions), never its kind.
#include "entries/execute.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "codecs/timing.h"
#include "entries/locks.h"
#include "entries/user_mode.h"
#include "entries/view.h"
#include "fs/transactions.h"
#include "support/channels.h"
#include "support/report.h"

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

// ---- packing ----------------------------------------------------------------------------

class PackingWalk {
 public:
  PackingWalk(ALGO& action, RunState& run) : action_(action), run_(run), out_(*run.packing_out) {}

  std::unique_ptr<HUFF_DIR> directory_step(const HUFF_DIR& source, const std::string& shown) {
    auto node = std::make_unique<HUFF_DIR>(source.name);
    node->flags = source.flags;
    node->password_hash = source.password_hash;
    if (denied(source, *node, run_)) return node;
    directory_question_of(action_, source, *node, run_);
    for (const auto& child : source.children) {
      if (const HUFF_DIR* dir = child->as_dir()) {
        node->add_entry(directory_step(*dir, join(shown, dir->name)));
      } else if (auto file = file_step(*child->as_file(), join(shown, child->name))) {
        node->add_entry(std::move(file));
      }
    }
    return node;
  }

 private:
  // Packs one file; none when it is left out.
  std::unique_ptr<HUFF_FILE> file_step(const HUFF_FILE& source, const std::string& shown) {
    auto node = std::make_unique<HUFF_FILE>(source);
    node->file.clear();
    if (denied(source, *node, run_)) return node;
    SourceFile::Opened opened = SourceFile::open(source.file, source.size);
    if (opened.problem != SourceProblem::none) {
      report_unopened(opened, shown);
      return nullptr;
    }
    progress_line(source.name, action_);
    Codec& codec = codec_to_run(action_, source, *node, run_);
    set_first_algo(*node, codec);
    const std::uint64_t before = run_.write_offset;
    const std::optional<std::uint64_t> after = pack(codec, opened.file, source.size, shown);
    if (!after) return nullptr;
    node->offset = static_cast<std::uint32_t>(before);
    node->packed_size = static_cast<std::uint32_t>(*after - before + 1);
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

  // Runs codec over the file's size bytes into the packfile at write_offset. Returns where its
  // data end, or none when the file is left out (the packfile is then positioned back, so the
  // next file's data overwrite what was written).
  std::optional<std::uint64_t> pack(Codec& codec, const SourceFile& file, std::uint32_t size,
                                    const std::string& shown) {
    const std::uint64_t before = run_.write_offset;
    out_.seek(before);
    const std::time_t begin = std::time(nullptr);
    STREAM_READ in(file.fd(), 0, size, /*probe_past_end=*/true);
    codec.run_on(in, out_, size);
    const std::uint64_t after = out_.current_offset();
    if (!read_whole(in, file, size, after, shown)) {
      out_.seek(before);
      return std::nullopt;
    }
    if (out_.failed()) fatal_frame(with_reason("Write error", run_.packfile_path, out_.errno_value()));
    write_err(timing_suffix(std::time(nullptr) - begin));
    return after;
  }

  // Whether the codec read the file whole, as it was checked, and its data fit the packfile's
  // 32-bit offsets; otherwise the frame that says why it is left out.
  static bool read_whole(const STREAM_READ& in, const SourceFile& file, std::uint32_t size, std::uint64_t after,
                         const std::string& shown) {
    if (in.failed()) {
      error_frame(with_reason("Read error", shown, in.errno_value()));
      return false;
    }
    // An empty file is never read by a codec: a byte at its start means it grew.
    if (in.ended_early() || in.extends_past_end() || (size == 0 && file.has_byte_at(0))) {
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
};

// ---- reading ----------------------------------------------------------------------------

class ReadingWalk {
 public:
  ReadingWalk(ALGO& action, RunState& run) : action_(action), run_(run) {}

  // Walks source and its copy side by side; output is none for VIEW or below a directory that
  // could not be made.
  void directory_step(const HUFF_DIR& source, HUFF_DIR& copy, const DIRECTORY* output, const std::string& shown) {
    if (denied(source, copy, run_)) return;
    shown_ = shown;
    directory_contents(source, copy, output);
  }

 private:
  // The directory's question and its children, once access is granted and the directory made.
  void directory_contents(const HUFF_DIR& source, HUFF_DIR& copy, const DIRECTORY* output) {
    const std::string& shown = shown_;
    directory_question_of(action_, source, copy, run_);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < source.children.size(); ++i) {
      const HUFF_ENTRY& child = *source.children[i];
      HUFF_ENTRY& child_copy = *copy.children[i];
      if (output != nullptr) {
        if (!valid_name(child.name)) {
          error_frame("Invalid name in the packfile, not extracted: \"" + shown_on_err(child.name) + "\" in " +
                      (shown.empty() ? std::string("the root") : shown_on_err(shown)));
          continue;
        }
        if (!seen.insert(child.name).second) {
          error_frame("Name met twice, not extracted again: " + shown_on_err(join(shown, child.name)));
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

  void subdirectory(const HUFF_DIR& source, HUFF_DIR& copy, const DIRECTORY* output) {
    // A locked directory is asked for before anything is made for it.
    if (denied(source, copy, run_)) return;
    if (output == nullptr) {
      directory_contents(source, copy, nullptr);
      return;
    }
    auto made = output->make_directory(source.name);
    if (!made) {
      error_frame(with_reason("\nCan't make directory", shown_, errno));
      return;
    }
    directory_contents(source, copy, &*made);
  }

  // One file: listed, extracted below output, or (with no output) passed over.
  void file_step(const HUFF_FILE& source, HUFF_FILE& copy, const DIRECTORY* output) {
    if (denied(source, copy, run_)) return;
    if (action_.only_lists()) {
      view_line(copy);
      return;
    }
    if (output != nullptr) extract(source, copy, *output);
  }

  // The file's path is made only for a message: a deep tree would pay its depth for every file.
  std::string path_of(const HUFF_FILE& source) const { return join(shown_, source.name); }

  // The algorithm for the file's stored code: the action when it stores that code, else the
  // registry's first decoder of it; none, after a frame, when no decoder has it.
  ALGO* decoder_of(const HUFF_FILE& source) {
    const AlgoCode code = source.algo_code();
    if (code == action_.algo_code()) return &action_;
    if (Codec* codec = run_.dico->decoder_for(code)) return codec;
    error_frame("Unknown algorithm (code " + std::to_string(flag_bits(code)) +
                "), not extracted: " + shown_on_err(path_of(source)));
    return nullptr;
  }

  void extract(const HUFF_FILE& source, HUFF_FILE& copy, const DIRECTORY& output) {
    ALGO* algo = decoder_of(source);
    if (algo == nullptr) return;
    const int fd = output.create_file(source.name);
    if (fd < 0) {
      error_frame(with_reason("\nExecute: Error", path_of(source), errno));
      return;
    }
    progress_line(source.name, *algo);
    Codec& codec = codec_to_run(*algo, source, copy, run_);
    const std::time_t begin = std::time(nullptr);
    STREAM_READ in = run_.packfile->reader(source.offset, source.packed_size - 1);
    const CodecResult result = decode_into(fd, codec, in, source, output);
    run_.last_read_end = source.offset + in.current_offset();
    if (!result.ok() || in.failed()) {
      output.remove_file(source.name);
      if (!result.ok()) {
        error_frame(std::string(result.fault) + ": " + shown_on_err(path_of(source)));
      } else {
        error_frame(with_reason("Read error", run_.packfile_path, in.errno_value()));
      }
      return;
    }
    write_err(timing_suffix(std::time(nullptr) - begin));
  }

  // Runs codec from in into the new file fd and closes it. A write that fails (a full disk, an
  // I/O error) ends the run with the partial file removed; the old tree stays as it was.
  CodecResult decode_into(int fd, Codec& codec, STREAM_READ& in, const HUFF_FILE& source, const DIRECTORY& output) {
    CodecResult result;
    bool wrote = false;
    int write_error = 0;
    {
      STREAM_WRITE out(fd, 0);
      result = codec.run_on(in, out, source.size);
      wrote = out.flush();
      write_error = out.errno_value();
    }
    const bool closed = ::close(fd) == 0;
    if (!wrote || !closed) {
      const int err = write_error != 0 ? write_error : errno;
      output.remove_file(source.name);
      fatal_frame(with_reason("Write error", path_of(source), err));
    }
    return result;
  }

  ALGO& action_;
  RunState& run_;
  // The path of the directory being walked, for messages: one buffer that grows and shrinks
  // with the walk, since a path per level would cost the square of the depth.
  std::string shown_;
};

}  // namespace

std::unique_ptr<HUFF_DIR> execute_output(const HUFF_DIR& root, ALGO& action, const DIRECTORY* output, RunState& run) {
  if (action.is_packing()) return PackingWalk(action, run).directory_step(root, "");
  std::unique_ptr<HUFF_DIR> copy(static_cast<HUFF_DIR*>(root.clone().release()));
  run.new_root = copy.get();
  ReadingWalk(action, run).directory_step(root, *copy, output, "");
  return copy;
}

}  // namespace vorc
