#include "driver/runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entries/console.h"
#include "entries/execute.h"
#include "entries/locks.h"
#include "fs/file_system.h"
#include "fs/path.h"
#include "packfile/header.h"
#include "support/channels.h"
#include "support/report.h"

namespace vorc {
namespace {

std::string reason(int err) { return std::string(" (") + std::strerror(err) + ")"; }

// The real path of an existing path, or the path itself.
std::string real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

}  // namespace

void finish_run() {
  write_out("\n");
  end_process(run_failed() ? 1 : 0);
}

void packing_run(COMMAND_LINE& line, const REGISTRY& registry) {
  const std::string target = FILE_SYSTEM::resolve(line.output_path);
  const std::string input = FILE_SYSTEM::resolve(line.input_path);
  const auto input_entry = FILE_SYSTEM::get_entry(input);
  if (!input_entry || !input_entry->is_directory()) {
    error_frame("Main Directory not Found");
    finish_run();
  }
  const auto existing = FILE_SYSTEM::get_entry(target);
  if (existing && existing->is_directory()) {
    error_frame("Can't create file: " + line.output_path + " is a directory");
    finish_run();
  }
  const auto temp = FILE_SYSTEM::make_temp_file_beside(target);
  if (!temp) {
    error_frame("Can't create file: " + line.output_path + reason(errno));
    finish_run();
  }
  const auto [fd, temp_path] = *temp;
  const CleanupId cleanup = add_cleanup([path = temp_path] { ::unlink(path.c_str()); });

  BuildExclusions exclude;
  struct stat st {};
  if (::fstat(fd, &st) == 0) exclude.files.insert({st.st_dev, st.st_ino});
  if (existing && ::stat(target.c_str(), &st) == 0) exclude.files.insert({st.st_dev, st.st_ino});

  CONSOLE console;
  RUN_STATE run;
  run.dico = &registry;
  run.console = &console;
  run.packfile_path = line.output_path;
  run.lock_archive = line.lock_archive;
  STREAM_WRITE out(fd, 0);
  run.packing_out = &out;
  write_prologue(out);
  run.write_offset = kPrologueSize;

  HUFF_DIR root("root");
  build_from(root, input, line.input_path, exclude);
  std::unique_ptr<HUFF_DIR> tree = execute_output(root, *line.action, nullptr, run);

  run.header_offset = static_cast<std::uint32_t>(run.write_offset);
  if (line.lock_archive) lock_entry(*tree, run);
  out.seek(run.header_offset);
  write_header(*tree, out);
  const std::uint64_t end = out.current_offset();
  out.seek(4);
  out.put_integer(run.header_offset);
  const bool written = out.flush();
  if (!written || ::ftruncate(fd, static_cast<off_t>(end)) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    fatal_frame("Write error: " + line.output_path + reason(out.failed() ? out.errno_value() : errno));
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    fatal_frame("Can't create file: " + line.output_path + reason(errno));
  }
  remove_cleanup(cleanup);
  finish_run();
}

namespace {

// Refuses an output path whose replacement would take what the run needs or more than the
// user can mean: "/", the working directory or one above it, the packfile or a directory
// holding it.
bool output_refused(const std::string& output, const std::string& packfile) {
  const std::string cwd = FILE_SYSTEM::working_directory();
  std::string why;
  if (output == "/") {
    why = "it is the root directory";
  } else if (path_contains(output, cwd) || path_contains(real_path(output), real_path(cwd))) {
    why = "it holds the working directory";
  } else if (path_contains(output, packfile) || path_contains(real_path(output), real_path(packfile))) {
    why = "it holds the packfile";
  }
  if (why.empty()) return false;
  error_frame("Refusing to replace " + output + ": " + why);
  return true;
}

// Moves the finished tree from temp to output. When something is there already, the two are
// swapped in one step, so the output path holds the old tree or the new one at every moment;
// the old one, now at temp, is removed last.
bool move_into_place(const std::string& temp, const std::string& output, const std::string& shown) {
  if (!FILE_SYSTEM::get_entry(output)) {
    if (::rename(temp.c_str(), output.c_str()) == 0) return true;
    error_frame("Mkdir: Error: " + shown + reason(errno));
    return false;
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, output.c_str(), RENAME_EXCHANGE) != 0) {
    // A file system without the exchange: move the old tree aside first.
    const std::string aside = FILE_SYSTEM::unused_name_beside(output, "old");
    if (::rename(output.c_str(), aside.c_str()) != 0) {
      error_frame("Remove: Error: " + shown + reason(errno));
      return false;
    }
    if (::rename(temp.c_str(), output.c_str()) != 0) {
      const int err = errno;
      ::rename(aside.c_str(), output.c_str());
      error_frame("Mkdir: Error: " + shown + reason(err));
      return false;
    }
    if (!FILE_SYSTEM::remove_tree(aside)) error_frame("Remove: Error: the old tree stays at " + aside);
    return true;
  }
  if (!FILE_SYSTEM::remove_tree(temp)) error_frame("Remove: Error: the old tree stays at " + temp);
  return true;
}

}  // namespace

void reading_run(COMMAND_LINE& line, const REGISTRY& registry) {
  const bool viewing = dynamic_cast<VIEW*>(line.action) != nullptr;
  const std::string packfile_path = FILE_SYSTEM::resolve(line.input_path);
  if (!FILE_SYSTEM::get_entry(packfile_path)) {
    error_frame("Can't find file");
    finish_run();
  }
  const int fd = ::open(packfile_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fatal_frame("can't open file for r/w");
  STREAM_RW packfile(fd);

  HUFF_DIR root("root");
  const PackfileCheck check = read_packfile(packfile, root);
  if (check.status != PackfileStatus::ok) {
    error_frame(packfile_problem_text(check));
    finish_run();
  }

  CONSOLE console;
  RUN_STATE run;
  run.dico = &registry;
  run.console = &console;
  run.packfile_path = line.input_path;
  run.packfile = &packfile;
  run.lock_archive = line.lock_archive;
  run.header_offset = check.header_offset;
  run.last_read_end = check.header_end;

  std::string output, temp;
  std::optional<DIRECTORY> output_dir;
  CleanupId cleanup = 0;
  if (!viewing) {
    output = FILE_SYSTEM::resolve(line.output_path);
    if (output_refused(output, packfile_path)) finish_run();
    const auto made = FILE_SYSTEM::make_temp_directory_beside(output);
    if (!made) {
      error_frame("Mkdir: Error: " + line.output_path + reason(errno));
      finish_run();
    }
    temp = *made;
    cleanup = add_cleanup([temp] { FILE_SYSTEM::remove_tree(temp); });
    output_dir = DIRECTORY::open(temp);
    if (!output_dir) fatal_frame("Mkdir: Error: " + line.output_path + reason(errno));
  }

  std::unique_ptr<HUFF_DIR> tree = execute_output(root, *line.action, output_dir ? &*output_dir : nullptr, run);

  if (run.update_header) {
    write_out("\nOFS: " + std::to_string(run.header_offset) + "\nHARD OFS: " + std::to_string(run.last_read_end) +
              "\nCUR OFS: " + std::to_string(run.last_read_end));
    if (line.lock_archive) lock_entry(*tree, run);
    if (!rewrite_header(run)) error_frame("Write error: " + line.input_path + reason(errno));
  }
  if (!packfile.close()) error_frame("Write error: " + line.input_path + reason(errno));

  if (!viewing) {
    output_dir.reset();
    if (move_into_place(temp, output, line.output_path)) remove_cleanup(cleanup);
  }
  finish_run();
}

}  // namespace vorc
