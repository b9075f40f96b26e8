// An update in place (-u): the files of the input directory that the packfile does not hold, or
// holds with another size, time, mode or link target, are coded through the usual pipeline
// after the packfile's current end; a new section, header and trailer follow them. Once that is
// on the disk, one 4-byte write of bytes 4 to 7 points at the new header: until then every
// reader finds the old packfile whole (its header, its own trailer right after it), after it the
// new one. Entries the input no longer holds stay; unchanged ones keep their data and records.
// The old section, header and trailer become bytes no record names.
#pragma once

#include "codecs/registry.h"
#include "driver/command_line.h"
#include "entries/run_state.h"
#include "packfile/entry_tree.h"

namespace vorc {

// The update of the packfile line.output_path from the directory line.input_path; ends the
// process. The packfile is refused, untouched, when its trailer does not vouch for its header.
[[noreturn]] void update_run(CommandLine& line, const Registry& registry);

// Deletes the entries line.deletions match from the packfile line.input_path: the header is
// written back as a destruction writes it (each named "[destroyed]"), then their data are zeroed
// but for data another live entry names; ends the process. A pattern that matches nothing ends
// the run with status 1 and the packfile untouched.
[[noreturn]] void delete_run(CommandLine& line, const Registry& registry);

// Compacts the packfile line.input_path: an atomic rewrite (a temporary file renamed over it)
// that copies the packed data of every live file as they are, sealed data included, each
// extent once, and drops every byte no record names; ends the process. Says how many bytes
// were dead.
[[noreturn]] void compact_run(CommandLine& line, const Registry& registry);

// How many bytes of a packfile of length bytes are dead, what -c would drop: root (the tree its
// header holds, its records read) is laid out as -c lays it out, which changes it, and its section
// and header are measured.
std::uint64_t dead_bytes(HUFF_DIR& root, std::uint64_t length, RunState& run);

}  // namespace vorc
