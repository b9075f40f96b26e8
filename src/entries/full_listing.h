// The full listing (-f): one line per entry on standard output, directories included, with
// every path in full. It reads only the header: no password is asked and nothing is written.
//
//   TYPE MODE SIZE PACKED TIME CODEC LOCK PATH
//
// The first line is the root's, TYPE "r" and PATH "./" (no entry can be named "."): the
// packfile's own mode, time and lock. TYPE is "d" for a directory, "-" for a file, "l" for a
// symbolic link; MODE the recorded mode as ls shows it ("----------" when none is recorded);
// SIZE and PACKED the content's and the packed data's bytes ("-" for a directory); TIME the
// recorded modification time in UTC ("2026-12-25T13:48:15Z"; "-" when none is recorded); CODEC
// the stored code's name (huffman, lzss, cipher, lzw), "stored" for a stored file, for the
// extension's code the coding's (zstd, sealed), else "code-N"; "-" for a directory or a link; LOCK "-", "locked",
// "self-destructs" (locked, destroyed on a wrong password), "sealed" or "sealed-self-destructs".
// PATH is the full name (a long name in
// full, not its alias); a directory's ends in "/", a link's is followed by " -> " and its
// target. A file whose data an earlier file names too (identical contents stored once) is
// followed by " = " and that file's path; another name of one file (a hard link) by
// " link to " and the path of its first name. In a pipe or a file a newline in a name is
// written "\n" and a backslash "\\"; on a
// terminal names are escaped as everywhere else (shown_on_out), which covers both. The last
// line says how many bytes are dead (list_dead_bytes).
#pragma once

#include "entries/selection.h"
#include "packfile/entry_tree.h"
#include "packfile/extension.h"

namespace vorc {

// Lists root's tree, the entries selection takes, with what their records say of them.
void full_listing(const HUFF_DIR& root, const Selection& selection);

// The listing's last line: the packfile's dead bytes, what no record names (what updates,
// deletions and destructions left, -c drops them), in the PACKED field of a line of TYPE "x"
// and PATH "(dead bytes)": "x ---------- - - N - - - (dead bytes)".
void list_dead_bytes(std::uint64_t bytes);

}  // namespace vorc
