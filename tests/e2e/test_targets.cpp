// What stands at -o, and what a run does with it: a packing run replaces nothing but a regular
// file (a stream is written into, a link followed, the rest refused); a reading run never
// replaces a directory it or the user needs, nor anything that is not a directory, and leaves
// nothing behind when it extracts nothing. Each case checks the thing at -o afterwards: its
// type, its inode, its content. Device nodes are made in the scratch directory, never used from
// the system's.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "e2e_support.h"

namespace vorc::e2e {
namespace {

class Targets : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    write_file(work_ / "d" / "a.txt", make_string(Kind::kText, 3000, 1));
    write_file(work_ / "d" / "sub" / "b", "b");
    const Result r = run({"-i", "d", "-o", "regular.pack"});
    ASSERT_EQ(r.status, 0) << r.err;
    packed_ = read_bytes(work_ / "regular.pack");
  }
  // Whether the bytes are the packfile of d (packing the same tree gives the same bytes).
  bool is_the_packfile(const Bytes& bytes) const { return bytes == packed_; }
  Bytes packed_;
};

// Reads a FIFO whole on a thread of its own, as another program would.
struct FifoReader {
  explicit FifoReader(const fs::path& fifo)
      : thread([this, fifo] {
          const int fd = ::open(fifo.c_str(), O_RDONLY);
          char buffer[4096];
          for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + n);
          if (fd >= 0) ::close(fd);
        }) {}
  Bytes join() {
    thread.join();
    return bytes;
  }
  Bytes bytes;
  std::thread thread;
};

TEST_F(Targets, APackingRunWritesIntoStreamsAndFollowsLinksReplacingOnlyRegularFiles) {
  // A FIFO, and a link to one: written into, still a FIFO with its inode.
  ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", work_ / "to_fifo");
  for (const std::string o : {"fifo", "to_fifo"}) {
    SCOPED_TRACE(o);
    const ino_t inode = status_of(work_ / "fifo").st_ino;
    FifoReader reader(work_ / "fifo");
    const Result r = run({"-i", "d", "-o", o});
    EXPECT_TRUE(is_the_packfile(reader.join()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISFIFO(status_of(work_ / "fifo").st_mode));
    EXPECT_EQ(status_of(work_ / "fifo").st_ino, inode);
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(work_ / "to_fifo")));

  // Standard output, a pipe here: the packfile and nothing else, not even the closing newline.
  Result r = run({"-i", "d", "-o", "/dev/stdout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_the_packfile(Bytes(r.out.begin(), r.out.end())));

  // A link to a file: the file is replaced, the link stays; a dangling one makes the file it names.
  write_file(work_ / "old.pack", "old");
  fs::create_symlink("old.pack", work_ / "link.pack");
  fs::create_symlink("made.pack", work_ / "dangling.pack");
  for (const std::string o : {"link.pack", "dangling.pack"}) {
    r = run({"-i", "d", "-o", o});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(work_ / o))) << o;
  }
  EXPECT_TRUE(is_the_packfile(read_bytes(work_ / "old.pack")));
  EXPECT_TRUE(is_the_packfile(read_bytes(work_ / "made.pack")));

  // A directory and a socket: refused, named, untouched.
  fs::create_directories(work_ / "dir" / "inside");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (work_ / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::vector<std::pair<std::string, std::string>> refused = {{"dir", "a directory"}, {"sock", "a socket"}};
  for (const auto& [o, why] : refused) {
    const ino_t inode = status_of(work_ / o).st_ino;
    r = run({"-i", "d", "-o", o});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can't create file: " + o + ": it is " + why + "; only a regular file is replaced"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(status_of(work_ / o).st_ino, inode);
  }
  ::close(sock);
  EXPECT_EQ(names_in(work_ / "dir"), std::vector<std::string>{"inside"});
  // Nothing temporary was left anywhere.
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"d", "dangling.pack", "dir", "fifo", "link.pack", "made.pack",
                                                       "old.pack", "regular.pack", "sock", "to_fifo"}));
}

TEST_F(Targets, DeviceNodesAreWrittenIntoOrRefusedNeverReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  // The character device of the null device, and a block device (never opened), made here.
  ASSERT_EQ(::mknod((work_ / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((work_ / "block").c_str(), S_IFBLK | 0600, ::makedev(7, 250)), 0);
  const ino_t null_inode = status_of(work_ / "null").st_ino;
  Result r = run({"-i", "d", "-o", "null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISCHR(status_of(work_ / "null").st_mode));
  EXPECT_EQ(status_of(work_ / "null").st_ino, null_inode);
  EXPECT_EQ(status_of(work_ / "null").st_rdev, ::makedev(1, 3));

  r = run({"-i", "d", "-o", "block"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Can't create file: block: it is a block device"), std::string::npos) << r.err;
  EXPECT_TRUE(S_ISBLK(status_of(work_ / "block").st_mode));
}

TEST_F(Targets, AReadingRunRefusesWhatItMustNotReplaceAndMergesIntoItWithK) {
  write_file(work_ / "box" / "keep", "keep");
  fs::copy_file(work_ / "regular.pack", work_ / "box" / "p.pack");
  write_file(root_ / "home" / "mine", "mine");
  RunOptions home;
  home.in_child = [this] { ::setenv("HOME", (root_ / "home").c_str(), 1); };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {".", "it holds the working directory"}, {"..", "it holds the working directory"},
      {"/", "it is the root directory"},       {(root_ / "home").string(), "it holds the home directory"},
      {"box", "it holds the packfile"},        {"/proc", "it is a mount point"},
  };
  const Snapshot before = snapshot(root_);
  for (const auto& [o, why] : refused) {
    SCOPED_TRACE(o);
    const Result r = run({"-i", "box/p.pack", "-o", o}, home);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Refusing to replace " + o + ": " + why + " (-k extracts into it"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(snapshot(root_), before);

  // -k and -K extract into the working directory and into the directory above it.
  Result r = run({"-i", "box/p.pack", "-o", ".", "-k"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(work_ / "a.txt"), read_file(work_ / "d" / "a.txt"));
  EXPECT_EQ(read_file(work_ / "sub" / "b"), "b");
  r = run({"-i", "box/p.pack", "-o", "..", "-K"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ / "sub" / "b"), "b");
  EXPECT_EQ(read_file(root_ / "home" / "mine"), "mine");
  // -K into the directory of the packfile never replaces the packfile itself.
  write_file(work_ / "self" / "self.pack", "an entry named as the packfile");
  ASSERT_EQ(run({"-i", "self", "-o", "box/self.pack"}).status, 0);
  const Bytes self = read_bytes(work_ / "box" / "self.pack");
  r = run_in(work_ / "box", {"-i", "self.pack", "-o", ".", "-K"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Kept: ./self.pack (the packfile being read)"), std::string::npos) << r.err;
  EXPECT_EQ(read_bytes(work_ / "box" / "self.pack"), self);
  // No temporary tree stays in either.
  for (const fs::path& dir : {work_, root_}) {
    for (const std::string& name : names_in(dir)) EXPECT_EQ(name.find("vorcastrine"), std::string::npos) << name;
  }
}

TEST_F(Targets, ARunThatExtractsNothingLeavesNothingBehind) {
  write_file(work_ / "one" / "f", "f");
  RunOptions password;
  password.input = "pw\npw\n";
  ASSERT_EQ(run({"-i", "one", "-o", "locked.pack", "-l"}, password).status, 0);
  const std::vector<std::vector<std::string>> runs = {
      {"-i", "locked.pack", "-o", "out"},                    // a wrong password at the root
      {"-i", "locked.pack", "-o", "out", "-k"},              // the same, merging into nothing
      {"-i", "regular.pack", "-o", "out", "-s", "nothing"},  // a selection refused
  };
  for (const auto& words : runs) {
    SCOPED_TRACE(words.back());
    RunOptions wrong;
    wrong.input = "wrong\n";
    const Result r = run(words, wrong);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "out")));
    for (const std::string& name : names_in(work_)) EXPECT_EQ(name.find("vorcastrine"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace vorc::e2e
