// Sealed entries end to end: trees packed with -e under every kind of lock, extracted at one and
// eight threads; damage and tampering of sealed data and lock records; wrong and colliding
// passwords; self-destruction; -t without a password; a hostile lock record; and that without
// -e nothing changes. The runs use the program with light derivations (light_seal_main.cpp).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "header_reader.h"
#include "packfile/extension.h"
#include "section_bytes.h"
#include "streams/checksum.h"
#include "streams/seal.h"
#include "test_data.h"

namespace vorc::e2e {
namespace {

const std::vector<std::size_t> kSealSizes = {0, 1, 65535, 65536, 65537, (std::size_t{1} << 20) + 3};
const std::vector<std::string> kEncoders = {"ENCODE_HUFFMAN", "ENCODE_LZSS", "ENCODE_LZW", "CRYPT"};

Result sealed_run(const fs::path& dir, const std::vector<std::string>& args, const std::string& input, int threads = 1,
                  const char* program = VORC_LIGHT_SEAL) {
  RunOptions options;
  options.cwd = dir;
  options.input = input;
  options.in_child = [threads] { ::setenv("VORCASTRINE_THREADS", std::to_string(threads).c_str(), 1); };
  return run_program(program, args, options);
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The files of a tree: sub/f<i> of each size, with text-like content.
void make_tree(const fs::path& in) {
  fs::create_directories(in / "sub");
  for (std::size_t i = 0; i < kSealSizes.size(); ++i) {
    write_file(in / "sub" / numbered("f", static_cast<long>(i)), make_data(Kind::kText, kSealSizes[i], 7 + i));
  }
}

// Where in the packfile the 42 bytes of the n-th K record's payload begin.
std::size_t lock_payload_at(const Bytes& pack, std::size_t n = 0) {
  for (const std::size_t at : section_records(pack)) {
    if (pack[at] == 'K' && n-- == 0) return at + kRecordHeadSize;
  }
  ADD_FAILURE() << "no such K record";
  return 0;
}

// No 8 bytes of the packfile, in either order, are the checksum of any file's content.
void expect_no_content_checksum(const Bytes& pack, const fs::path& in) {
  for (const auto& entry : fs::recursive_directory_iterator(in)) {
    if (!entry.is_regular_file()) continue;
    const Bytes content = read_bytes(entry.path());
    const std::uint64_t sum = Checksum::of(content);
    for (const bool big : {true, false}) {
      std::uint8_t window[8];
      for (int i = 0; i < 8; ++i) window[i] = static_cast<std::uint8_t>(sum >> (big ? 56 - 8 * i : 8 * i));
      EXPECT_EQ(std::search(pack.begin(), pack.end(), window, window + 8), pack.end()) << entry.path();
    }
  }
}

// How a lock kind is set: the words and answers of the packing run, the answers of the reading one.
struct LockKind {
  std::string name;
  std::vector<std::string> pack_args;
  std::string pack_input;
  std::string read_input;
};

LockKind lock_kind(const std::string& kind, const std::string& codec) {
  const std::string menu = "1\n" + codec + "\n3\n";
  const std::size_t files = kSealSizes.size();
  if (kind == "root") return {kind, {"-a", codec, "-l", "-e"}, "pw\npw\n", "pw\n"};
  if (kind == "directory") return {kind, {"-x", "-e"}, "n\ny\npw\npw\nn\n" + repeat(menu, files), "pw\n"};
  if (kind == "file") {
    return {kind, {"-x", "-e"}, "n\nn\n" + repeat("1\n" + codec + "\n2\npw\npw\nn\n3\n", files), repeat("pw\n", files)};
  }
  // nested: the root's lock of -l, and the directory's of the user mode below it.
  return {kind, {"-x", "-l", "-e"}, "outer\nouter\nn\ny\ninner\ninner\nn\n" + repeat(menu, files), "outer\ninner\n"};
}

TEST(SealedEntries, RoundTripEveryCodecSizeAndLockAtOneAndEightThreads) {
  TempDir dir("sealed");
  make_tree(dir.path() / "in");
  for (const std::string& codec : kEncoders) {
    for (const std::string kind : {"root", "directory", "file", "nested"}) {
      SCOPED_TRACE(codec + ", " + kind);
      const LockKind lock = lock_kind(kind, codec);
      std::vector<std::string> pack_args = {"-i", "in", "-o", "p.pack"};
      pack_args.insert(pack_args.end(), lock.pack_args.begin(), lock.pack_args.end());
      const Result packed = sealed_run(dir.path(), pack_args, lock.pack_input);
      ASSERT_EQ(packed.status, 0) << packed.err;
      EXPECT_EQ(packed.err.find("outer"), std::string::npos);  // no password in any text
      const Bytes pack = read_bytes(dir.path() / "p.pack");
      const Packfile header = read_header(pack);
      ASSERT_TRUE(header.ok);
      for (const Record* file : header.files()) EXPECT_EQ(file->flags & 0x07, 5) << file->name;
      expect_no_content_checksum(pack, dir.path() / "in");
      if (kind == "root") {
        // The random bytes are drawn in the walk's order: eight threads pack the same bytes.
        ASSERT_EQ(
            sealed_run(dir.path(), {"-i", "in", "-o", "p8.pack", "-a", codec, "-l", "-e"}, lock.pack_input, 8).status,
            0);
        EXPECT_EQ(read_bytes(dir.path() / "p8.pack"), pack);
      }
      for (const int threads : {1, 8}) {
        fs::remove_all(dir.path() / "out");
        const Result read = sealed_run(dir.path(), {"-i", "p.pack", "-o", "out"}, lock.read_input, threads);
        EXPECT_EQ(read.status, 0) << read.err;
        expect_same_trees(dir.path() / "in", dir.path() / "out");
      }
    }
  }
}

// A sealed file that coding would make larger is sealed through the cipher instead, which keeps
// its size, on every route of the walk: coded straight into the packfile (one thread), in memory
// (a small file, eight), or in pieces (a large one with LZSS, eight). The prefix names the
// cipher, and the bytes are the same at any thread count.
TEST(SealedEntries, AFileCodingWouldGrowIsSealedThroughTheCipher) {
  TempDir dir("sealed-grown");
  write_file(dir.path() / "in" / "small", make_data(Kind::kRandom, 200'000, 5));
  write_file(dir.path() / "in" / "large", make_data(Kind::kRandom, (std::size_t{1} << 20) + 3, 6));
  for (const std::string codec : {"ENCODE_LZSS", "ENCODE_HUFFMAN", "ENCODE_LZW"}) {
    SCOPED_TRACE(codec);
    Bytes first;
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      const Result packed =
          sealed_run(dir.path(), {"-i", "in", "-o", "p.pack", "-a", codec, "-l", "-e"}, "pw\npw\n", threads);
      ASSERT_EQ(packed.status, 0) << packed.err;
      const Bytes pack = read_bytes(dir.path() / "p.pack");
      const Packfile header = read_header(pack);
      ASSERT_TRUE(header.ok);
      ASSERT_EQ(header.files().size(), 2u);
      for (const Record* file : header.files()) {
        EXPECT_EQ(file->packed, sealed_size(file->size) + 1) << file->name;
        EXPECT_EQ(pack[file->offset + 1], 3) << file->name;  // the prefix's codec: the cipher
      }
      if (first.empty()) first = pack;
      EXPECT_EQ(pack, first);
      fs::remove_all(dir.path() / "out");
      const Result read = sealed_run(dir.path(), {"-i", "p.pack", "-o", "out"}, "pw\n", threads);
      EXPECT_EQ(read.status, 0) << read.err;
      expect_same_trees(dir.path() / "in", dir.path() / "out");
    }
  }
}

// A packed tree of sub (locked, sealed, self-destructing) holding a, and b beside it.
struct SelfDestructing {
  TempDir dir{"sealed-sd"};
  Bytes pack;
  SelfDestructing() {
    fs::create_directories(dir.path() / "in" / "sub");
    write_file(dir.path() / "in" / "sub" / "a", make_data(Kind::kText, 300, 3));
    write_file(dir.path() / "in" / "b", std::string("beside"));
    // The answers in the order the walk asks: the root, then its entries as the system lists them.
    std::string answers = "n\n";
    for (const auto& entry : fs::directory_iterator(dir.path() / "in")) {
      answers += entry.path().filename() == "sub" ? "y\npw\npw\ny\n1\nENCODE_LZSS\n3\n" : "1\nENCODE_LZSS\n3\n";
    }
    const Result r = sealed_run(dir.path(), {"-i", "in", "-o", "p.pack", "-x", "-e"}, answers);
    EXPECT_EQ(r.status, 0) << r.err;
    pack = read_bytes(dir.path() / "p.pack");
  }
  Result read(const Bytes& bytes, const std::string& password, const std::vector<std::string>& more = {}) {
    write_file(dir.path() / "q.pack", bytes);
    fs::remove_all(dir.path() / "out");
    std::vector<std::string> args = {"-i", "q.pack", "-o", "out"};
    args.insert(args.end(), more.begin(), more.end());
    return sealed_run(dir.path(), args, password + "\n" + password + "\n");
  }
};

TEST(SealedEntries, EveryChangedByteOfSealedDataOrLockRecordFailsAndDestroysNothing) {
  SelfDestructing t;
  const Packfile header = read_header(t.pack);
  const Record* a = header.file("a");
  ASSERT_NE(a, nullptr);
  std::vector<std::size_t> positions;
  for (std::size_t i = a->offset; i < a->offset + a->packed - 1; ++i) positions.push_back(i);
  const std::size_t record = lock_payload_at(t.pack);
  for (std::size_t i = record; i < record + 42; ++i) positions.push_back(i);
  const std::string content = read_file(t.dir.path() / "in" / "sub" / "a");
  for (const std::size_t at : positions) {
    SCOPED_TRACE("byte " + std::to_string(at));
    Bytes changed = t.pack;
    changed[at] ^= 0x5A;
    const Result r = t.read(changed, "pw");
    EXPECT_EQ(r.err.find("destroyed"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(t.dir.path() / "q.pack"), changed);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fs::exists(t.dir.path() / "out" / "sub" / "a") &&
                 read_file(t.dir.path() / "out" / "sub" / "a") != content);
    if (at < record) {
      const bool named = r.err.find("Authentication failed (chunk 1 of 1): sub/a") != std::string::npos ||
                         r.err.find("Sealed data of an unknown kind, not extracted: sub/a") != std::string::npos;
      EXPECT_TRUE(named) << r.err;
      EXPECT_EQ(read_file(t.dir.path() / "out" / "b"), "beside");
    }
  }
}

// Identical files below a sealed lock never share data (each is sealed under its own key, and
// sharing would tell that they are equal), and a symbolic link there stays a placeholder of code
// 5 without data: nothing below a sealed lock is readable by a reader of the format alone. On
// several threads too, where a file of a size met twice is otherwise read whole to be compared:
// a sealed one never is, and its data are sealed like any other's.
TEST(SealedEntries, IdenticalFilesBelowASealedLockShareNothing) {
  const std::string text = testdata::make_string(Kind::kText, 3000, 5);
  for (const int threads : {1, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    TempDir dir("sealed-copies");
    write_file(dir.path() / "in" / "a", text);
    write_file(dir.path() / "in" / "b", text);
    fs::create_symlink("a", dir.path() / "in" / "l");
    ASSERT_EQ(sealed_run(dir.path(), {"-i", "in", "-o", "p.pack", "-l", "-e"}, "pw\npw\n", threads).status, 0);
    const Bytes pack = read_bytes(dir.path() / "p.pack");
    const Packfile header = read_header(pack);
    ASSERT_TRUE(header.ok);
    EXPECT_NE(header.file("a")->offset, header.file("b")->offset);
    EXPECT_EQ(header.file("l")->flags & 7, 5);
    EXPECT_EQ(header.file("l")->packed, 1u);
    const std::string bytes(pack.begin(), pack.end());
    EXPECT_EQ(bytes.find(text.substr(0, 16)), std::string::npos) << "plain text in a sealed packfile";
    const Result out = sealed_run(dir.path(), {"-i", "p.pack", "-o", "out"}, "pw\n", threads);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(read_file(dir.path() / "out" / "a"), text);
    EXPECT_EQ(read_file(dir.path() / "out" / "b"), text);
    EXPECT_EQ(fs::read_symlink(dir.path() / "out" / "l"), "a");
  }
}

// A sealed file with a long name is made under its full name, so a chunk that fails takes away
// that file, never the one its alias names nor a good copy already in the output.
TEST(SealedEntries, AFailedChunkOfALongNamedFileRemovesOnlyItsOwnPartialFile) {
  TempDir dir("sealed-long");
  const std::string long_name(70, 'L');
  write_file(dir.path() / "in" / "victim", "precious");
  write_file(dir.path() / "in" / long_name, make_data(Kind::kText, 3000, 5));
  ASSERT_EQ(sealed_run(dir.path(), {"-i", "in", "-o", "p.pack", "-l", "-e", "-a", "ENCODE_LZSS"}, "pw\npw\n").status,
            0);
  Bytes pack = read_bytes(dir.path() / "p.pack");
  const Packfile header = read_header(pack);
  const Record* sealed = nullptr;
  for (const Record* r : header.files()) {
    if (r->name != "victim") sealed = r;
  }
  ASSERT_NE(sealed, nullptr);
  pack[sealed->offset + sealed->packed - 2] ^= 0x5A;  // the last chunk's tag
  write_file(dir.path() / "q.pack", pack);
  for (const bool over_a_copy : {false, true}) {
    SCOPED_TRACE(over_a_copy ? "-K over a good copy" : "a new output");
    const fs::path out = dir.path() / (over_a_copy ? "kept" : "new");
    if (over_a_copy) write_file(out / long_name, "the user's good copy");
    std::vector<std::string> args = {"-i", "q.pack", "-o", out.filename().string()};
    if (over_a_copy) args.push_back("-K");
    const Result r = sealed_run(dir.path(), args, "pw\n");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(long_name), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out / "victim"), "precious");
    if (over_a_copy) {
      EXPECT_EQ(read_file(out / long_name), "the user's good copy");
    } else {
      EXPECT_FALSE(fs::exists(out / long_name));
    }
  }
}

TEST(SealedEntries, AWrongPasswordDestroysAndZeroesTheLockRecordARightOneExtracts) {
  SelfDestructing t;
  const Result right = t.read(t.pack, "pw");
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(read_file(t.dir.path() / "out" / "sub" / "a"), read_file(t.dir.path() / "in" / "sub" / "a"));

  const Result wrong = t.read(t.pack, "nope");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("Entry destroyed, sorry"), std::string::npos) << wrong.err;
  // The lock record's salt and check value are gone: nothing left to test guesses against.
  const Bytes after = read_bytes(t.dir.path() / "q.pack");
  const std::size_t record = lock_payload_at(t.pack);
  for (const std::size_t field : {9, 25}) {
    const auto value = t.pack.begin() + static_cast<std::ptrdiff_t>(record + field);
    EXPECT_EQ(std::search(after.begin(), after.end(), value, value + 16), after.end()) << field;
  }
  const Packfile header = read_header(after);
  ASSERT_TRUE(header.ok);
  EXPECT_NE(header.file("b"), nullptr);
  EXPECT_EQ(header.file("a"), nullptr);
  // The rest still reads, and the section still verifies.
  const Result again = t.read(after, "");
  EXPECT_EQ(again.err.find("Extension damaged"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(t.dir.path() / "out" / "b"), "beside");
}

// A run killed between a sealed destruction's header and the rest (crafted: the header written
// back, the old section and the sealed data still there) leaves the salt, the check value and
// the sealed data under "[destroyed]"; the next reading run zeroes them, asking nothing, and
// the section still verifies.
TEST(SealedEntries, AReadingRunFinishesAnInterruptedDestruction) {
  SelfDestructing t;
  ASSERT_EQ(t.read(t.pack, "nope").status, 1);
  const Bytes done = read_bytes(t.dir.path() / "q.pack");
  const Packfile was = read_header(t.pack);
  const Packfile now = read_header(done);
  ASSERT_TRUE(was.ok && now.ok);
  ASSERT_EQ(was.header_offset, now.header_offset);
  const Record* a = was.file("a");
  ASSERT_NE(a, nullptr);
  Bytes undone = done;
  const SectionPlace old_section = section_of(t.pack);
  std::copy(t.pack.begin() + static_cast<std::ptrdiff_t>(old_section.start),
            t.pack.begin() + static_cast<std::ptrdiff_t>(old_section.end),
            undone.begin() + static_cast<std::ptrdiff_t>(old_section.start));
  std::copy_n(t.pack.begin() + a->offset, a->packed - 1, undone.begin() + a->offset);
  ASSERT_NE(undone, done);

  const Result r = t.read(undone, "");
  EXPECT_EQ(r.err.find("Password"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(t.dir.path() / "out" / "b"), "beside");
  const Bytes after = read_bytes(t.dir.path() / "q.pack");
  const std::size_t record = lock_payload_at(t.pack);
  for (const std::size_t field : {9, 25}) {
    const auto value = t.pack.begin() + static_cast<std::ptrdiff_t>(record + field);
    EXPECT_EQ(std::search(after.begin(), after.end(), value, value + 16), after.end()) << field;
  }
  const Packfile left = read_header(after);
  const Record* gone = left.file("[destroyed]");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(Bytes(after.begin() + gone->offset, after.begin() + gone->offset + gone->packed - 1),
            Bytes(gone->packed - 1, 0));
  const Result again = t.read(after, "");
  EXPECT_EQ(again.err.find("Extension damaged"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(t.dir.path() / "out" / "b"), "beside");
}

// A destroyed entry leaves nothing of its records behind, sealed or not: neither its full name
// nor its mode and time are in the packfile's bytes once one wrong password destroyed it, while
// the file beside it still extracts under its own long name, with its mode and time.
TEST(DestroyedEntries, LeaveNoRecordsBehind) {
  const std::string gone(70, 'L'), kept(70, 'K');
  for (const bool sealed : {true, false}) {
    SCOPED_TRACE(sealed ? "sealed" : "the format's lock");
    TempDir dir("destroyed-records");
    const fs::path in = dir.path() / "in";
    fs::create_directories(in);
    write_file(in / gone, std::string("secret"));
    write_file(in / kept, std::string("beside"));
    ::chmod((in / kept).c_str(), 0640);
    // The root not locked; the long-named file locked with self-destruction, the other as it is.
    std::string answers = "n\n";
    for (const auto& entry : fs::directory_iterator(in))
      answers += entry.path().filename() == gone ? "2\npw\npw\ny\n3\n" : "3\n";
    std::vector<std::string> args = {"-i", "in", "-o", "p.pack", "-x"};
    if (sealed) args.push_back("-e");
    ASSERT_EQ(sealed_run(dir.path(), args, answers).status, 0);

    struct stat st {};
    ASSERT_EQ(::stat((in / gone).c_str(), &st), 0);
    Bytes times(2 + 8 + 4);
    const std::uint64_t mode = st.st_mode & 07777, seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                        nanoseconds = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    for (int i = 0; i < 2; ++i) times[i] = static_cast<std::uint8_t>(mode >> (8 - 8 * i));
    for (int i = 0; i < 8; ++i) times[2 + i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) times[10 + i] = static_cast<std::uint8_t>(nanoseconds >> (24 - 8 * i));
    const auto holds = [](const Bytes& pack, const Bytes& what) {
      return std::search(pack.begin(), pack.end(), what.begin(), what.end()) != pack.end();
    };
    const Bytes name(gone.begin(), gone.end());
    const Bytes before = read_bytes(dir.path() / "p.pack");
    ASSERT_TRUE(holds(before, name) && holds(before, times)) << "nothing to remove, the test shows nothing";

    const Result wrong = sealed_run(dir.path(), {"-i", "p.pack", "-o", "out"}, "nope\nnope\n");
    EXPECT_NE(wrong.err.find("Entry destroyed, sorry"), std::string::npos) << wrong.err;
    const Bytes after = read_bytes(dir.path() / "p.pack");
    EXPECT_FALSE(holds(after, name));
    EXPECT_FALSE(holds(after, times));

    fs::remove_all(dir.path() / "out");
    const Result again = sealed_run(dir.path(), {"-i", "p.pack", "-o", "out"}, "");
    EXPECT_EQ(again.err.find("Extension damaged"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(dir.path() / "out" / kept), "beside") << again.err;
    struct stat out {};
    ASSERT_EQ(::stat((dir.path() / "out" / kept).c_str(), &out), 0);
    EXPECT_EQ(out.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((in / kept).c_str(), &st), 0);
    EXPECT_EQ(out.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(out.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  }
}

// A reading run writes no lock record, so a lock it is asked for on an entry that holds a sealed
// lock or lies below one is refused, though a destruction writes the header back: the old
// password still opens it and the header keeps the value made from its key, never the format's
// hash of a password typed nor the self-destruction bit.
TEST(SealedEntries, ALockAskedForInAReadingRunOnSealedDataIsRefused) {
  TempDir dir("sealed-relock");
  write_file(dir.path() / "in" / "s" / "u" / "t" / "f", std::string("deep"));
  // root, s (sealed), u, t (sealed, self-destructing), f; -l seals the root too.
  const Result packed = sealed_run(dir.path(), {"-i", "in", "-o", "p.pack", "-x", "-l", "-e"},
                                   "outer\nouter\nn\ny\npw\npw\nn\nn\ny\nin\nin\ny\n3\n");
  ASSERT_EQ(packed.status, 0) << packed.err;
  const Bytes before = read_bytes(dir.path() / "p.pack");
  const auto child = [](const Record& r, const std::string& name) -> const Record& {
    for (const Record& c : r.children) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << "no " << name;
    return r;
  };
  const std::string refused = "its data are sealed, and only a packing run seals a lock (pack again with -e)";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string answers;  // t gets a wrong password, so the header is written back
    std::vector<std::string> frames;
  } cases[] = {
      {"the questions of -x",
       {"-x"},
       "outer\nn\npw\ny\ny\nno\nno\n",
       {"Can't lock s: " + refused, "Can't lock u: " + refused}},
      {"-l", {"-l"}, "outer\npw\nno\nno\nnew\nnew\n", {"Can't lock root: " + refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir.path() / "q.pack", before);
    fs::remove_all(dir.path() / "out");
    std::vector<std::string> args = {"-i", "q.pack", "-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = sealed_run(dir.path(), args, c.answers);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Entry destroyed, sorry"), std::string::npos) << r.err;
    for (const std::string& frame : c.frames) EXPECT_NE(r.err.find(error_frame(frame)), std::string::npos) << r.err;
    const Packfile was = read_header(before);
    const Packfile now = read_header(read_bytes(dir.path() / "q.pack"));
    ASSERT_TRUE(was.ok && now.ok);
    const Record& s = child(now.root, "s");
    EXPECT_EQ(now.root.flags, 0x80);
    EXPECT_EQ(now.root.hash, was.root.hash);
    EXPECT_EQ(s.flags, 0x80);
    EXPECT_EQ(s.hash, child(was.root, "s").hash);
    EXPECT_EQ(child(s, "u").flags, 0);
    EXPECT_EQ(child(child(s, "u"), "[destroyed]").flags, 0);
    // The old passwords still open what is left (the destroyed file is reported, not extracted).
    fs::remove_all(dir.path() / "out");
    const Result again = sealed_run(dir.path(), {"-i", "q.pack", "-o", "out"}, "outer\npw\n");
    EXPECT_EQ(again.err.find("access denied"), std::string::npos) << again.err;
    EXPECT_TRUE(fs::is_directory(dir.path() / "out" / "s" / "u")) << again.err;
  }
}

// The format's password hash (h = 5h + signed byte, complemented when negative, mod 65535).
std::uint32_t format_hash(const std::string& s) {
  std::int32_t h = 0;
  for (const char c : s)
    h = static_cast<std::int32_t>(static_cast<std::uint32_t>(h) * 5u +
                                  static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c))));
  if (h < 0) h = ~h;
  return static_cast<std::uint32_t>(h) % 65535u;
}

// A printable password of 8 bytes whose format hash is value.
std::string colliding_with(std::uint32_t value) {
  std::mt19937 rng(11);
  std::string s(8, 'a');
  for (int tries = 0; tries < 50'000'000; ++tries) {
    for (char& c : s) c = static_cast<char>(0x21 + rng() % 94);
    if (format_hash(s) == value) return s;
  }
  return "";
}

// The full listing shows every lock as it is, the root's on a line of its own, and names the
// coding of a file of the extension's code.
TEST(SealedEntries, TheFullListingShowsSealedAndSelfDestructingLocksAndTheRoots) {
  SelfDestructing t;
  write_file(t.dir.path() / "t.pack", t.pack);
  Result r = sealed_run(t.dir.path(), {"-f", "-i", "t.pack"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> fields;  // codec, lock and path of each line
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string w[9];
    for (std::string& field : w) words >> field;
    fields.push_back(w[0] + " " + w[6] + " " + w[7] + " " + w[8]);
  }
  std::sort(fields.begin() + 1, fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"r - - ./", "- lzss - b", "- sealed - sub/a",
                                              "d - sealed-self-destructs sub/", "x - - (dead"}));
  // The root sealed by -e alone, and locked by -l alone.
  write_file(t.dir.path() / "one" / "f", std::string("f"));
  ASSERT_EQ(sealed_run(t.dir.path(), {"-i", "one", "-o", "e.pack", "-e"}, "pw\npw\n").status, 0);
  ASSERT_EQ(sealed_run(t.dir.path(), {"-i", "one", "-o", "l.pack", "-l"}, "pw\npw\n").status, 0);
  for (const auto& [pack, root] :
       std::vector<std::pair<std::string, std::string>>{{"e.pack", " - sealed ./\n"}, {"l.pack", " - locked ./\n"}}) {
    r = sealed_run(t.dir.path(), {"-f", "-i", pack}, "");
    EXPECT_EQ(r.out.substr(0, 2), "r ") << r.out;
    EXPECT_NE(r.out.find(root), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("code-5"), std::string::npos) << r.out;
  }
}

TEST(SealedEntries, PasswordsThatCollideUnderTheFormatsHashAreDenied) {
  SelfDestructing t;
  const Packfile header = read_header(t.pack);
  const auto sub = std::find_if(header.root.children.begin(), header.root.children.end(),
                                [](const Record& r) { return r.name == "sub"; });
  ASSERT_TRUE(sub != header.root.children.end() && sub->hash);
  // What the header holds, and what the format's hash of the right password is.
  for (const std::uint32_t target : {std::uint32_t{*sub->hash}, format_hash("pw")}) {
    const std::string guess = colliding_with(target);
    ASSERT_FALSE(guess.empty());
    ASSERT_NE(guess, "pw");
    const Result r = t.read(t.pack, guess, {"-v"});  // viewing asks too
    EXPECT_NE(r.err.find("access denied: sub"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
  }
}

TEST(SealedEntries, AReaderOfTheFormatAloneNeverDecodesNorDestroys) {
  // Without the section (its tail's magic gone) the program reads the packfile as a reader that
  // knows only the format does: the header's value is the only check, and code 5 has no decoder.
  SelfDestructing t;
  Bytes plain_view = t.pack;
  const std::uint32_t end = read_header(t.pack).header_offset;
  std::fill(plain_view.begin() + end - 8, plain_view.begin() + end, 0);
  const Packfile header = read_header(plain_view);
  const auto sub = std::find_if(header.root.children.begin(), header.root.children.end(),
                                [](const Record& r) { return r.name == "sub"; });
  ASSERT_TRUE(sub != header.root.children.end() && sub->hash);
  EXPECT_EQ(sub->flags, 0x80);  // self-destruction is in the lock record alone
  // The right password is denied, and nothing is destroyed.
  Result r = t.read(plain_view, "pw");
  EXPECT_NE(r.err.find("access denied: sub"), std::string::npos) << r.err;
  EXPECT_EQ(read_bytes(t.dir.path() / "q.pack"), plain_view);
  // A password that matches the header's value is granted, and the file is skipped.
  r = t.read(plain_view, colliding_with(*sub->hash));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unknown algorithm (code 5), not extracted: sub/a"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(t.dir.path() / "out" / "sub" / "a"));
  EXPECT_EQ(read_bytes(t.dir.path() / "q.pack"), plain_view);
}

TEST(SealedEntries, TestingChecksSealedDataWithoutAPassword) {
  SelfDestructing t;
  write_file(t.dir.path() / "q.pack", t.pack);
  Result r = sealed_run(t.dir.path(), {"-i", "q.pack", "-t"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sub/a: OK (sealed, not decrypted)"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Password"), std::string::npos);
  Bytes changed = t.pack;
  changed[read_header(t.pack).file("a")->offset + 30] ^= 1;
  write_file(t.dir.path() / "q.pack", changed);
  r = sealed_run(t.dir.path(), {"-i", "q.pack", "-t"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("sub/a: Checksum mismatch"), std::string::npos) << r.out;
}

TEST(SealedEntries, AFileBelowASealedLockWhoseDataAreNotSealedIsRefused) {
  SelfDestructing t;
  Bytes changed = t.pack;
  // The record of a ('F' "a" 0 size offset packed flags): its flags from code 5 to code 2 (LZSS).
  const Packfile header = read_header(t.pack);
  const std::string record = std::string("Fa") + '\0';
  auto at = std::search(changed.begin() + header.header_offset, changed.end(), record.begin(), record.end());
  const std::size_t flags = static_cast<std::size_t>(at - changed.begin()) + 3 + 12;
  ASSERT_EQ(changed[flags], 0x05);
  changed[flags] = 0x02;
  const Result r = t.read(changed, "pw");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Not sealed below a sealed lock, not extracted: sub/a"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(t.dir.path() / "out" / "sub" / "a"));
}

TEST(SealedEntries, ALockRecordAskingForFourGiBIsRefusedWithLittleMemory) {
  SelfDestructing t;
  Bytes changed = t.pack;
  const std::size_t record = lock_payload_at(changed);
  const std::uint32_t kib = 4u << 20;
  for (int i = 0; i < 4; ++i) changed[record + 5 + i] = static_cast<std::uint8_t>(kib >> (24 - 8 * i));
  reseal_section(changed);
  write_file(t.dir.path() / "q.pack", changed);
  const Result r = sealed_run(t.dir.path(), {"-f", "%M", "-o", "rss.txt", VORC_LIGHT_SEAL, "-i", "q.pack", "-o", "out"},
                              "pw\npw\n", 1, "/usr/bin/time");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("KiB"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("destroyed"), std::string::npos) << r.err;
  // The peak in KiB is the last line (after "Command exited with non-zero status 1").
  std::string rss = read_file(t.dir.path() / "rss.txt");
  while (!rss.empty() && rss.back() == '\n') rss.pop_back();
  EXPECT_LT(std::stol(rss.substr(rss.rfind('\n') + 1)), 64L << 10) << rss;
}

TEST(SealedEntries, TheOptionAloneSealsTheRootAndAFormatLockStaysTheFormats) {
  TempDir dir("sealed-alone");
  make_tree(dir.path() / "in");
  write_file(dir.path() / "in" / "noise", make_data(Kind::kRandom, 4096, 11));
  // -e without a lock asks for the root's password as -l -e does, and no file is in the clear.
  const Result packed = sealed_run(dir.path(), {"-i", "in", "-o", "e.pack", "-e"}, "pw\npw\n", 4);
  ASSERT_EQ(packed.status, 0) << packed.err;
  const Bytes pack = read_bytes(dir.path() / "e.pack");
  const Packfile header = read_header(pack);
  ASSERT_TRUE(header.ok);
  EXPECT_EQ(header.root.flags & 0x80, 0x80);
  for (const Record* file : header.files()) EXPECT_EQ(file->flags & 0x07, 5) << file->name;
  expect_no_content_checksum(pack, dir.path() / "in");
  // Random bytes pass every codec nearly as they are: any 8 of them in a row would be the clear.
  const Bytes noise = read_bytes(dir.path() / "in" / "noise");
  for (std::size_t at = 0; at + 8 <= noise.size(); at += 64) {
    EXPECT_EQ(std::search(pack.begin(), pack.end(), noise.begin() + at, noise.begin() + at + 8), pack.end()) << at;
  }
  const Result read = sealed_run(dir.path(), {"-i", "e.pack", "-o", "out"}, "pw\n", 4);
  EXPECT_EQ(read.status, 0) << read.err;
  expect_same_trees(dir.path() / "in", dir.path() / "out");
  // No password typed: nothing is written in the clear instead.
  const Result none = sealed_run(dir.path(), {"-i", "in", "-o", "n.pack", "-e"}, "", 1);
  EXPECT_EQ(none.status, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "n.pack"));
  // The user mode sets its own locks: none set, nothing sealed, and nothing written.
  write_file(dir.path() / "one" / "a", std::string("alone"));
  const Result unlocked =
      sealed_run(dir.path(), {"-i", "one", "-o", "x.pack", "-x", "-e"}, "n\n1\nENCODE_LZSS\n3\n", 1);
  EXPECT_EQ(unlocked.status, 1);
  EXPECT_NE(unlocked.err.find("Nothing sealed: -e asks for encryption"), std::string::npos) << unlocked.err;
  EXPECT_FALSE(fs::exists(dir.path() / "x.pack"));
  // The plain layout has no room for a sealed lock's records.
  const Result refused = sealed_run(dir.path(), {"-i", "in", "-o", "ep.pack", "-e", "-p"}, "pw\npw\n", 1);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("-e and -p can't go together"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dir.path() / "ep.pack"));
  // A lock without -e is the format's: no section, the password's hash in the header.
  ASSERT_EQ(sealed_run(dir.path(), {"-i", "in", "-o", "l.pack", "-l"}, "abc\nabc\n", 4, VORC_BINARY).status, 0);
  const Packfile plain = read_header(read_bytes(dir.path() / "l.pack"));
  EXPECT_EQ(plain.root.hash, std::optional<std::uint16_t>(3014));
  EXPECT_EQ(plain.root.flags, 0x80);
}

// Updates and deletions below sealed locks: each lock on the way asks for its password once; the
// right ones let new and replaced files in, sealed under the same chain of keys (a replaced file
// keeps its own lock), and let a deletion through; a wrong one denies with status 1, leaves the
// packfile as it was and destroys nothing, self-destruction or not.
TEST(SealedUpdates, AskThePasswordsOnTheWaySealWhatTheyPackAndAWrongOneDestroysNothing) {
  struct Row {
    std::string name;
    std::vector<std::string> pack_args;
    std::string pack_input;
    std::string passwords;   // of the locks on the way to sub/f1 and sub/f2
    std::string read_input;  // of every lock, reading
    bool new_sealed;         // whether sub/new lies below a sealed lock
  };
  const std::string menu = "1\nENCODE_LZSS\n3\n";
  const std::string file_menu = "1\nENCODE_HUFFMAN\n2\npw\npw\nn\n3\n";
  const std::vector<Row> rows = {
      {"root", {"-l", "-e", "-a", "ENCODE_LZW"}, "pw\npw\n", "pw\n", "pw\n", true},
      {"self-destructing directory", {"-x", "-e"}, "n\ny\npw\npw\ny\n" + repeat(menu, 3), "pw\n", "pw\npw\n", true},
      {"file", {"-x", "-e"}, "n\nn\n" + repeat(file_menu, 3), "pw\n", "pw\npw\npw\n", false},
      {"nested",
       {"-x", "-l", "-e"},
       "outer\nouter\nn\ny\ninner\ninner\nn\n" + repeat(menu, 3),
       "outer\ninner\n",
       "outer\ninner\n",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("sealed-update");
    const fs::path in = dir.path() / "in";
    for (int i = 0; i < 3; ++i) {
      write_file(in / "sub" / numbered("f", i), make_data(Kind::kText, std::vector<std::size_t>{1, 3000, 70000}[i], i));
    }
    std::vector<std::string> pack_args = {"-i", "in", "-o", "p.pack"};
    pack_args.insert(pack_args.end(), row.pack_args.begin(), row.pack_args.end());
    ASSERT_EQ(sealed_run(dir.path(), pack_args, row.pack_input).status, 0);
    const Packfile old = read_header(read_bytes(dir.path() / "p.pack"));
    write_file(in / "sub" / "f1", make_data(Kind::kText, 4321, 9));
    set_time(in / "sub" / "f1", 1800000000);
    write_file(in / "sub" / "new", make_data(Kind::kText, 66000, 10));
    Bytes before = read_bytes(dir.path() / "p.pack");

    for (const std::vector<std::string>& args : {std::vector<std::string>{"-u", "-i", "in", "-o", "p.pack"},
                                                 std::vector<std::string>{"-d", "sub/f2", "-i", "p.pack"}}) {
      const Result denied = sealed_run(dir.path(), args, "wrong\nwrong\n");
      EXPECT_EQ(denied.status, 1) << denied.err;
      EXPECT_NE(denied.err.find(args[0] == "-u" ? "Not updated: sub/f1" : "Not deleted: sub/f2"), std::string::npos)
          << denied.err;
      EXPECT_EQ(denied.err.find("destroyed"), std::string::npos) << denied.err;
      // A new file outside every lock is added all the same.
      if (row.new_sealed || args[0] == "-d") {
        EXPECT_EQ(read_bytes(dir.path() / "p.pack"), before);
      }
      before = read_bytes(dir.path() / "p.pack");
    }

    const Result updated = sealed_run(dir.path(), {"-u", "-i", "in", "-o", "p.pack"}, row.passwords, 4);
    ASSERT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(updated.err.find("inner"), std::string::npos);  // no password in any text
    const Packfile now = read_header(read_bytes(dir.path() / "p.pack"));
    ASSERT_TRUE(now.ok);
    EXPECT_EQ(now.file("f1")->flags, old.file("f1")->flags);
    EXPECT_EQ(now.file("f1")->hash, old.file("f1")->hash);
    EXPECT_EQ(now.file("new")->flags & 0x07, row.new_sealed ? 5 : 2);
    const Result deleted = sealed_run(dir.path(), {"-d", "sub/f2", "-i", "p.pack"}, row.passwords);
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_NE(deleted.err.find("Deleted: sub/f2"), std::string::npos) << deleted.err;
    fs::remove(in / "sub" / "f2");
    fs::create_directories(dir.path() / "sealed");

    // Nothing of the sealed files' contents is in the clear.
    for (const char* name : {"f0", "f1", "new"}) {
      if (std::string(name) != "new" || row.new_sealed) fs::copy(in / "sub" / name, dir.path() / "sealed" / name);
    }
    expect_no_content_checksum(read_bytes(dir.path() / "p.pack"), dir.path() / "sealed");
    const Result t = sealed_run(dir.path(), {"-t", "-i", "p.pack", "-n", "[[]destroyed]"}, "");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("3 files verified, 0 damaged"), std::string::npos) << t.out;
    const Result read = sealed_run(dir.path(), {"-i", "p.pack", "-o", "out", "-n", "[[]destroyed]"}, row.read_input, 4);
    EXPECT_EQ(read.status, 0) << read.err;
    expect_same_trees(in, dir.path() / "out");
  }
}

// An update below a sealed root killed at each write and each sync leaves the old packfile,
// verified, or the new one; the next update finishes it with the same bytes.
TEST(SealedUpdates, KilledAtAnyWriteLeavesTheOldOrTheNew) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir("sealed-update-killed");
  const fs::path in = dir.path() / "in";
  write_file(in / "sub" / "a", make_data(Kind::kText, 5000, 1));
  write_file(in / "b", make_data(Kind::kText, 70000, 2));
  ASSERT_EQ(sealed_run(dir.path(), {"-i", "in", "-o", "p.pack", "-l", "-e"}, "pw\npw\n").status, 0);
  const Bytes original = read_bytes(dir.path() / "p.pack");
  write_file(in / "sub" / "a", make_data(Kind::kText, 6000, 3));
  write_file(in / "sub" / "c", make_data(Kind::kText, 140000, 4));
  ASSERT_EQ(sealed_run(dir.path(), {"-u", "-i", "in", "-o", "p.pack"}, "pw\n").status, 0);
  const Bytes updated = read_bytes(dir.path() / "p.pack");
  const std::uint32_t new_header = read_header(updated).header_offset;
  // The random bytes are drawn in the walk's order: eight threads update to the same bytes.
  write_file(dir.path() / "p.pack", original);
  ASSERT_EQ(sealed_run(dir.path(), {"-u", "-i", "in", "-o", "p.pack"}, "pw\n", 8).status, 0);
  EXPECT_EQ(read_bytes(dir.path() / "p.pack"), updated);
  for (const char* kind : {"pwrite64", "fsync"}) {
    for (int when = 1;; ++when) {
      const std::string call = std::string(kind) + ":when=" + std::to_string(when);
      SCOPED_TRACE(call);
      write_file(dir.path() / "p.pack", original);
      RunOptions killed;
      killed.cwd = dir.path();
      killed.input = "pw\n";
      killed.prefix = {"strace", "-f", "-o", "/dev/null", "-e", "inject=" + call + ":signal=SIGKILL"};
      const Result k = run_program(VORC_LIGHT_SEAL, {"-u", "-i", "in", "-o", "p.pack"}, killed);
      ASSERT_FALSE(k.timed_out) << k.err;
      const Bytes left = read_bytes(dir.path() / "p.pack");
      const Packfile p = read_header(left);
      ASSERT_TRUE(p.ok) << "the header tore";
      const Bytes& expected = p.header_offset == new_header ? updated : original;
      ASSERT_GE(left.size(), expected.size());
      EXPECT_EQ(expected, Bytes(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(expected.size())));
      const Result t = sealed_run(dir.path(), {"-t", "-i", "p.pack"}, "");
      EXPECT_EQ(t.status, 0) << t.err;
      EXPECT_NE(t.out.find(std::to_string(p.header_offset == new_header ? 3 : 2) + " files verified, 0 damaged"),
                std::string::npos)
          << t.out;
      const Result again = sealed_run(dir.path(), {"-u", "-i", "in", "-o", "p.pack"}, "pw\n");
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(read_bytes(dir.path() / "p.pack"), updated) << "the next update did not finish it";
      if (!k.signalled()) break;
      ASSERT_LT(when, 200);
    }
  }
}

}  // namespace
}  // namespace vorc::e2e
