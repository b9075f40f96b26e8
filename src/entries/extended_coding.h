// The codings of the extension section (code 5 with a C record): the extension's codecs (zstd,
// with a dictionary trained on the tree's small files), each described by its row and its own
// file, and stored entries, kept as they are where coding would make them larger. The walks call
// these where a file's codec is set, coded and concluded; the rest of the walks does not know
// them, and these know no codec by name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/algo.h"
#include "packfile/entry_tree.h"
#include "packfile/extension.h"

namespace vorc {

struct RunState;

// What the command line sets for the extension's codings.
struct CodingSettings {
  CodecSettings codec;  // the settings the action's codec read (codecs/algo.h)
  bool store = true;    // store a file coding would make larger (off: the plain layout)
};

// The run's state of the extension's codings: the dictionary, and the decoders chosen by an
// entry's C record. Set up before the walk; read-only during it.
struct CodingState {
  // Of the dictionary trained (packing) or read and digested (reading); 0 when none.
  std::uint32_t dictionary_id = 0;
  // One decoder for each row with a coding method (packing: the run's codec's), set up with
  // the run's dictionary; an entry that names another is decoded as with one that is missing.
  std::vector<std::unique_ptr<Codec>> decoders;
};

// Why codec can't pack the files of a run with these settings, or empty when it can: the one
// check of every choice of a codec (the command line's, the user mode's menu, the defaults). An
// extension's codec needs the section the plain layout leaves out, and a sealed file names one
// of the format's codecs in its sealed prefix.
std::string codec_refusal(const Codec& codec, bool plain_layout, bool seal_locks);

// Packing, before the walk: the action's codec set up with the run's settings and, when its row
// trains one, the dictionary trained on a sample of the tree's small files (none when too few),
// kept in the run's extension.
void prepare_packing(const HUFF_DIR& root, ALGO& action, RunState& run);

// The settings an entry's C record says its data were coded with (none: the default).
FileSettings file_settings(const std::optional<Coding>& coding);

// Whether a file of size bytes that codec coded into coded bytes is stored instead: when the run
// may store and the packfile is then smaller, the C records of either counted (a file that
// grows by a few bytes is left coded).
bool stored_instead(const RunState& run, const Codec& codec, std::uint64_t size, std::uint64_t coded);

// Packing, at a file's conclusion: its code and C record when codec is an extension's (as the
// codec describes the file coded with settings), or it was stored (code 3, the shift cipher,
// and a C record "stored").
void record_coding(HUFF_FILE& node, const Codec& codec, const FileSettings& settings, bool stored);

// Whether a file of size bytes is wide: past the header's size field (kWideSize; lower in a test's
// setup, entries/sealing.h), in a packfile with the section, which alone holds its size.
bool is_wide(std::uint64_t size, const RunState& run);

// The most bytes the plain part of the run's packfile may hold (entries/sealing.h: plain_limit).
std::uint64_t plain_limit(const RunState& run);

// Why a wide file of size bytes can't be packed with codec, or empty when it can.
std::string wide_refusal(const Codec& codec, std::uint64_t size);

// Packing, at a wide file's conclusion (after record_coding): its W record, and code 5 with a C
// record naming the format's codec that coded it (a zstd file has its C record; a stored file,
// the cipher's data, is named the cipher's).
void mark_wide(HUFF_FILE& node);

// Packing: whether the data codec writes can be decoded again in the run (to prove a copy of an
// earlier file, entries/content_index.h), and the decoder of data of code and coding (the
// settings: file_settings); none for sealed data.
bool decodes_in_packing(const Codec& codec, const RunState& run);
Codec* packed_data_decoder(AlgoCode code, const std::optional<Coding>& coding, RunState& run);

// Reading, before the walk: the decoders of the packfile's codings, the dictionary digested.
void prepare_reading(RunState& run);

// Reading: the decoder of an entry of code 5 by its C record; none when it has none (the caller
// reports the entry as one of an unknown algorithm) and for an entry of a format's code, stored
// ones included, which its code's decoder reads.
Codec* extension_decoder(const HUFF_FILE& source, RunState& run);

// Listing: " [stored]" for a stored entry, else empty.
std::string coding_note(const HUFF_FILE& file);

}  // namespace vorc
