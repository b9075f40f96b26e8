// The build of an entry tree from the input directory of a packing run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "packfile/entry_tree.h"
#include "support/pattern.h"

namespace vorc {

class TreeScan;

// What building a tree from disk leaves out without a word: the packfile being written (its
// temporary file, by device and inode) and the one it replaces (the target's name in the
// directory it lies in, by that directory's device and inode: other names of the file the
// target names, hard links or links to it, are packed as any file is).
// Beside them, the entries the user leaves out (patterns, by their path below the top): no
// frame, and nothing below a directory left out is read.
struct BuildExclusions {
  std::set<std::pair<dev_t, ino_t>> files;
  std::set<std::pair<std::pair<dev_t, ino_t>, std::string>> names;
  const PatternSet* patterns = nullptr;
};

// Fills dir from the directory at path (shown in messages as shown_path), recursively, in the
// order the system lists it. What cannot be packed faithfully is reported with an error frame
// naming its path and left out: an unreadable directory, a name of 64 bytes or more, a file of
// 4 GiB or more, a socket (and without records a FIFO or device), a dangling link or a link to
// a directory, a tree deeper than kMaxDepth. A link to a regular file becomes a file node of the
// target's size. With records (the extension, packfile/extension.h), every node's mode, time
// and owner, the root's included, go into its records; a FIFO or device is an empty file node
// with its kind in its records, a file with holes has their bytes there; a name of 64 to 255 bytes is packed under its
// alias (packfile/alias.h) with its full name in the records; a symbolic link is packed as a link: a file node whose
// size is its target's length, the target (read, never followed) in the records. path itself
// is followed when it is a link.
// With workers (the run's, support/threads.h: none with few descriptors to spare, since each
// holds a directory open), up to a few helper threads read the tree ahead of the walk; what it
// reports, and in which order, is the same. Returns how many entries the patterns left out.
// ahead: the read-ahead scan_ahead started for the same path, patterns, workers and records,
// taken by this fill (each directory once); none to start one here.
std::uint64_t build_from(HUFF_DIR& dir, const std::string& path, const std::string& shown_path,
                         const BuildExclusions& exclude, unsigned workers = 0, bool with_records = false,
                         TreeScan* ahead = nullptr);

// Starts the read-ahead of the tree build_from fills from path, for a run that has other work
// to do first (it reads, reports nothing and decides nothing until build_from takes it).
std::unique_ptr<TreeScan> scan_ahead(const std::string& path, const BuildExclusions& exclude, unsigned workers,
                                     bool with_records);

// Adds to root the one entry an input named by itself makes (several inputs, as tar c a b):
// the file or directory at path (followed when it is a link, as build_from's input is) under
// its last name, a directory with everything below it as build_from fills it. The patterns
// see it at the top of the tree, under that name. What cannot be packed is reported with its
// frame (shown: the path as the user named it) and left out, as below a directory. Returns how
// many entries the patterns left out.
std::uint64_t add_named_input(HUFF_DIR& root, const std::string& path, const std::string& shown,
                              const BuildExclusions& exclude, unsigned workers = 0, bool with_records = false);

}  // namespace vorc
