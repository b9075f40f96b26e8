// vorcastrine-mount [-f] [-p] [-t THREADS] [-o OPTIONS] PACKFILE MOUNTPOINT. The packfile is opened and read
// whole before anything is mounted, so that a refusal is said on the terminal with status 1;
// the loop then runs on several threads, in the background unless -f, and ends, unmounted, on
// SIGINT, SIGTERM, SIGHUP or fusermount3 -u.
#define FUSE_USE_VERSION 312
#include "mount/mount_program.h"

#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "entries/passwords.h"
#include "fs/file_system.h"
#include "mount/mounted_packfile.h"
#include "support/channels.h"

namespace vorc {
namespace {

constexpr char kMountUsage[] =
    "usage: vorcastrine-mount [-f] [-p] [-t THREADS] [-o OPTIONS] PACKFILE MOUNTPOINT\n"
    "Mounts PACKFILE read-only on the directory MOUNTPOINT; fusermount3 -u MOUNTPOINT unmounts it.\n"
    "  -f          stay in the foreground (until a signal or the unmount)\n"
    "  -p          read a password (from the terminal, or a line of standard input): the locked\n"
    "              entries it opens can be read; every other locked entry is denied\n"
    "  -t THREADS  requests served at once [default: 4]\n"
    "  -o OPTIONS  mount options passed on (allow_other, ...)\n"
    "  -h, --help  this text\n";

MountedPackfile& mounted() { return *static_cast<MountedPackfile*>(fuse_get_context()->private_data); }

// Every operation answers -errno; running out of memory is ENOMEM, never the end of the mount.
template <class Op>
int guarded(Op&& op) {
  try {
    return op();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

int find(const char* path, MountedPackfile::Index& i) { return static_cast<int>(mounted().find(path, i)); }

void* on_init(fuse_conn_info*, fuse_config* config) {
  // Nothing in the tree ever changes: the kernel may keep names, statuses and pages.
  config->use_ino = 1;
  config->nullpath_ok = 1;  // reads and closes go by the handle, with no path to make
  config->kernel_cache = 1;
  config->entry_timeout = 3600;
  config->attr_timeout = 3600;
  config->negative_timeout = 3600;
  return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
  return guarded([&] {
    MountedPackfile::Index i = 0;
    if (const int r = find(path, i); r != 0) return r;
    *st = mounted().status(i);
    return 0;
  });
}

int on_readlink(const char* path, char* buf, size_t size) {
  return guarded([&] {
    MountedPackfile::Index i = 0;
    if (const int r = find(path, i); r != 0) return r;
    if (mounted().denied(i)) return -EACCES;
    const std::string* target = mounted().link_target(i);
    if (target == nullptr) return -EINVAL;
    if (size == 0) return -EINVAL;
    const std::size_t n = std::min(size - 1, target->size());
    std::memcpy(buf, target->data(), n);
    buf[n] = '\0';
    return 0;
  });
}

int on_open(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    MountedPackfile::Index i = 0;
    if (const int r = find(path, i); r != 0) return r;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    if (mounted().denied(i)) return -EACCES;
    if (!mounted().unchanged()) return -ESTALE;
    fi->fh = i;
    fi->keep_cache = 1;  // the pages read stay valid: the content never changes
    fi->noflush = 1;     // nothing to write back when it is closed
    return 0;
  });
}

int on_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] {
    return static_cast<int>(
        mounted().read(static_cast<MountedPackfile::Index>(fi->fh), buf, size, static_cast<std::uint64_t>(offset)));
  });
}

int on_opendir(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    MountedPackfile::Index i = 0;
    if (const int r = find(path, i); r != 0) return r;
    if (!S_ISDIR(mounted().status(i).st_mode)) return -ENOTDIR;
    if (mounted().denied(i)) return -EACCES;
    fi->fh = i;
    fi->cache_readdir = 1;
    return 0;
  });
}

int on_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags flags) {
  return guarded([&] {
    MountedPackfile& m = mounted();
    const auto i = static_cast<MountedPackfile::Index>(fi->fh);
    // With each name its status: the kernel then needs no lookup of its own for it.
    const auto plus = (flags & FUSE_READDIR_PLUS) != 0 ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const MountedPackfile::Index c : m.children(i)) {
      if (fill(buf, m.name(c).c_str(), &m.status(c), 0, plus) != 0) break;
    }
    return 0;
  });
}

int on_statfs(const char*, struct statvfs* st) {
  *st = {};
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_namemax = 255;
  st->f_flag = ST_RDONLY;
  return 0;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readlink = on_readlink;
  ops.open = on_open;
  ops.read = on_read;
  ops.opendir = on_opendir;
  ops.readdir = on_readdir;
  ops.statfs = on_statfs;
  return ops;
}

struct MountLine {
  unsigned threads = 4;
  bool foreground = false;
  bool password = false;
  std::vector<std::string> options;
  std::vector<std::string> operands;
};

[[noreturn]] void mount_usage(int status) {
  (status == 0 ? write_out : write_err)(kMountUsage);
  end_process(status);
}

MountLine read_mount_line(int argc, char** argv) {
  MountLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") mount_usage(0);
    if (word == "-f") {
      line.foreground = true;
    } else if (word == "-p") {
      line.password = true;
    } else if (word == "-t") {
      if (i + 1 >= argc) mount_usage(2);
      const std::string count = argv[++i];
      if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(count) < 1) {
        write_err("vorcastrine-mount: -t takes a count of threads from 1 to 999, not " + count + "\n");
        mount_usage(2);
      }
      line.threads = static_cast<unsigned>(std::stoi(count));
    } else if (word == "-o") {
      if (i + 1 >= argc) mount_usage(2);
      line.options.emplace_back(argv[++i]);
    } else if (word.size() > 1 && word[0] == '-') {
      write_err("vorcastrine-mount: unknown option " + word + "\n");
      mount_usage(2);
    } else {
      line.operands.push_back(word);
    }
  }
  if (line.operands.size() != 2) mount_usage(2);
  return line;
}

int run_mount(int argc, char** argv) {
  const MountLine line = read_mount_line(argc, argv);
  const std::string packfile = FILE_SYSTEM::resolve(line.operands[0]);
  const std::string mountpoint = FILE_SYSTEM::resolve(line.operands[1]);
  MountSettings settings;
  if (line.password) {
    Console console;
    SecretText text;
    const PasswordAnswer answer = get_password(console, PasswordForm::checking, false, &text);
    write_err("\n");
    if (!answer.empty) settings.password = std::string(text.view());
  }
  std::string problem;
  std::unique_ptr<MountedPackfile> mounted = MountedPackfile::open(packfile, settings, problem);
  if (!mounted) {
    write_err("vorcastrine-mount: " + problem + "\n");
    return 1;
  }
  if (mounted->integrity() == Integrity::unverified || mounted->integrity() == Integrity::tail_damaged) {
    write_err("vorcastrine-mount: " + packfile +
              ": its checksums can't be read (a trailer damaged, cut short, or rewritten by another program): its "
              "files are read unchecked\n");
  }
  // The tree's own checks are done: what is left is the kernel's.
  // A comma or a backslash of the packfile's path is escaped in the option that names it.
  std::string fsname;
  for (const char c : packfile) {
    if (c == ',' || c == '\\') fsname.push_back('\\');
    fsname.push_back(c);
  }
  std::string options = "ro,nodev,nosuid,default_permissions,subtype=vorcastrine,fsname=" + fsname;
  for (const std::string& o : line.options) options += "," + o;
  std::vector<std::string> words = {"vorcastrine-mount", "-o", options};
  std::vector<char*> argv_words;
  for (std::string& w : words) argv_words.push_back(w.data());
  argv_words.push_back(nullptr);
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(words.size()), argv_words.data());
  const fuse_operations ops = operations();
  fuse* session = fuse_new(&args, &ops, sizeof ops, mounted.get());
  fuse_opt_free_args(&args);
  if (session == nullptr) return 1;  // libfuse said why
  int status = 1;
  if (fuse_mount(session, mountpoint.c_str()) == 0) {
    fuse_session* se = fuse_get_session(session);
    if (fuse_set_signal_handlers(se) == 0) {
      flush_channels();
      if (fuse_daemonize(line.foreground ? 1 : 0) == 0) {
        fuse_loop_config* config = fuse_loop_cfg_create();
        // Readers at once, each request on a thread of its own up to the count; they stay
        // rather than being made again for each burst. More threads than a few contend in the
        // kernel for the one queue of requests: on small files 4 read a tree fastest.
        fuse_loop_cfg_set_max_threads(config, line.threads);
        fuse_loop_cfg_set_idle_threads(config, line.threads);
        // A signal or fusermount3 -u ends the loop: a clean end.
        status = fuse_loop_mt(session, config) < 0 ? 1 : 0;
        fuse_loop_cfg_destroy(config);
      }
      fuse_remove_signal_handlers(se);
    }
    fuse_unmount(session);
  }
  fuse_destroy(session);
  return status;
}

}  // namespace

int mount_main(int argc, char** argv) {
  int status = 1;
  try {
    status = run_mount(argc, argv);
  } catch (const ProcessEnd& end) {
    status = end.status;
  } catch (const std::bad_alloc&) {
    write_err("vorcastrine-mount: out of memory\n");
  }
  flush_channels();
  return status;
}

}  // namespace vorc
