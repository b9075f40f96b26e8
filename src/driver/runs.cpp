// The two runs. They hold no file-system calls of their own: the packfile is a PendingFile and
// the output tree a PendingTree (fs/transactions.h), each committed in one step at the end.
#include "driver/runs.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "driver/packfile_out.h"
#include "driver/update.h"
#include "entries/console.h"
#include "entries/destruction.h"
#include "entries/execute.h"
#include "entries/extended_coding.h"
#include "entries/extension_run.h"
#include "entries/full_listing.h"
#include "entries/locks.h"
#include "entries/merge.h"
#include "entries/sealing.h"
#include "entries/selection.h"
#include "entries/verify.h"
#include "entries/walk.h"
#include "fs/file_system.h"
#include "fs/metadata.h"
#include "fs/output_place.h"
#include "fs/path.h"
#include "fs/spool.h"
#include "fs/transactions.h"
#include "packfile/disk_scan.h"
#include "packfile/extension.h"
#include "packfile/header.h"
#include "packfile/wide_area.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {

RunState run_state_of(CommandLine& line, const Registry& registry, Console& console, const std::string& packfile_path) {
  RunState run;
  run.dico = &registry;
  run.console = &console;
  run.packfile_path = packfile_path;
  run.lock_archive = line.lock_archive;
  run.seal_locks = line.seal_locks;
  run.workers = line.workers;
  run.quiet = line.quiet;
  run.tally = &line.tally;
  run.plain_layout = line.plain_layout;
  run.reading.attribute_policy.exact_modes = line.exact_modes;
  run.reading.contained = line.contained;
  run.reading.restore_owners = ::geteuid() == 0 && !line.no_owners;
  run.coding_settings = line.coding;
  // The plain layout has no section for the C records of stored entries.
  if (line.plain_layout) run.coding_settings.store = false;
  return run;
}

OpenedPackfile::OpenedPackfile(int fd, int rw, bool locked) : packfile(fd, /*writable=*/false) {
  if (rw >= 0) packfile.allow_writing(rw);
  if (locked) lock.emplace(packfile.fd());
  check = read_packfile(packfile, root);
}

void OpenedPackfile::make_run(CommandLine& line, const Registry& registry, const std::string& shown,
                              const std::string& location) {
  run = run_state_of(line, registry, console, shown);
  sealing.emplace(line.sealing);
  run.sealing = &*sealing;
  run.reading.packfile = &packfile;
  run.reading.packfile_location = location;
  run.header_offset = check.header_offset;
  run.reading.last_read_end = check.header_end;
  run.reading.integrity = check.integrity;
}

void OpenedPackfile::read_records() { read_section(root, run); }

namespace {

// In a packfile with a wide area, the self-destruction of every lock of the header's own moves
// from the header's bit to the entry's A record: a reader that knows only the header then never
// destroys, and never writes the header back (its write-back would cut the wide area off).
void keep_destructions_in_records(HUFF_ENTRY& node) {
  if (node.self_destructs()) {
    node.flags = static_cast<std::uint8_t>(node.flags & ~kSelfDestruct);
    node.records.edit().destructs = true;
  }
  if (HUFF_DIR* dir = node.as_dir()) {
    for (const auto& child : dir->children) keep_destructions_in_records(*child);
  }
}

// Closes the wide area after the plain part, which ends at end: the reserve up to the wide data
// zeroed, the wide tail after them. Returns the packfile's length.
std::uint64_t close_wide_area(std::uint64_t end, STREAM_WRITE& out, RunState& run, const CommandLine& line) {
  // The reserve holds the spare copy of a header written back: as large as what lies before it
  // from the section on.
  if (end > run.packing.wide_start || run.packing.wide_start - end < end - run.packing.write_offset) {
    fatal_frame("Write error: " + line.output_path + ": the header does not fit the room kept for it");
  }
  const std::vector<std::uint8_t> zeros(std::size_t{1} << 16, 0);
  out.seek(end);
  for (std::uint64_t left = run.packing.wide_start - end; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    out.write(zeros.data(), n);
    left -= n;
  }
  // The area ends past the plain part's limit (data go there only once they would pass it), so
  // that the write-back of an earlier release, which puts its spare copy past the end of the
  // file and then cuts the file after its header, finds no room there and changes nothing.
  out.seek(run.packing.wide_end);
  out.write(wide_tail_bytes(WideArea{end, run.packing.wide_end}));
  return run.packing.wide_end + kWideTailSize;
}

// Writes the header and the trailer after the packed data (locking the root first when asked),
// patches the header's offset into bytes 4 to 7 and flushes; returns the packfile's length. A
// failed write ends the run.
std::uint64_t finish_packfile(HUFF_DIR& tree, STREAM_WRITE& out, RunState& run, const CommandLine& line) {
  // The section binds the root's stat: it is written once the root is locked.
  if (line.lock_archive && run.seal_locks) {
    seal_root(tree, run);
  } else if (line.lock_archive) {
    lock_entry(tree, run);
  }
  // -e asked for encryption: the user mode's answers set no lock, so nothing would be sealed.
  if (run.seal_locks && run.sealing != nullptr && run.sealing->keys.empty()) {
    error_frame("Nothing sealed: -e asks for encryption and no lock was set (-l seals the root); " + line.output_path +
                " not written");
    finish_run(line);
  }
  record_sealed_locks(tree, run);
  const bool wide = run.packing.wide_end > run.packing.wide_start;
  if (wide) keep_destructions_in_records(tree);
  run.header_offset = write_section(tree, out, run);
  std::uint64_t end = write_header_and_trailer(tree, run.header_offset, out, wide);
  if (wide) end = close_wide_area(end, out, run, line);
  if (!out.flush()) fatal_frame("Write error: " + line.output_path + reason(out.errno_value()));
  return end;
}

// The root of a packing run: the input directory's entries (when there is one), then each
// input named one by one under its own name. A name met twice in the root ends the run,
// naming both paths: one would silently take the other's place in every reader.
std::uint64_t build_root(HUFF_DIR& root, const std::string& directory, const BuildExclusions& exclude, RunState& run,
                         CommandLine& line) {
  const bool records = !run.plain_layout;
  std::uint64_t left_out = 0;
  if (!directory.empty()) left_out = build_from(root, directory, line.input_path, exclude, run.workers, records);
  if (line.inputs.empty()) return left_out;
  // Every name of the root (its full name and its name in the header), and where it came from.
  std::map<std::string, std::string> from;
  const auto name_of = [](const HUFF_ENTRY& node) { return full_name(node); };
  for (const auto& child : root.children) {
    from.emplace(name_of(*child), line.input_path + "/" + name_of(*child));
    from.emplace(child->name, line.input_path + "/" + name_of(*child));
  }
  for (const std::string& named : line.inputs) {
    const std::size_t before = root.children.size();
    left_out += add_named_input(root, FILE_SYSTEM::resolve(named), named, exclude, run.workers, records);
    if (root.children.size() == before) continue;
    const HUFF_ENTRY& added = *root.children.back();
    const std::string names[2] = {name_of(added), added.name};
    for (const std::string& name : names) {
      if (&name != &names[0] && name == names[0]) continue;
      const auto [at, fresh] = from.emplace(name, named);
      if (fresh) continue;
      error_frame("Name met twice in the root: " + at->second + " and " + named + " (both are " + name + ")");
      finish_run(line);
    }
  }
  return left_out;
}

}  // namespace

void finish_run(const CommandLine& line) {
  end_live_progress();
  if (err_is_terminal()) {
    RunTally tally = line.tally;
    tally.failed = error_frames();
    const std::string closing = closing_line(tally, ProgressClock::now() - line.started);
    write_err(live_progress_at_line_start() ? closing : "\n" + closing);
  }
  // A packfile on standard output is all it carries.
  if (!line.packfile_on_out) write_out("\n");
  end_process(run_failed() ? 1 : 0);
}

void packing_run(CommandLine& line, const Registry& registry) {
  // -o -: the packfile onto standard output, the stream it is.
  const std::string target =
      line.output_path == "-" ? std::string("/dev/stdout") : FILE_SYSTEM::resolve(line.output_path);
  // -u updates a packfile that is there; with none there yet it packs one (a stream is never
  // updated: -o - packs).
  if (line.update && line.output_path != "-" && is_regular_following(target)) update_run(line, registry);
  const std::string input = FILE_SYSTEM::resolve(line.input_path);
  // The input itself is followed when it is a symbolic link; no link below it is. A single
  // file given as the input is packed into the root, as an input named by -A is.
  const bool input_directory = !line.input_path.empty() && is_directory_following(input);
  if (!input_directory && !line.input_path.empty()) {
    if (!is_regular_following(input)) {
      error_frame("Main Directory not Found");
      finish_run(line);
    }
    line.inputs.insert(line.inputs.begin(), line.input_path);
  }
  std::optional<PackfileOut> packfile = PackfileOut::open(target, line.output_path);
  if (!packfile) finish_run(line);
  line.packfile_on_out = packfile->on_standard_output();
  set_out_carries_data(line.packfile_on_out);
  BuildExclusions exclude = packfile->exclusions();
  exclude.patterns = &line.exclusions;

  Console console;
  RunState run = run_state_of(line, registry, console, line.output_path);
  Sealing sealing(line.sealing);
  run.sealing = &sealing;
  if (run.seal_locks && run.plain_layout) {
    error_frame("Sealed locks keep their records in the extension section: -e and -p can't go together");
    finish_run(line);
  }
  // The files below the root's sealed lock are sealed as they are packed: its password first.
  if (line.lock_archive && line.seal_locks) lock_root_sealed(run);
  STREAM_WRITE out(packfile->fd(), 0);
  run.packing.out = &out;
  run.packing.fd = packfile->fd();
  run.packing.wide_area = !run.plain_layout;
  write_prologue(out);
  run.packing.write_offset = kPrologueSize;

  HUFF_DIR root("root");
  line.tally.left_out = build_root(root, input_directory ? input : "", exclude, run, line);
  const TreeTotals totals = totals_of(root);
  set_progress_totals(totals.files, totals.bytes);
  std::unique_ptr<HUFF_DIR> tree = execute_output(root, *line.action, nullptr, run);
  const std::uint64_t end = finish_packfile(*tree, out, run, line);
  line.tally.bytes_written = end;

  packfile->commit(end, line.output_path);
  finish_run(line);
}

namespace {

// Why an existing directory is never replaced, whatever the user typed: it holds what the run
// or the user needs, or more than a user can mean. Empty when it may be.
std::string never_replaced(const std::string& output, const std::string& packfile) {
  const std::string cwd = FILE_SYSTEM::working_directory();
  const std::string real = FILE_SYSTEM::real_path(output);
  const std::string home = home_directory();
  if (output == "/" || real == "/") return "it is the root directory";
  if (path_contains(output, cwd) || path_contains(real, FILE_SYSTEM::real_path(cwd))) {
    return "it holds the working directory";
  }
  if (!home.empty() && (path_contains(output, home) || path_contains(real, FILE_SYSTEM::real_path(home)))) {
    return "it holds the home directory";
  }
  if (path_contains(output, packfile) || path_contains(real, FILE_SYSTEM::real_path(packfile))) {
    return "it holds the packfile";
  }
  if (is_mount_point(real)) return "it is a mount point";
  return "";
}

// The output tree of an extraction: built beside the output path and swapped in at the end, or
// (merging into an existing directory) built inside it and moved into it entry by entry.
struct OutputTree {
  PendingTree pending;
  DIRECTORY root;
  std::optional<DIRECTORY> merge_into;  // -k, -K into an existing directory
};

// A packfile may declare far more than it holds (a few hundred bytes that decode to
// gigabytes): before anything is written, the files an extraction takes are weighed against
// the free space of the file system the output tree is made on, unless -F says go on.
void refuse_past_free_space(const CommandLine& line, std::uint64_t bytes) {
  if (line.past_free_space) return;
  const std::optional<std::uint64_t> free =
      FILE_SYSTEM::free_space(parent_path(FILE_SYSTEM::resolve(line.output_path)));
  if (!free || bytes <= *free) return;
  error_frame("Not enough space: the files to extract take " + std::to_string(bytes) +
              " bytes, and the file system of " + shown_on_err(line.output_path) + " has " + std::to_string(*free) +
              " bytes free (-F extracts anyway)");
  finish_run(line);
}

// Makes the temporary output tree, or ends the run when the output is refused or the tree
// cannot be made. A symbolic link at the output is followed by -k and -K, that one alone, into
// the directory it leads to; it is never replaced, nor is the directory behind it.
OutputTree make_output_tree(CommandLine& line, const std::string& packfile_path) {
  const OutputPlace place = output_place(FILE_SYSTEM::resolve(line.output_path));
  const bool merge = line.merge != CommandLine::Merge::none;
  if (place.kind == OutputPlace::Kind::not_directory) {
    error_frame("Can't extract into " + line.output_path + ": not a directory: not replaced");
    finish_run(line);
  }
  if (place.kind == OutputPlace::Kind::link_to_directory && !merge) {
    error_frame("Can't extract into " + line.output_path +
                ": a symbolic link to a directory: not replaced (-k extracts into the directory it leads to)");
    finish_run(line);
  }
  const bool merging = merge && place.kind != OutputPlace::Kind::nothing;
  if (place.kind == OutputPlace::Kind::directory && !merging) {
    const std::string why = never_replaced(place.path, packfile_path);
    if (!why.empty()) {
      error_frame("Refusing to replace " + line.output_path + ": " + why +
                  " (-k extracts into it, keeping what is there)");
      finish_run(line);
    }
  }
  std::optional<PendingTree> pending =
      merging ? PendingTree::create_within(place.path) : PendingTree::create_beside(place.path, line.output_path);
  if (!pending) {
    error_frame("Mkdir: Error: " + line.output_path + reason(errno));
    finish_run(line);
  }
  std::optional<DIRECTORY> root = pending->open();
  if (!root) fatal_frame("Mkdir: Error: " + line.output_path + reason(errno));
  std::optional<DIRECTORY> into;
  if (merging) {
    into = DIRECTORY::open(place.path);
    if (!into) {
      error_frame(with_reason("Can't extract into", line.output_path, errno));
      finish_run(line);
    }
  }
  return {std::move(*pending), std::move(*root), std::move(into)};
}

// Swaps the finished tree into place and reports what did not go as planned. A run that failed
// (status 1) never takes the place of an old tree: what it extracted is set aside beside it,
// and the last line says where. Into a path where nothing was, it goes as any tree does.
void place_output_tree(OutputTree& tree, const std::string& shown) {
  tree.root = DIRECTORY();
  // A failed run that extracted nothing leaves nothing behind (a wrong password at the root).
  if (run_failed() && !tree.pending.target_exists() && tree.pending.empty()) {
    tree.pending.set_aside();
    return;
  }
  if (run_failed() && tree.pending.target_exists()) {
    const TreeAside aside = tree.pending.set_aside();
    std::string line = "\nNot replaced: " + shown + " keeps its old tree; ";
    if (aside.kept) {
      line += "what was extracted is in " + aside.path;
    } else if (aside.err == 0) {
      line += "nothing was extracted";
    } else {
      line += "what was extracted could not be kept" + reason(aside.err);
    }
    write_err(line + "\n");
    return;
  }
  const TreeSwap swap = tree.pending.commit();
  switch (swap.outcome) {
    case TreeSwap::Outcome::placed:
      break;
    case TreeSwap::Outcome::not_placed:
      error_frame("Mkdir: Error: " + shown + reason(swap.err));
      break;
    case TreeSwap::Outcome::old_not_moved:
      error_frame("Remove: Error: " + shown + reason(swap.err));
      break;
    case TreeSwap::Outcome::old_left:
      error_frame("Remove: Error: the old tree stays at " + swap.old_tree);
      break;
  }
}

// What the trailer gave, said before any entry is read.
void report_integrity(const PackfileCheck& check, const CommandLine& line) {
  if (check.integrity == Integrity::header_damaged) {
    // Each file is still checked by its own checksum, as the records pair with them.
    error_frame("Checksum mismatch: the header of " + shown_on_err(line.input_path));
  } else if (check.integrity == Integrity::unverified) {
    // A rewrite that did not keep the trailer looks the same as damage that moved the header's
    // end: the run reads everything unchecked, and says so with its status too.
    write_err("\nNot verified: " + shown_on_err(line.input_path) +
              ": its header does not end where its checksums begin (rewritten by a program that does not keep "
              "them?)\n");
    mark_run_failed();
  } else if (check.integrity == Integrity::tail_damaged) {
    // One damaged byte there must not turn every check off unnoticed.
    write_err("\nNot verified: " + shown_on_err(line.input_path) +
              ": the tail of its checksums is damaged, or of another version\n");
    mark_run_failed();
  }
}

// Writes the header back in place when an entry destroyed itself, then closes the packfile.
void close_packfile(STREAM_RW& packfile, RunState& run, HUFF_DIR& tree, const CommandLine& line) {
  if (run.reading.update_header) {
    write_out("\nOFS: " + std::to_string(run.header_offset) + "\nHARD OFS: " +
              std::to_string(run.reading.last_read_end) + "\nCUR OFS: " + std::to_string(run.reading.last_read_end));
    // Each destruction wrote the header back already; a lock on the root or a password added
    // in the user mode since then changes it again.
    if (line.lock_archive && !relock_refused(*run.reading.source_root, run)) lock_entry(tree, run);
    write_header_back(run);
  }
  if (!packfile.close()) error_frame("Write error: " + line.input_path + reason(errno));
}

}  // namespace

void reading_run(CommandLine& line, const Registry& registry) {
  if (!line.deletions.empty()) delete_run(line, registry);
  if (line.compact) compact_run(line, registry);
  // -o -: standard output carries the files' contents; what the run prints there otherwise goes
  // to standard error.
  const bool to_standard_output = line.output_path == "-" && !line.action->only_lists() && !line.action->only_checks();
  set_out_carries_data(to_standard_output);
  // -i -: the packfile is read from standard input into an unlinked temporary file first, since
  // its header lies at its end; it has no path, so it is never written back.
  const bool from_input = line.input_path == "-";
  const std::string packfile_path = from_input ? std::string() : FILE_SYSTEM::resolve(line.input_path);
  int fd = -1;
  if (from_input) {
    Spooled spooled = spool_descriptor(STDIN_FILENO);
    if (spooled.err != 0) {
      error_frame(with_reason("Read error", "the packfile on standard input", spooled.err));
      finish_run(line);
    }
    fd = spooled.file.release();
  } else {
    if (!FILE_SYSTEM::get_entry(packfile_path)) {
      error_frame(with_reason("Can't find file", line.input_path, errno));
      finish_run(line);
    }
    // Read only: write access is asked for when the header must be written back.
    fd = FILE_SYSTEM::open_for_reading(packfile_path);
    if (fd < 0) fatal_frame("can't open file for r/w: " + line.input_path + reason(errno));
  }
  OpenedPackfile opened(fd, -1, /*locked=*/false);
  const PackfileCheck& check = opened.check;
  if (check.status != PackfileStatus::ok) {
    error_frame(packfile_problem_text(check));
    finish_run(line);
  }
  STREAM_RW& packfile = opened.packfile;
  HUFF_DIR& root = opened.root;
  opened.make_run(line, registry, line.input_path, packfile_path);
  RunState& run = opened.run;
  report_integrity(check, line);
  if (check.integrity == Integrity::verified && check.block_end < check.end) {
    write_err(
        "\nLeft after the packfile: " + shown_on_err(line.input_path) + ": " +
        std::to_string(check.end - check.block_end) +
        (check.wide
             ? " bytes a stopped write-back left in the room after its checksums (the next one writes over them)\n"
             : " bytes a stopped update or write-back wrote after its checksums (the next update cuts "
               "them off)\n"));
  }
  run.seal_locks = false;  // a reading run writes no section: a lock it sets is the format's
  opened.read_records();
  // What a destruction stopped before its zeroing left undone is finished first; -t and -f,
  // which write nothing, leave it.
  // A packfile from standard input has no place to write to.
  if (!line.full_listing && !line.action->only_checks() && !from_input) finish_destructions(root, run);

  // Which entries the run takes, settled before anything is asked or written: a selection
  // that matches nothing ends the run with the output untouched.
  std::optional<Selection> selection;
  const bool chosen = !line.selections.empty();
  std::uint64_t bytes_taken = 0;
  if (!line.exclusions.empty() || !line.selections.empty()) {
    EntryChooser chooser(std::move(line.exclusions), std::move(line.selections));
    selection.emplace(root, chooser);
    const std::vector<std::string> unmatched = chooser.unmatched_selections();
    for (const std::string& pattern : unmatched) error_frame("Not in the packfile: " + shown_on_err(pattern));
    if (!unmatched.empty()) finish_run(line);
    line.tally.left_out = selection->left_out();
    set_progress_totals(selection->files(), selection->packed_bytes());
    bytes_taken = selection->bytes();
  } else {
    const TreeTotals totals = totals_of(root);
    set_progress_totals(totals.files, totals.packed_bytes);
    bytes_taken = totals.bytes;
  }
  if (line.full_listing) {
    full_listing(root, selection ? *selection : Selection());
    // Of the plain part: the wide area after it (its reserve, the data its records name, a hole
    // past 4 GiB) holds no bytes a compaction would drop.
    list_dead_bytes(dead_bytes(root, check.end, run));
    finish_run(line);
  }
  if (selection) run.reading.selection = &*selection;

  // -o -: the chosen files' contents onto standard output, no tree made.
  if (to_standard_output && !chosen) {
    error_frame("-o - writes the files chosen with -s to standard output: no file is chosen");
    finish_run(line);
  }
  run.reading.to_standard_output = to_standard_output;

  // -t writes nothing anywhere: no output tree, and the packfile stays open for reading only.
  const bool testing = line.action->only_checks();
  std::optional<OutputTree> output;
  if (!line.action->only_lists() && !testing && !to_standard_output) {
    refuse_past_free_space(line, bytes_taken);
    output.emplace(make_output_tree(line, packfile_path));
  }
  // -k and -K: an existing output directory is merged into, never replaced.
  run.reading.directories_after_merge = output && output->merge_into;
  std::unique_ptr<HUFF_DIR> tree = execute_output(root, *line.action, output ? &output->root : nullptr, run);
  if (testing) verify_summary(run);
  close_packfile(packfile, run, *tree, line);
  if (output && output->merge_into) {
    merge_tree(root, run, output->root, *output->merge_into, line.output_path,
               line.merge == CommandLine::Merge::replace);
  } else if (output) {
    place_output_tree(*output, line.output_path);
  }
  finish_run(line);
}

}  // namespace vorc
