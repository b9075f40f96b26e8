// The file system as the program sees it: the working directory, the status of a path (never
// following a symbolic link), directory listings in the order the system returns them, output
// directories that create their entries relative to themselves, temporary names beside a
// target, and removal of a tree that never follows a symbolic link.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/owned_fd.h"

namespace vorc {

// What lstat says of a path.
struct ENTRY {
  std::string path;
  struct stat status {};
  bool is_directory() const { return S_ISDIR(status.st_mode); }
  bool is_symlink() const { return S_ISLNK(status.st_mode); }
};

// What tells one file from another: its device and inode.
using FileId = std::pair<dev_t, ino_t>;

class FILE_SYSTEM {
 public:
  // The working directory, whole however long. Ends the run with "Error Root 1" on standard
  // output when it cannot be had.
  static std::string working_directory();
  // A user's path made absolute and reduced.
  static std::string resolve(std::string_view path);
  // The status of path, without following a final symbolic link; none when it cannot be had.
  static std::optional<ENTRY> get_entry(const std::string& path);
  // The names of a directory ("." and ".." left out) in the system's order; none when the
  // directory cannot be opened or read (errno tells why).
  static std::optional<std::vector<std::string>> list(const std::string& path);
  // Removes path and, for a directory, everything below it; a symbolic link is removed
  // itself, never followed. False when something could not be removed.
  static bool remove_tree(const std::string& path);
  // The real path of an existing path (every link followed), or the path itself.
  static std::string real_path(const std::string& path);
  // The identity of the file path names, following links; none when it cannot be had.
  static std::optional<FileId> identity(const std::string& path);
  // The bytes still free for a user on the file system that holds path (every link followed);
  // none when it cannot be had.
  static std::optional<std::uint64_t> free_space(const std::string& path);
  // Opens an existing file for reading (never blocking on a FIFO); a directory is refused with
  // EISDIR. -1 on failure (errno tells why).
  static int open_for_reading(const std::string& path);
  // Opens path for reading and writing in place, when it still names the file open as fd;
  // -1 on failure (errno tells why; ESTALE when path names another file now).
  static int open_for_update(const std::string& path, int fd);
};

// The name of a hidden entry beside target's name, made of the name and tag: "." name "."
// tag, the name cut so that the whole fits in name_max bytes.
std::string hidden_name_beside(const std::string& name, const std::string& tag, std::size_t name_max);

// An open output directory; every entry below it is made relative to it, never through a
// symbolic link.
class DIRECTORY {
 public:
  DIRECTORY() = default;
  explicit DIRECTORY(int fd) : fd_(fd) {}

  // Opens an existing directory (not through a final symbolic link).
  static std::optional<DIRECTORY> open(const std::string& path);
  // Opens the directory path names, following every symbolic link (the place a target lies in,
  // as the user named it).
  static std::optional<DIRECTORY> open_following(const std::string& path);

  bool is_open() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  // The longest name an entry of this directory may have.
  std::size_t name_max() const;
  // Opens the subdirectory name (not through a symbolic link); none on failure.
  std::optional<DIRECTORY> open_directory(const std::string& name) const;
  // Makes the subdirectory name (mode 0700) and opens it; none on failure (errno tells why).
  std::optional<DIRECTORY> make_directory(const std::string& name) const;
  // Creates the file name, which must not exist yet, for writing; -1 on failure.
  int create_file(const std::string& name) const;
  // Removes the file name (a partial output).
  void remove_file(const std::string& name) const;
  // Removes name and, for a directory, everything below it, never following a symbolic link
  // and holding a bounded number of descriptors however deep the tree. False when something
  // could not be removed.
  bool remove_tree(const std::string& name) const { return remove_tree_at(fd(), name); }
  // The same in the directory dirfd.
  static bool remove_tree_at(int dirfd, const std::string& name);
  // Makes a new hidden directory (mode 0700) or file (the permissions a newly created file
  // gets, open for reading and writing: *fd) named after target with the tag "vorcastrine-"
  // and a random part; returns its name, none on failure (errno tells why).
  std::optional<std::string> make_temp_directory(const std::string& target) const;
  std::optional<std::string> make_temp_file(const std::string& target, int* fd) const;
  // A name that does not exist here yet: "." target ".vorcastrine-" tag "-" and a random part.
  std::string unused_hidden_name(const std::string& target, const std::string& tag) const;
  // Renames from to to, both in this directory; with exchange the two swap places in one
  // step, with no_replace an existing to is left alone (EEXIST). False on failure (errno).
  enum class Rename { replace, exchange, no_replace };
  bool rename(const std::string& from, const std::string& to, Rename how = Rename::replace) const;
  // Moves from, in this directory, to the name to in the directory into, in one step (the
  // same file system); how as for rename. False on failure (errno).
  bool move_to(const std::string& from, const DIRECTORY& into, const std::string& to, Rename how) const;
  // Whether name exists here (not following a symbolic link); when not, errno tells why (ENOENT:
  // nothing is there).
  bool has(const std::string& name) const;

 private:
  OwnedFd fd_;
};

// The names of an open directory ("." and ".." left out), in the system's order; none when it
// cannot be read (errno tells why). The descriptor stays the caller's.
std::optional<std::vector<std::string>> list_open_directory(int fd);

}  // namespace vorc
