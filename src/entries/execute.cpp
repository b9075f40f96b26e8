#include "entries/execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "codecs/timing.h"
#include "entries/actions.h"
#include "entries/locks.h"
#include "entries/user_mode.h"
#include "entries/view.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {

void set_first_algo(HUFF_ENTRY& node, const ALGO& algo) {
  node.flags = static_cast<std::uint8_t>(node.flags | (algo.algo_code() & kCodeMask));
}

namespace {

std::string join(const std::string& path, const std::string& name) { return path.empty() ? name : path + "/" + name; }

void progress_line(const std::string& name, const ALGO& algo) {
  write_err(shown_on_err(name) + ": Execute " + std::string(algo.title()) + "... ");
}

std::string with_reason(std::string_view what, const std::string& path, int err) {
  return std::string(what) + ": " + shown_on_err(path) + " (" + std::strerror(err) + ")";
}

bool denied(const HUFF_ENTRY& source, HUFF_ENTRY& new_node, RUN_STATE& run) {
  if (!source.locked() || lock_check(source, new_node, run) == Access::granted) return false;
  write_err("access denied: " + shown_on_err(source.name));
  mark_run_failed();
  return true;
}

// A name read from a packfile names one entry of its directory, never a path.
bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// ---- packing ----------------------------------------------------------------------------

class PACKING_WALK {
 public:
  PACKING_WALK(ALGO& action, RUN_STATE& run) : action_(action), run_(run), out_(*run.packing_out) {}

  std::unique_ptr<HUFF_DIR> directory_step(const HUFF_DIR& source, const std::string& shown) {
    auto node = std::make_unique<HUFF_DIR>(source.name);
    node->flags = source.flags;
    node->password_hash = source.password_hash;
    if (denied(source, *node, run_)) return node;
    if (user() != nullptr && run_.is_active) directory_question(source, *node, run_);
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
  const USER* user() const { return dynamic_cast<const USER*>(&action_); }

  // Packs one file; none when it is left out.
  std::unique_ptr<HUFF_FILE> file_step(const HUFF_FILE& source, const std::string& shown) {
    auto node = std::make_unique<HUFF_FILE>(source);
    node->file.clear();
    if (denied(source, *node, run_)) return node;

    const int fd = ::open(source.file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      error_frame(with_reason("can't read file", shown, errno));
      return nullptr;
    }
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      error_frame("Not a regular file (a FIFO, socket or device): " + shown_on_err(shown));
      return nullptr;
    }
    if (static_cast<std::uint64_t>(st.st_size) != source.size) {
      error_frame("File changed while being packed: " + shown_on_err(shown));
      return nullptr;
    }

    progress_line(source.name, action_);
    CODEC* codec = dynamic_cast<CODEC*>(&action_);
    if (const USER* u = user()) codec = &file_menu(source, *node, *u, run_);
    const std::uint64_t before = run_.write_offset;
    out_.seek(before);
    set_first_algo(*node, *codec);
    const std::time_t begin = std::time(nullptr);
    STREAM_READ in(fd, 0, source.size, /*probe_past_end=*/true);
    codec->run_on(in, out_, source.size);
    const std::uint64_t after = out_.current_offset();

    if (in.failed()) {
      error_frame(with_reason("Read error", shown, in.errno_value()));
      return discard(before);
    }
    if (in.ended_early() || in.extends_past_end() || (source.size == 0 && grew(fd))) {
      error_frame("File changed while being packed: " + shown_on_err(shown));
      return discard(before);
    }
    if (after > 0xFFFFFFFFu) {
      error_frame("Packfile would pass 4 GiB: " + shown_on_err(shown) + " left out");
      return discard(before);
    }
    if (out_.failed()) fatal_frame(with_reason("Write error", run_.packfile_path, out_.errno_value()));
    write_err(timing_suffix(std::time(nullptr) - begin));
    node->offset = static_cast<std::uint32_t>(before);
    node->packed_size = static_cast<std::uint32_t>(after - before + 1);
    run_.write_offset = after;
    return node;
  }

  // An empty file is never read by a codec: a byte at its start means it grew.
  static bool grew(int fd) {
    std::uint8_t extra;
    return ::pread(fd, &extra, 1, 0) > 0;
  }

  std::unique_ptr<HUFF_FILE> discard(std::uint64_t before) {
    out_.seek(before);
    return nullptr;
  }

  ALGO& action_;
  RUN_STATE& run_;
  STREAM_WRITE& out_;
};

// ---- reading ----------------------------------------------------------------------------

class READING_WALK {
 public:
  READING_WALK(ALGO& action, RUN_STATE& run) : action_(action), run_(run) {}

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
    if (user() != nullptr && run_.is_active) directory_question(source, copy, run_);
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

  const USER* user() const { return dynamic_cast<const USER*>(&action_); }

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

  // The file's path is made only for a message: a deep tree would pay its depth for every file.
  void file_step(const HUFF_FILE& source, HUFF_FILE& copy, const DIRECTORY* output) {
    const auto path = [&] { return join(shown_, source.name); };
    if (denied(source, copy, run_)) return;
    if (dynamic_cast<const VIEW*>(&action_) != nullptr) {
      view_line(copy);
      return;
    }
    if (output == nullptr) return;

    // The decoder: the action when it stores this code, else the registry's first decoder for it.
    const int code = source.algo_code();
    ALGO* algo = nullptr;
    if (code == action_.algo_code()) {
      algo = &action_;
    } else {
      algo = run_.dico->decoder_for(code);
    }
    if (algo == nullptr) {
      error_frame("Unknown algorithm (code " + std::to_string(code) + "), not extracted: " + shown_on_err(path()));
      return;
    }

    const int fd = output->create_file(source.name);
    if (fd < 0) {
      error_frame(with_reason("\nExecute: Error", path(), errno));
      return;
    }
    progress_line(source.name, *algo);
    CODEC* codec = dynamic_cast<CODEC*>(algo);
    if (const USER* u = dynamic_cast<const USER*>(algo)) codec = &file_menu(source, copy, *u, run_);
    const std::time_t begin = std::time(nullptr);
    STREAM_READ in = run_.packfile->reader(source.offset, source.packed_size - 1);
    CodecResult result;
    bool wrote = false;
    int write_error = 0;
    {
      STREAM_WRITE out(fd, 0);
      result = codec->run_on(in, out, source.size);
      wrote = out.flush();
      write_error = out.errno_value();
    }
    run_.last_read_end = source.offset + in.current_offset();
    const bool closed = ::close(fd) == 0;
    if (!wrote || !closed) {
      // A full disk or an I/O error ends the run; the old tree stays as it was.
      const int err = write_error != 0 ? write_error : errno;
      output->remove_file(source.name);
      fatal_frame(with_reason("Write error", path(), err));
    }
    if (!result.ok() || in.failed()) {
      output->remove_file(source.name);
      if (!result.ok()) {
        error_frame(std::string(result.fault) + ": " + shown_on_err(path()));
      } else {
        error_frame(with_reason("Read error", run_.packfile_path, in.errno_value()));
      }
      return;
    }
    write_err(timing_suffix(std::time(nullptr) - begin));
  }

  ALGO& action_;
  RUN_STATE& run_;
  // The path of the directory being walked, for messages: one buffer that grows and shrinks
  // with the walk, since a path per level would cost the square of the depth.
  std::string shown_;
};

}  // namespace

std::unique_ptr<HUFF_DIR> execute_output(const HUFF_DIR& root, ALGO& action, const DIRECTORY* output, RUN_STATE& run) {
  if (action.is_packing()) return PACKING_WALK(action, run).directory_step(root, "");
  std::unique_ptr<HUFF_DIR> copy(static_cast<HUFF_DIR*>(root.clone().release()));
  run.new_root = copy.get();
  READING_WALK(action, run).directory_step(root, *copy, output, "");
  return copy;
}

}  // namespace vorc
