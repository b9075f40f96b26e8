// The test of -t, entry by entry: a file is decoded into nothing and its content checked against
// the checksum the trailer gave it. Nothing is written anywhere and no password is asked: the
// check reveals nothing of a locked entry's content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codecs/algo.h"
#include "entries/run_state.h"
#include "packfile/entry_tree.h"

namespace vorc {

// What checking one file came to.
struct Verdict {
  std::string problem;                   // empty: decoded whole
  bool checked = false;                  // its content was compared with a checksum (and matched, if no problem)
  std::uint64_t taken = 0;               // packfile bytes the decoder read
  bool sealed = false;                   // sealed data: their stored bytes checked, not decrypted
  std::optional<std::uint64_t> content;  // the checksum of what the data decoded to, whole
};

// Decodes source with codec (none: its code has no decoder) and settings (its C record's) from
// the packfile and compares the content with its checksum. Touches nothing shared but the
// packfile's bytes, so a worker may run it, with a codec of its own.
Verdict check_entry(const HUFF_FILE& source, Codec* codec, const FileSettings& settings, const STREAM_RW& packfile);

// The verdict of a file whose data are those of first, already decoded (shared data): first's
// fault, or its content compared with the file's own checksum.
Verdict verdict_of_copy(const Verdict& first, const HUFF_FILE& copy);

// Prints the file's line on standard output: the path, ": ", then "OK" ("content OK, the header
// is damaged" when the header failed its checksum), "decoded, no checksum", or what is wrong.
// Counts it in run.reading.tested; a file that failed marks the run failed.
void report_entry(const HUFF_FILE& source, const Verdict& verdict, const std::string& path, RunState& run);

// The closing line of -t: "N files verified, M damaged, K without checksum", and what is known
// of the header when it is not sound: "; the header is damaged" (the files then "verified by
// content"), "; the header is not verified".
void verify_summary(const RunState& run);

}  // namespace vorc
