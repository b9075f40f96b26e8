// The extension section in the runs (packfile/extension.h): written after the last file's data
// by a packing run, read after the header by a reading run, and written again, bound to the new
// header, when a reading run writes the header back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "entries/run_state.h"
#include "packfile/entry_tree.h"
#include "packfile/extension.h"
#include "streams/stream.h"

namespace vorc {

// Writes the section of what run.extension records of tree at run.packing.write_offset (none with
// run.plain_layout, or with nothing recorded) and returns where the header goes: just past it.
// A section too large for the format (over kMaxSectionSize, or the packfile past 4 GiB) is not
// written, with a frame: the packfile is then the plain layout.
std::uint32_t write_section(const HUFF_DIR& tree, STREAM_WRITE& out, RunState& run);

// Reads the section of the packfile whose header root holds (run.reading.packfile, run.header_offset)
// into the records of its nodes, and the packfile's own into run.extension. A damaged section is named in one line, the
// run goes on without it and ends with status 1. Under -L, the links that must not be made go to
// run.reading.refused_links (the walk names each where it meets it), and the umask to
// run.reading.attribute_policy; as root, the owners' ids here to run.reading.local_owners.
void read_section(HUFF_DIR& root, RunState& run);
// The second half of read_section, for a section read apart (read_extension, on another thread):
// what it says is reported and taken into the run.
void take_section(ExtensionRead read, HUFF_DIR& root, RunState& run);

// After the header of run.reading.new_root was written back in place: writes the section again so that
// it ends at the header and binds the new header's records, and zeroes what of the old one lies
// before it. An entry destroyed since it was read loses its records; every other entry keeps
// them. With no record left, the old section is zeroed whole and none is written.
void rewrite_section(RunState& run);

// Writes the section of the records of tree (and the packfile's own, extension) again so that it ends at
// run.header_offset, zeroing what of the old section lies before it; none, and the old one zeroed
// whole, when nothing is left to keep. Never larger than the section read. A failed write is
// reported with what_failed after the packfile and the reason.
void write_section_back(const HUFF_DIR& tree, const Extension& extension, RunState& run,
                        const std::string& what_failed);

// The records of the section of the packfile whose header root holds that bind no entry of it;
// 0 when there is no section that reads.
std::size_t unbound_records(const HUFF_DIR& root, std::uint32_t header_offset, const RunState& run);

// After the header of run.reading.new_root could only be left in its spare copy, past the section that
// ends at run.header_offset (which then binds nothing): zeroes in that section the payload of
// every record of an entry destroyed since was (the header the section was bound to), and
// writes its checksum again.
void zero_lost_records(const HUFF_DIR& was, RunState& run);

}  // namespace vorc
