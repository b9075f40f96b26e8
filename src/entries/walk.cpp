#include "entries/walk.h"

#include <cassert>
#include <ctime>

#include "codecs/algorithms.h"
#include "entries/extended_coding.h"
#include "entries/locks.h"
#include "entries/user_mode.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {

const std::string& full_name(const HUFF_ENTRY& node) {
  return node.records->full_name ? *node.records->full_name : node.name;
}

const Metadata* metadata_of(const HUFF_ENTRY& node) {
  return node.records->metadata ? &*node.records->metadata : nullptr;
}

bool valid_name(const std::string& name) {
  // "a/b" and ".." are refused because either would reach outside the directory being filled.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string join(const std::string& path, const std::string& name) { return path.empty() ? name : path + "/" + name; }

void count_done(RunState& run, std::uint64_t read, std::uint64_t written) {
  if (run.tally != nullptr) {
    ++run.tally->files_done;
    run.tally->bytes_read += read;
    run.tally->bytes_written += written;
  }
  count_progress_file();
  // Each file finished is a moment to act on an interrupt, whatever the walk does with it.
  check_interrupt();
}

void progress_line(const std::string& name, const ALGO& algo) {
  write_err(shown_on_err(name) + ": Execute " + std::string(algo.title()) + "... ");
}

bool denied(const HUFF_ENTRY& source, HUFF_ENTRY& new_node, RunState& run) {
  // An unlocked entry returns here before lock_check is called, so it never causes a check.
  if (!source.locked() || lock_check(source, new_node, run) == Access::granted) return false;
  write_err("access denied: " + shown_on_err(source.name));
  mark_run_failed();
  return true;
}

void directory_question_of(const ALGO& action, const HUFF_DIR& source, HUFF_DIR& node, RunState& run) {
  if (action.asks_user() && run.is_active) directory_question(source, node, run);
}

Codec& codec_to_run(ALGO& algo, const HUFF_FILE& source, HUFF_FILE& node, RunState& run) {
  if (algo.asks_user()) return file_menu(source, node, algo, run);
  Codec* codec = algo.codec();
  assert(codec != nullptr);  // only VIEW has neither, and it never runs a codec
  return *codec;
}

// One slot for each code of the eight, one for each of the extension's rows.
std::size_t ThreadCodecs::slot_of(const Codec& model) {
  for (std::size_t i = 0; i < kExtensionAlgorithms.size(); ++i) {
    if (&model.row() == &kExtensionAlgorithms[i]) return kCodeSlots + i;
  }
  return static_cast<std::size_t>(flag_bits(model.algo_code())) & kCodeMask;
}

Codec& ThreadCodecs::of(unsigned thread, Codec& model) {
  if (thread >= codecs_.size()) return model;  // the calling thread with no workers
  Slot& slot = codecs_[thread][slot_of(model)];
  if (!slot.codec || slot.codec->name() != model.name()) slot = Slot{model.row().make_codec(), nullptr};
  if (slot.model != &model) {
    slot.codec->take_settings_from(model);
    slot.model = &model;
  }
  return *slot.codec;
}

namespace {

// A time in UTC ("2446-05-10T22:38:55Z"), or its seconds when the calendar cannot show it.
std::string utc_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  char text[64];
  if (::gmtime_r(&t, &utc) != nullptr && std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) != 0) {
    return text;
  }
  return std::to_string(seconds) + " s";
}

}  // namespace

void time_clamped(const std::string& path, std::int64_t recorded, std::int64_t kept) {
  write_err("\nTime out of range: " + shown_on_err(path) + ": recorded " + utc_text(recorded) +
            ", which the file system cannot hold; set to " + utc_text(kept) + "\n");
}

}  // namespace vorc
