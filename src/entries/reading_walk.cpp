// The reading walk. Every file takes one path (entries/walk.h): file_step settles it on the
// calling thread (access, the name, the decoder), a job makes the file in its directory and
// decodes it (the user mode's menu is asked there, on the calling thread, once the file is
// made), and conclude, on the calling thread in the walk's order, reports it. A directory is
// made by a job of its own (OutputDir), and the walk goes into it at once; what is done to the
// disk is the disk writer's (entries/disk_writer.h). What a file carries
// from its job to its finish is an ExtractedFile.
#include "entries/reading_walk.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "codecs/timing.h"
#include "entries/disk_writer.h"
#include "entries/extended_coding.h"
#include "entries/sealing.h"
#include "entries/selection.h"
#include "entries/verify.h"
#include "entries/view.h"
#include "entries/walk.h"
#include "fs/metadata.h"
#include "packfile/shared_data.h"
#include "streams/checksum.h"
#include "support/channels.h"
#include "support/ordered_work.h"
#include "support/report.h"
#include "support/threads.h"

namespace vorc {
namespace {

// Jobs handed in ahead of the one being finished. Every job of a reading run holds its
// directory open.
constexpr std::size_t kReadingJobs = 1024;
// What the jobs in flight may take beyond what each thread's decoder keeps (its dictionaries,
// codecs/algo.h: Codec::working_memory); packing has the same bound.
constexpr std::size_t kBytesInFlight = std::size_t{64} << 20;

// One file being extracted, from the calling thread that settles it, through its job, to its
// finish.
struct ExtractedFile {
  ExtractedFile(const HUFF_FILE& s, HUFF_FILE& c, ALGO& a, std::shared_ptr<const OutputDir> o, const std::string& n)
      : source(s), copy(c), algo(a), output(std::move(o)), name(n) {}

  // Its path, for messages: made only for one.
  std::string path() const { return join(output->shown(), name); }

  // Settled on the calling thread.
  const HUFF_FILE& source;
  HUFF_FILE& copy;  // the user mode's menu may lock it
  ALGO& algo;       // the decoder of its stored code, or the user mode
  std::shared_ptr<const OutputDir> output;
  const std::string& name;                 // made under (the full name of a long name)
  const Attributes* attributes = nullptr;  // to give it, when recorded
  FileSettings settings;                   // what its data were coded with (its C record's)
  bool holes = false;                      // had holes when packed: its zero blocks are left holes

  // Found by the job.
  bool started = false;  // its progress line printed
  CodecResult result;
  std::uint64_t checksum = 0;           // of what was written, when the file has one to match
  int create_err = 0;                   // the file could not be made
  int read_err = 0;                     // the packfile could not be read
  int write_err = 0;                    // the file could not be written or closed
  int attributes_err = 0;               // its mode or time could not be set
  std::optional<std::int64_t> clamped;  // the time the file system kept instead of the recorded one
  std::uint64_t taken = 0;              // packfile bytes the decoder read
  std::time_t seconds = 0;              // the file's own decoding time
  std::shared_ptr<SealedRead> sealed;   // sealed data, opened under the locks above

  // Another name of a file extracted before it (a hard link): made a link to it once that one
  // is made, else decoded as a file of its own.
  std::shared_ptr<const ExtractedFile> link_to;
  bool made = false;  // extracted whole (set by its finish)
};

// Standard output, written to as the bytes come. A write that fails (a pipe closed early, a
// full disk) ends the run at once: nothing more can reach the reader.
class StandardOutput : public WriteSink {
 public:
  void consume(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fatal_frame(with_reason("Write error", "standard output", w < 0 ? errno : EIO));
      done += static_cast<std::size_t>(w);
    }
  }
};

// The files of dir and below that other names of one file (hard links) name as their first.
void targets_below(const HUFF_DIR& dir, std::unordered_set<const HUFF_FILE*>& targets) {
  for (const auto& child : dir.children) {
    if (const HUFF_DIR* below = child->as_dir()) {
      targets_below(*below, targets);
    } else if (const HUFF_FILE* first = child->records->hard_link_of) {
      targets.insert(first);
    }
  }
}
std::unordered_set<const HUFF_FILE*> targets_of(const HUFF_DIR* root) {
  std::unordered_set<const HUFF_FILE*> targets;
  if (root != nullptr) targets_below(*root, targets);
  return targets;
}

class ReadingWalk {
 public:
  // output is none for VIEW.
  ReadingWalk(ALGO& action, RunState& run, bool extracting)
      : action_(action),
        run_(run),
        writer_(run.reading.attribute_policy),
        codecs_(workers_for(action, run, extracting)),
        copies_(action.only_checks() ? copies_of(*run.reading.source_root) : Copies{}),
        work_(workers_for(action, run, extracting), std::min(kReadingJobs, open_file_limit() / 8), kBytesInFlight) {}

  // Walks source and its copy side by side, then finishes what is still due. The walk's own
  // directories live as long as a job of a file below them may need them.
  void walk(const HUFF_DIR& source, HUFF_DIR& copy, const DIRECTORY* output) {
    std::shared_ptr<OutputDir> top;
    if (output != nullptr) top = std::make_shared<OutputDir>(output);
    if (top != nullptr) restore_later(source, top);
    if (refused_root(source, top)) {
      // nothing below it is read
    } else if (!denied_in_order(source, copy, top)) {
      scope_.enter(source, true, run_);
      directory_contents(source, copy, top);
      scope_.leave();
    }
    work_.drain();
    writer_.make_links();
    // A tree to be merged leaves its directories as made: the merge gives them their attributes
    // once everything is moved in.
    if (!run_.reading.directories_after_merge) writer_.finish_directories();
  }

 private:
  // The user mode asks on the calling thread, and the view runs there; a run that neither
  // extracts nor checks has nothing to hand in.
  static unsigned workers_for(const ALGO& action, const RunState& run, bool extracting) {
    if (run.reading.to_standard_output) return 0;  // one file after the other, as the walk meets them
    if (!(extracting || action.only_checks()) || action.asks_user() || action.only_lists()) return 0;
    return run.workers;
  }

  // Once every job handed in is finished (drain), whether output is a directory that could not
  // be made: the walk passes over what lies below it, asking and printing nothing.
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

  // The root kept in a way this version does not know, as a directory below it would be: its
  // tree is not extracted.
  bool refused_root(const HUFF_DIR& root, const Output& output) {
    if (output == nullptr && !action_.only_checks()) return false;
    const EntryExtension* e = records_of(root);
    if (e == nullptr || !e->unknown_critical()) return false;
    frame_in_order("Kept in a way this version does not know, not extracted: the root", output);
    return true;
  }

  // A frame of the walk's own, after the lines of every earlier file; none below a directory
  // that could not be made.
  void frame_in_order(std::string_view message, const Output& output) {
    work_.drain();
    if (below_unmade(output)) return;
    error_frame(message);
  }

  // The directory's question and its children, once access is granted and the directory made;
  // output is none for VIEW.
  void directory_contents(const HUFF_DIR& source, HUFF_DIR& copy, const Output& output) {
    const std::string& shown = shown_;
    directory_question_of(action_, source, copy, run_);
    NameClaims claims;
    for (std::size_t i = 0; i < source.children.size(); ++i) {
      const HUFF_ENTRY& child = *source.children[i];
      HUFF_ENTRY& child_copy = *copy.children[i];
      if (run_.reading.selection != nullptr && !run_.reading.selection->takes(child)) continue;
      const std::string& name = full_name(child);
      if (output != nullptr || action_.only_checks()) {
        const NameClaims::Claim claim = claims.claim(child, name);
        if (claim == NameClaims::Claim::invalid) {
          frame_in_order("Invalid name in the packfile, not extracted: \"" + shown_on_err(name) + "\" in " +
                             (shown.empty() ? std::string("the root") : shown_on_err(shown)),
                         output);
          continue;
        }
        if (claim == NameClaims::Claim::taken) {
          frame_in_order("Name met twice, not extracted again: " + shown_on_err(join(shown, name)), output);
          continue;
        }
        if (const EntryExtension* e = records_of(child); e != nullptr && e->unknown_critical()) {
          frame_in_order("Kept in a way this version does not know, not extracted: " + shown_on_err(join(shown, name)),
                         output);
          continue;
        }
      }
      if (const HUFF_DIR* dir = child.as_dir()) {
        const std::size_t mark = shown_.size();
        if (mark != 0) shown_.push_back('/');
        shown_.append(name);
        subdirectory(*dir, *child_copy.as_dir(), output);
        shown_.resize(mark);
      } else {
        file_step(*child.as_file(), *child_copy.as_file(), output);
      }
    }
  }

  // A directory is made by a job of its own (making the directories was a third of the calling
  // thread's time, which goes to handing in and finishing every file), its frame printed by its
  // finish when it cannot be made; the walk goes on into it at once, and what lies below waits
  // for it. Below a directory known not to be made (always so, at once, with no workers) the
  // walk does not go.
  void subdirectory(const HUFF_DIR& source, HUFF_DIR& copy, const Output& output) {
    // A locked directory is asked for before anything is made for it.
    if (denied_in_order(source, copy, output)) return;
    scope_.enter(source, false, run_);
    directory_below(source, copy, output);
    scope_.leave();
  }
  void directory_below(const HUFF_DIR& source, HUFF_DIR& copy, const Output& output) {
    if (output == nullptr) {
      directory_contents(source, copy, nullptr);
      return;
    }
    auto made = std::make_shared<OutputDir>(shown_);
    auto job = [made, output, &name = full_name(source)](unsigned) { made->make(*output, name); };
    auto finish = [made] {
      if (made->error() != 0) error_frame(with_reason("\nCan't make directory", made->shown(), made->error()));
    };
    work_.submit(std::move(job), std::move(finish), 0, kDirectoryWork);
    if (made->unmade()) return;
    const std::optional<std::size_t> restored = restore_later(source, made);
    const std::size_t held_above = held_to_end_;
    held_to_end_ = 0;
    directory_contents(source, copy, made);
    // Everything in it is handed in: once all that is finished, in the walk's order, it is given
    // its attributes and let go, unless a symbolic link is still to be made in it (at the end) or
    // it holds a file a later name links to (its mode must not stand in the way of the link).
    if (restored && held_to_end_ == 0) {
      work_.submit([](unsigned) {}, [this, which = *restored] { finished_directories_.push_back(which); }, 0, 0);
      hand_in_finished_directories();
    }
    held_to_end_ = held_above;
  }

  // The directories whose contents are all finished are given their attributes by a job of
  // their own, off the calling thread; those still waiting at the end of the walk by the disk
  // writer's finish.
  void hand_in_finished_directories() {
    while (!finished_directories_.empty()) {
      std::vector<DiskWriter::DirectoryFinish> finishes;
      finishes.reserve(finished_directories_.size());
      for (const std::size_t which : finished_directories_) finishes.push_back(writer_.take_directory(which));
      finished_directories_.clear();
      work_.submit(
          [finishes = std::move(finishes)](unsigned) {
            for (const auto& finish : finishes) finish.run();
          },
          nullptr, 0, 0);
    }
  }
  // The work a directory's job announces: more than a batch holds, so that it goes to a worker
  // alone (see OutputDir).
  static constexpr std::size_t kDirectoryWork = OrderedWork::kBatchWork + 1;

  // One file: listed, checked, extracted below output, or (with no output) passed over.
  void file_step(const HUFF_FILE& source, HUFF_FILE& copy, const Output& output) {
    if (denied_in_order(source, copy, output)) return;
    const EntryExtension* kept = records_of(source);
    if (action_.only_lists()) {
      view_line(copy, full_name(source));
      write_out(coding_note(source));
      count_done(run_, 0, 0);
      return;
    }
    if (kept != nullptr && kept->link_target) {
      if (output != nullptr || action_.only_checks()) link_step(source, *kept, output);
      return;
    }
    if (kept != nullptr && kept->special) {
      if (output != nullptr) special_step(source, *kept, output);
      return;  // -t: no data to check
    }
    if (action_.only_checks()) {
      check(source);
      return;
    }
    if (run_.reading.to_standard_output) {
      to_standard_output(source, copy);
      return;
    }
    if (output == nullptr) return;
    SealedOpening sealed = sealed_opening(source, output);
    if (!sealed.problem.empty()) return;
    ALGO* algo = sealed.decoder != nullptr ? sealed.decoder : decoder_of(source, output);
    if (algo == nullptr) return;
    auto file = std::make_shared<ExtractedFile>(source, copy, *algo, output, full_name(source));
    if (kept != nullptr && kept->metadata) file->attributes = &*kept->metadata;
    file->settings = file_settings(source.records->coding);
    file->holes = kept != nullptr && kept->holes;
    file->sealed = std::move(sealed.read);
    if (kept != nullptr && kept->hard_link_of != nullptr) {
      if (const auto first = link_targets_.find(kept->hard_link_of); first != link_targets_.end()) {
        file->link_to = first->second;
      }
    }
    if (is_link_target(source)) {
      link_targets_[&source] = file;
      ++held_to_end_;
    }
    // No data wait in memory; a decoder's dictionaries (LZW's) are counted as in flight.
    work_.submit([this, file](unsigned thread) { extract(*file, thread); }, [this, file] { conclude(*file); },
                 working_memory(algo->codec(), source), source.size);
    hand_in_finished_directories();
  }

  // -o -: the file decoded onto standard output on the calling thread. Its bytes are out before
  // its checksum can be matched: a fault is said in a frame, and the run's status says it too.
  void to_standard_output(const HUFF_FILE& source, HUFF_FILE& copy) {
    SealedOpening sealed = sealed_opening(source, nullptr);
    if (!sealed.problem.empty()) return;
    ALGO* algo = sealed.decoder != nullptr ? sealed.decoder : decoder_of(source, nullptr);
    if (algo == nullptr) return;
    const std::string path = path_of(source);
    if (!run_.quiet) progress_line(full_name(source), *algo);
    Codec& codec = codec_to_run(*algo, source, copy, run_);
    const std::time_t begin = std::time(nullptr);
    CodecResult result;
    std::uint64_t taken = 0;
    int read_err = 0;
    Checksum sum;
    {
      StandardOutput standard_output;
      STREAM_WRITE out(standard_output);
      if (source.checksum && !sealed.read) out.add_to(sum);
      if (sealed.read) {
        result = decode_sealed(source, *sealed.read, codec, out, *run_.reading.packfile, taken, read_err);
      } else {
        STREAM_READ in = run_.reading.packfile->reader(data_offset(source), data_length(source));
        result = codec.run_on(in, out, source.size);
        if (in.failed()) read_err = in.errno_value();
        taken = in.current_offset();
      }
      out.flush();
    }
    run_.reading.last_read_end = data_offset(source) + taken;
    if (sealed.read && !sealed.read->fault.ok() && read_err == 0) {
      error_frame(sealed.read->fault.message() + ": " + shown_on_err(path));
    } else if (!result.ok()) {
      error_frame(std::string(result.fault) + ": " + shown_on_err(path));
    } else if (read_err != 0) {
      error_frame(with_reason("Read error", run_.packfile_path, read_err));
    } else if (source.checksum && (sealed.read ? sealed.read->stored_sum : sum.value()) != *source.checksum) {
      error_frame("Checksum mismatch: " + shown_on_err(path));
    } else {
      if (!run_.quiet) write_err(timing_suffix(std::time(nullptr) - begin));
      count_done(run_, taken, source.size);
    }
  }

  // Sealed data opened under the locks above (a frame, and problem set, when they cannot be);
  // a file below a sealed lock whose data are not sealed is refused.
  SealedOpening sealed_opening(const HUFF_FILE& source, const Output& output) {
    SealedOpening opening;
    const bool sealed = holds_sealed_data(source);
    if (!sealed && scope_.chain_of(source, run_)) {
      opening.problem = "Not sealed below a sealed lock";
    } else if (sealed) {
      opening = open_sealed(source, scope_.path_of(source.name), scope_.chain_of(source, run_), run_);
    }
    if (!opening.problem.empty()) {
      frame_in_order(opening.problem + ", not extracted: " + shown_on_err(path_of(source)), output);
    }
    return opening;
  }

  // -t: the file decoded and checked by a job, its line printed by its finish.
  void check(const HUFF_FILE& source) {
    if (holds_sealed_data(source)) {
      auto verdict = std::make_shared<Verdict>();
      auto job = [this, verdict, &source](unsigned) {
        verdict->sealed = true;
        verdict->problem = check_sealed(source, *run_.reading.packfile, verdict->checked);
      };
      auto finish = [this, verdict, &source, path = path_of(source)] { report_entry(source, *verdict, path, run_); };
      work_.submit(std::move(job), std::move(finish), 0, source.size);
      return;
    }
    Codec* model = extension_decoder(source, run_);
    if (model == nullptr) model = run_.dico->decoder_for(source.algo_code());
    // Data an earlier file names too are decoded once, and each copy checked against its own
    // checksum (packfile/shared_data.h).
    if (const auto copy = copies_.find(&source); copy != copies_.end()) {
      if (const auto first = checked_.find(copy->second); first != checked_.end()) {
        auto finish = [this, first = first->second, &source, path = path_of(source)] {
          report_entry(source, verdict_of_copy(*first, source), path, run_);
        };
        work_.submit([](unsigned) {}, std::move(finish), 0, 0);
        return;
      }
    }
    auto verdict = std::make_shared<Verdict>();
    if (!copies_.empty()) checked_[&source] = verdict;
    auto job = [this, verdict, model, settings = file_settings(source.records->coding), &source](unsigned thread) {
      *verdict = check_entry(source, model != nullptr ? &codecs_.of(thread, *model) : nullptr, settings,
                             *run_.reading.packfile);
    };
    auto finish = [this, verdict, &source, path = path_of(source)] {
      report_entry(source, *verdict, path, run_);
      count_done(run_, verdict->taken, 0);
    };
    work_.submit(std::move(job), std::move(finish), working_memory(model, source), source.size);
  }

  // What decoding the file takes beyond what the thread's decoder keeps.
  static std::size_t working_memory(const Codec* codec, const HUFF_FILE& source) {
    return codec != nullptr ? codec->working_memory(source.size) : 0;
  }

  // The file's path is made only for a message: a deep tree would pay its depth for every file.
  std::string path_of(const HUFF_FILE& source) const { return join(shown_, full_name(source)); }

  // A symbolic link: refused with a frame (-L), or made with its recorded target once every
  // other entry is (by the disk writer), so that nothing is ever made through it. -t has nothing of it to check.
  void link_step(const HUFF_FILE& source, const EntryExtension& kept, const Output& output) {
    const std::string path = path_of(source);
    if (const auto refused = run_.reading.refused_links.find(&source); refused != run_.reading.refused_links.end()) {
      frame_in_order("Symbolic link not made: " + shown_on_err(path) + " -> " + shown_on_err(*kept.link_target) + ": " +
                         link_problem_text(refused->second),
                     output);
      return;
    }
    if (output == nullptr) return;
    writer_.link_later(output, full_name(source), *kept.link_target, kept.metadata ? &*kept.metadata : nullptr, path);
    ++held_to_end_;
  }

  // A FIFO or device: made by a job in its directory (a device refused under -L), given its
  // attributes there; its frame, when it cannot be, printed by its finish.
  void special_step(const HUFF_FILE& source, const EntryExtension& kept, const Output& output) {
    const Special special = *kept.special;
    if (special.kind != 'p' && run_.reading.contained) {
      frame_in_order("Device not made: " + shown_on_err(path_of(source)) + ": devices are refused with -L", output);
      return;
    }
    struct Made {
      int make_err = 0, attributes_err = 0;
    };
    auto made = std::make_shared<Made>();
    const Attributes* attributes = kept.metadata ? &*kept.metadata : nullptr;
    auto job = [this, made, output, special, attributes, &name = full_name(source)](unsigned) {
      const DIRECTORY* dir = output->wait();
      if (dir == nullptr) return;
      if (!make_node_at(dir->fd(), name, special.kind, special.major, special.minor)) {
        made->make_err = errno;
      } else if (attributes != nullptr && !writer_.finish_node(*dir, name, *attributes)) {
        made->attributes_err = errno;
      }
    };
    auto finish = [this, made, output, path = path_of(source)] {
      if (output->unmade()) return;
      if (made->make_err != 0) {
        error_frame(with_reason("Can't make special file", path, made->make_err));
      } else if (made->attributes_err != 0) {
        error_frame(with_reason("Can't set mode or time", path, made->attributes_err));
      } else {
        count_done(run_, 0, 0);
      }
    };
    work_.submit(std::move(job), std::move(finish), 0, 0);
  }

  // A directory whose attributes are recorded: given them once everything in it is made; its
  // number with the disk writer. A tree to be merged leaves them to the merge.
  std::optional<std::size_t> restore_later(const HUFF_ENTRY& source, const Output& made) {
    if (run_.reading.directories_after_merge) return std::nullopt;
    const Metadata* m = metadata_of(source);
    if (m == nullptr) return std::nullopt;
    return writer_.directory_later(made, *m, shown_.empty() ? std::string(".") : shown_);
  }

  // The algorithm for the file's stored code: the action when it stores that code, else the
  // registry's first decoder of it; none, after a frame, when no decoder has it.
  ALGO* decoder_of(const HUFF_FILE& source, const Output& output) {
    const AlgoCode code = source.algo_code();
    if (Codec* coding = extension_decoder(source, run_)) return coding;
    if (code == action_.algo_code() && code != AlgoCode::extension) return &action_;
    if (Codec* codec = run_.dico->decoder_for(code)) return codec;
    frame_in_order("Unknown algorithm (code " + std::to_string(flag_bits(code)) +
                       "), not extracted: " + shown_on_err(path_of(source)),
                   output);
    return nullptr;
  }

  // The job of a file: made in its directory and decoded into, the checksum of what is written
  // made as it is written. On the calling thread with no workers (the user mode among them)
  // its progress line comes first, and the user's menu after it.
  void extract(ExtractedFile& file, unsigned thread) {
    if (file.link_to) return;  // its finish links it
    const DIRECTORY* dir = file.output->wait();
    if (dir == nullptr) return;  // below a directory that could not be made: nothing to say
    const int fd = DiskWriter::create_file(*dir, file.name);
    if (fd < 0) {
      file.create_err = errno;
      return;
    }
    Codec* codec = nullptr;
    if (work_.workers() == 0) {
      start(file);
      codec = &codec_to_run(file.algo, file.source, file.copy, run_);
    } else {
      Codec* model = file.algo.codec();
      assert(model != nullptr);  // the user mode runs on the calling thread alone
      codec = &codecs_.of(thread, *model);
    }
    const std::time_t begin = std::time(nullptr);
    const HUFF_FILE& source = file.source;
    if (file.sealed) {
      decode_into(fd, file, [&](STREAM_WRITE& out) {
        return decode_sealed(source, *file.sealed, *codec, out, *run_.reading.packfile, file.taken, file.read_err);
      });
    } else {
      STREAM_READ in = run_.reading.packfile->reader(data_offset(source), data_length(source));
      decode_into(fd, file, [&](STREAM_WRITE& out) {
        const CodecResult result = codec->code(in, out, source.size, file.settings);
        if (in.failed()) file.read_err = in.errno_value();
        file.taken = in.current_offset();
        return result;
      });
    }
    file.seconds = std::time(nullptr) - begin;
  }

  // Runs decode into the new file fd and closes it. The checksum of sealed data is of their
  // stored bytes (decode makes it), of the others of what is written.
  template <class Decode>
  void decode_into(int fd, ExtractedFile& file, Decode&& decode) {
    const HUFF_FILE& source = file.source;
    bool wrote = false;
    int write_error = 0;
    Checksum sum;
    {
      STREAM_WRITE out(fd, 0);
      if (file.holes) out.make_holes();
      if (source.checksum && !file.sealed) out.add_to(sum);
      file.result = decode(out);
      wrote = out.flush();
      write_error = out.errno_value();
    }
    const bool closed = writer_.finish_file(fd, wrote, file.attributes, file.attributes_err, file.clamped);
    if (!wrote || !closed) file.write_err = write_error != 0 ? write_error : errno;
    if (source.checksum) file.checksum = file.sealed ? file.sealed->stored_sum : sum.value();
  }

  void start(ExtractedFile& file) {
    if (file.started) return;
    file.started = true;
    if (!run_.quiet) progress_line(file.name, file.algo);
  }

  // The one finish of a file, on the calling thread in the walk's order. A write that failed (a
  // full disk, an I/O error) ends the run with the partial file removed; the old tree stays as
  // it was. A fault of the data removes the file and the walk goes on.
  void conclude(ExtractedFile& file) {
    if (file.output->unmade()) return;  // its directory's frame said it
    if (file.link_to && link_made(file)) return;
    if (file.create_err != 0) {
      error_frame(with_reason("\nExecute: Error", file.path(), file.create_err));
      return;
    }
    start(file);
    const HUFF_FILE& source = file.source;
    const DIRECTORY& output = *file.output->wait();
    if (file.write_err != 0) {
      output.remove_file(file.name);
      fatal_frame(with_reason("Write error", file.path(), file.write_err));
    }
    run_.reading.last_read_end = data_offset(source) + file.taken;
    // A chunk that fails its tag is what ended the codec's input: its fault is the one to name.
    if (file.sealed && !file.sealed->fault.ok() && file.read_err == 0) {
      output.remove_file(file.name);
      error_frame(file.sealed->fault.message() + ": " + shown_on_err(file.path()));
      return;
    }
    if (!file.result.ok() || file.read_err != 0) {
      output.remove_file(file.name);
      if (!file.result.ok()) {
        error_frame(std::string(file.result.fault) + ": " + shown_on_err(file.path()));
      } else {
        error_frame(with_reason("Read error", run_.packfile_path, file.read_err));
      }
      return;
    }
    if (source.checksum && file.checksum != *source.checksum) {
      output.remove_file(file.name);
      error_frame("Checksum mismatch: " + shown_on_err(file.path()));
      return;
    }
    if (!run_.quiet) write_err(timing_suffix(file.seconds));
    if (file.attributes_err != 0) error_frame(with_reason("Can't set mode or time", file.path(), file.attributes_err));
    if (file.clamped) time_clamped(file.path(), file.attributes->mtime_seconds, *file.clamped);
    count_done(run_, file.taken, source.size);
    file.made = true;
  }

  // Whether the file is another name of the one it links to: a hard link made to that one, once
  // it was made whole. Otherwise (not made, or no link can be made) the file is decoded here,
  // on the calling thread, as a file of its own.
  bool link_made(ExtractedFile& file) {
    const ExtractedFile& first = *file.link_to;
    file.link_to.reset();
    const DIRECTORY* dir = file.output->wait();
    const DIRECTORY* first_dir = first.output->wait();
    if (first.made && dir != nullptr && first_dir != nullptr &&
        ::linkat(first_dir->fd(), first.name.c_str(), dir->fd(), file.name.c_str(), 0) == 0) {
      start(file);
      if (!run_.quiet) write_err(timing_suffix(0));
      count_done(run_, 0, file.source.size);
      file.made = true;
      return true;
    }
    extract(file, work_.workers());
    return false;
  }

  bool is_link_target(const HUFF_FILE& source) const { return hard_link_targets_.count(&source) != 0; }

  ALGO& action_;
  RunState& run_;
  DiskWriter writer_;  // what the walk does to the disk
  ThreadCodecs codecs_;
  // -t: the files whose data an earlier file names too, with that one, and the verdicts of the
  // files checked that others may share.
  using Copies = std::unordered_map<const HUFF_FILE*, const HUFF_FILE*>;
  const Copies copies_;
  std::unordered_map<const HUFF_FILE*, std::shared_ptr<const Verdict>> checked_;
  // Hard links: the files other names link to, and those of them handed in to be extracted.
  const std::unordered_set<const HUFF_FILE*> hard_link_targets_ = targets_of(run_.reading.source_root);
  std::unordered_map<const HUFF_FILE*, std::shared_ptr<const ExtractedFile>> link_targets_;
  // The path of the directory being walked, for messages: one buffer that grows and shrinks
  // with the walk, since a path per level would cost the square of the depth.
  std::string shown_;
  std::vector<std::size_t> finished_directories_;  // everything in them finished: to be given their attributes
  // Symbolic links asked for in the directory being walked, and files in it that later names link to.
  std::size_t held_to_end_ = 0;
  SealScope scope_;  // the sealed locks opened above the walk, and its path of header names
  // Last: its workers stop before anything above, which their jobs use, is destroyed.
  OrderedWork work_;
};

}  // namespace

void read_tree(const HUFF_DIR& root, HUFF_DIR& copy, ALGO& action, const DIRECTORY* output, RunState& run) {
  prepare_reading(run);
  ReadingWalk(action, run, output != nullptr).walk(root, copy, output);
}

}  // namespace vorc
