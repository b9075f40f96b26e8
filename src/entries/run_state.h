// The run-wide state that entry execution shares with the driver: the packfile, where the next
// entry's data go, whether the header must be written back, the user mode's switch.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "codecs/registry.h"
#include "entries/extended_coding.h"
#include "fs/attributes.h"
#include "packfile/entry_tree.h"
#include "packfile/extension.h"
#include "packfile/header.h"
#include "packfile/link_check.h"
#include "streams/stream.h"
#include "support/progress.h"

namespace vorc {

class Console;
struct Sealing;
class Selection;

// What only a packing run uses.
struct PackingState {
  STREAM_WRITE* out = nullptr;     // the packfile being written
  int fd = -1;                     // its descriptor, which reads back what was written
  std::uint64_t write_offset = 8;  // where the next file's packed data go
  // An update: the tree of the packfile appended to, whose files' data outside any lock new files
  // may share (entries/content_index.h).
  const HUFF_DIR* earlier = nullptr;
  // Whether files may go to a wide area after the trailer when the plain part would pass
  // plain_limit (a packing run that writes the wide tail), and where that area's data begin and
  // end once they do (0 until then).
  bool wide_area = false;
  std::uint64_t wide_start = 0;
  std::uint64_t wide_end = 0;
};

// What only a reading run uses.
struct ReadingState {
  std::string packfile_location;          // the packfile's path, resolved
  STREAM_RW* packfile = nullptr;          // the packfile, read and written in place
  std::uint64_t last_read_end = 0;        // just past the last packfile byte the run took
  bool update_header = false;             // an entry destroyed itself: write the header back
  HUFF_DIR* new_root = nullptr;           // the tree the header is written back from
  const HUFF_DIR* source_root = nullptr;  // the tree read from the header, new_root's model
  // -L: links that lead out of the output (and device nodes) are refused; without it every link
  // is made with its recorded target, as the tree held it.
  bool contained = false;
  // A run as root without -O gives back the recorded owners (by name where the name exists
  // here), and with -P the set-id and sticky bits after them; local_owners: their ids here.
  bool restore_owners = false;
  LocalOwners local_owners;
  // The links of the source tree that must not be made under -L (packfile/link_check.h), and
  // how the recorded attributes are given back (-P, the umask).
  std::unordered_map<const HUFF_ENTRY*, LinkProblem> refused_links;
  AttributePolicy attribute_policy;
  // -k, -K: the modes and times of directories are given by the merge (entries/merge.h), once
  // everything is moved in, not by the walk in the tree it extracts into.
  bool directories_after_merge = false;
  Integrity integrity = Integrity::none;  // what the packfile's trailer gave
  const Selection* selection = nullptr;   // the entries the walk visits; none: all of them
  // -o -: the files' contents go to standard output one after the other, in the walk's order,
  // and nothing is made on the disk.
  bool to_standard_output = false;
  // A run of -t: the files decoded and matching their checksums, those that failed, and those
  // decoded with no checksum to match.
  struct {
    std::uint64_t verified = 0, damaged = 0, unchecked = 0;
  } tested;
};

struct RunState {
  // From the command line, for either run (driver/runs.cpp: run_state_of).
  const Registry* dico = nullptr;
  Console* console = nullptr;
  std::string packfile_path;  // as the user named it, for messages
  bool lock_archive = false;
  unsigned workers = 0;        // threads beside the calling one that code files (workers_beside)
  bool quiet = false;          // no per-file lines (the name and its timing)
  RunTally* tally = nullptr;   // what the run did, for its closing line
  bool plain_layout = false;   // packing: the format's own fields alone, no extension section
  bool seal_locks = false;     // -e: every lock the run sets is sealed (entries/sealing.h)
  Sealing* sealing = nullptr;  // the run's sealed locks, set and opened

  // What the extension section says of the packfile (packfile/extension.h; what it says of an
  // entry is on the entry), and the extension's codings (entries/extended_coding.h): what the
  // command line asked for, and the run's dictionary and decoders.
  Extension extension;
  CodingSettings coding_settings;
  CodingState coding;

  // Where the header begins: written by a packing run, read (and moved by a header written
  // back) by a reading run.
  std::uint32_t header_offset = 0;

  // The state of one direction; the other's stays as made.
  PackingState packing;
  ReadingState reading;

  // The user mode.
  bool is_active = true;  // still asking
};

}  // namespace vorc
