// A whole reading run on arbitrary packfile bytes, in-process, into a directory of its own.
// Nothing outside the output directory may change (the packfile itself may only change in its
// header when an entry destroys itself), no temporary entry may stay behind, and a run that ends
// with status 1 leaves the old output tree exactly as it was (what it extracted goes to
// out.partial).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/run.h"
#include "fuzz_check.h"
#include "support/channels.h"
#include "support/report.h"
#include "tree_snapshot.h"

namespace fs = std::filesystem;
using vorc::test_support::first_difference;
using vorc::test_support::snapshot;
using vorc::test_support::Snapshot;
using vorc::test_support::SnapshotOptions;

namespace {

// Everything but the output, what a failed run sets aside beside it and the packfile, and the
// output alone; modes count.
const SnapshotOptions kOutside = {{"up1/up2/run/out", "up1/up2/run/out.partial", "up1/up2/run/p.pack"}, true};
const SnapshotOptions kWithModes = {{}, true};

// <base>/up1/up2/run holds the packfile and the output; <base> and its fences sit above, so an
// escape by a few ".." lands where the snapshot sees it.
struct Sandbox {
  fs::path base, work;
};

const Sandbox& sandbox() {
  static const Sandbox box = [] {
    char pattern[] = "/tmp/vorc-fuzz-run-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern) != nullptr, "no temporary directory");
    Sandbox b{pattern, fs::path(pattern) / "up1" / "up2" / "run"};
    fs::create_directories(b.work);
    std::ofstream(b.base / "fence") << "fence";
    std::ofstream(b.base / "up1" / "fence") << "fence";
    std::ofstream(b.base / "up1" / "up2" / "fence") << "fence";
    FUZZ_CHECK(::chdir(b.work.c_str()) == 0, "cannot enter the work directory");
    // An entry that legitimately expands far must not fill the disk: writes past this fail.
    struct rlimit limit {
      8u << 20, 8u << 20
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_IGN);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(sandbox().base, ec);
    });
    return b;
  }();
  return box;
}

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t length) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
}

// A packfile refused as a whole: its frame comes right after the banner, before anything an
// entry's name could put on standard error.
bool rejected_whole(const std::string& err) {
  const std::string banner = "\n====================\n=== Vorcastrine ====\n====================\n";
  for (const char* text : {"Damaged packfile: ", "Invalid File!\n", "Bad Version!\n"}) {
    if (err.starts_with(banner + "\n==== Error ====\n" + text)) return true;
  }
  return false;
}

// A packfile may give its directories any mode (a read-only one, or 0): each is opened up again
// so that the next input's run starts from an empty place.
void open_up(const fs::path& top) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(top, ec))) return;
  fs::permissions(top, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  const Sandbox& box = sandbox();
  std::error_code ec;
  open_up(box.work / "out");
  open_up(box.work / "out.partial");
  fs::remove_all(box.work / "out", ec);
  fs::remove_all(box.work / "out.partial", ec);
  fs::create_directories(box.work / "out" / "old");
  std::ofstream(box.work / "out" / "old" / "keep.txt") << "the old tree";
  write_file(box.work / "p.pack", data, length);

  const Snapshot outside = snapshot(box.base, kOutside);
  const Snapshot old_tree = snapshot(box.work / "out", kWithModes);

  vorc::CapturedRun captured;
  int status = 0;
  {
    vorc::SeamGuard guard(captured.seam());
    status = vorc::run_program({"vorcastrine", "-i", "p.pack", "-o", "out"});
  }

  FUZZ_CHECK(status == 0 || status == 1, "the run ended with a status other than 0 and 1");
  // The frames' text can stand in an entry's name too, so the run's own record of an error
  // frame is what counts (a fatal frame always ends with 1).
  FUZZ_CHECK(status == 1 || !vorc::run_failed(), "a run that printed an error frame ended with status 0");
  const std::string escaped = first_difference(outside, snapshot(box.base, kOutside));
  if (!escaped.empty()) {
    std::fprintf(stderr, "outside the output directory: %s\n%s", escaped.c_str(), captured.err.c_str());
    FUZZ_CHECK(false, "the run changed something outside the output directory");
  }
  FUZZ_CHECK(fs::is_directory(box.work / "out"), "the output directory is gone");
  if (status == 1) {
    FUZZ_CHECK(first_difference(old_tree, snapshot(box.work / "out", kWithModes)).empty(),
               "a failed run changed the old output tree");
  }
  if (rejected_whole(captured.err)) {
    if (!first_difference(old_tree, snapshot(box.work / "out", kWithModes)).empty()) {
      std::fprintf(stderr, "%s", captured.err.c_str());
    }
    FUZZ_CHECK(status == 1, "a refused packfile ended with status 0");
    FUZZ_CHECK(first_difference(old_tree, snapshot(box.work / "out", kWithModes)).empty(),
               "a refused packfile changed the old output tree");
    std::ifstream in(box.work / "p.pack", std::ios::binary);
    const std::vector<char> now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FUZZ_CHECK(now.size() == length && std::equal(now.begin(), now.end(), reinterpret_cast<const char*>(data)),
               "a refused packfile was written to");
  }
  return 0;
}
