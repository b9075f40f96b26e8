// What the two walks (packing_walk.cpp, reading_walk.cpp) share: the progress line, the access
// check, the user mode's questions, and the codecs of the threads that code the files.
//
// Each walk takes every file along one path: the calling thread settles what is done to it (the
// access, the codec, the user's answers), a job codes it, and one finish, on the calling thread
// in the order of the walk, writes, reports and records it. The jobs and finishes go through an
// OrderedWork (support/ordered_work.h); with no workers each job runs on the calling thread as
// it is handed in and its finish right after it, which is the run on one thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "codecs/algo.h"
#include "codecs/algorithms.h"
#include "entries/run_state.h"
#include "packfile/entry_tree.h"

namespace vorc {

// path/name, or name at the top.
std::string join(const std::string& path, const std::string& name);

// The name node is extracted and shown under: its full name when the header holds an alias.
const std::string& full_name(const HUFF_ENTRY& node);
// A name read from a packfile names one entry of its directory, never a path: what the walk
// extracts under.
bool valid_name(const std::string& name);
// The attributes the records of node hold; none when it records none.
const Metadata* metadata_of(const HUFF_ENTRY& node);

// Names an entry whose recorded time the file system could not hold and clamped (kept: the
// time it holds instead), on standard error; the run's status is unchanged.
void time_clamped(const std::string& path, std::int64_t recorded, std::int64_t kept);

// "name: Execute <title>... " on standard error: the line every packed or extracted file begins.
void progress_line(const std::string& name, const ALGO& algo);

// One file done: counted in the run's tally (read and written bytes) and its progress.
void count_done(RunState& run, std::uint64_t read, std::uint64_t written);

// The lock check of a locked source entry (new_node is what self-destruction would destroy);
// true, after "access denied: " and the name, when access is refused.
bool denied(const HUFF_ENTRY& source, HUFF_ENTRY& new_node, RunState& run);

// The user-mode question of a directory, while the user mode is still asking.
void directory_question_of(const ALGO& action, const HUFF_DIR& source, HUFF_DIR& node, RunState& run);

// The codec to run on one file: the algorithm's own, or the one the user picks in the file
// menu (which may lock node). On the calling thread only.
Codec& codec_to_run(ALGO& algo, const HUFF_FILE& source, HUFF_FILE& node, RunState& run);

// Fresh codecs for the worker threads of an OrderedWork, one set per thread (a codec keeps
// working state from file to file), made from the algorithm table's rows when a thread first
// needs one, and given the run's settings of its model (Codec::take_settings_from) when it is
// made or its model changes; what differs from file to file comes with the file (FileSettings).
// The calling thread (number workers) has its own too; with no workers it runs the model itself.
class ThreadCodecs {
 public:
  explicit ThreadCodecs(unsigned workers) : codecs_(workers == 0 ? 0 : workers + 1) {}
  // The codec of thread like model; only that thread may call this with its number.
  Codec& of(unsigned thread, Codec& model);

 private:
  // One slot for each code a flags byte can hold, then one for each row of the extension's
  // codings: a row added to the table has its slot.
  static constexpr std::size_t kCodeSlots = std::size_t{kCodeMask} + 1;
  static constexpr std::size_t kSlots = kCodeSlots + kExtensionAlgorithmCount;
  static std::size_t slot_of(const Codec& model);
  struct Slot {
    std::unique_ptr<Codec> codec;
    const Codec* model = nullptr;  // whose settings it has
  };
  std::vector<std::array<Slot, kSlots>> codecs_;
};

}  // namespace vorc
