// Locks and passwords: the lock option on the whole packfile, the prompts and their
// confirmation, the stored hash, and what a right, a wrong, an empty or a missing answer gives
// when the packfile is unpacked or viewed.
#include "interactive_support.h"

namespace vorc::interactive {
namespace {

class Locks : public Interactive {
 protected:
  void SetUp() override {
    Interactive::SetUp();
    write_file(work_ / "d/a", "hello hello hello hello\n");
    write_file(work_ / "d/s/b", "xyz");
  }
  // Packs d into p.pack with -l, answering the password prompt with input.
  Result pack_locked(const std::string& input) { return run({"-i", "d", "-o", "p.pack", "-l"}, input); }
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(Locks, LockOptionStoresTheConfirmedPasswordHashInTheRootStat) {
  const Result r = pack_locked("abc\nabc\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n");
  EXPECT_TRUE(ends_with(r.err, "\nPassword:   confirmation:\nPassword: ")) << r.err;
  const Bytes b = read_bytes(work_ / "p.pack");
  const Packfile p = parse_packfile(work_ / "p.pack");
  ASSERT_TRUE(p.ok);
  // The header ends with the root's stat; the trailer follows it.
  ASSERT_GE(p.header_end, 4u);
  EXPECT_EQ(Bytes(b.begin() + static_cast<std::ptrdiff_t>(p.header_end) - 4,
                  b.begin() + static_cast<std::ptrdiff_t>(p.header_end)),
            (Bytes{'*', 0x80, 0x0B, 0xC6}));
  EXPECT_EQ(p.root.flags, 0x80);
  EXPECT_EQ(p.root.hash, kAbcHash);
  // Only the root is locked.
  for (const Record* f : p.files()) EXPECT_EQ(f->flags, 0x02) << f->name;
}

TEST_F(Locks, AMismatchedConfirmationAsksAgainUntilTwoLinesAgree) {
  const Result r = pack_locked("abc\nabd\nxy\nxy\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ends_with(r.err,
                        "\nPassword:   confirmation:\nPassword: new try: no match"
                        "\nPassword:   confirmation:\nPassword: "))
      << r.err;
  const Packfile p = parse_packfile(work_ / "p.pack");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.root.hash, 5 * 'x' + 'y');
}

// A lock no answer could open is never written: without a typed password (Enter, or the end
// of input) the run stops with a fatal frame, and the old packfile stays, with no temporary.
TEST_F(Locks, NoPasswordTypedEndsTheRunBeforeAnythingIsLocked) {
  write_file(work_ / "p.pack", "an older packfile");
  for (const std::string input : {"", "\n", "\nabc\nabc\n"}) {
    SCOPED_TRACE("answer \"" + input + "\"");
    const Result r = pack_locked(input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(ends_with(r.err,
                          "\nPassword: \n==== Fatal Error ====\nNo password typed: can't lock root\n"
                          "===============\n"))
        << r.err;
    EXPECT_EQ(read_file(work_ / "p.pack"), "an older packfile");
    EXPECT_EQ(names_in(work_), (std::vector<std::string>{"d", "p.pack"}));
  }
}

struct RootAnswer {
  const char* label;
  const char* input;
  bool granted;
};

TEST_F(Locks, ALockedRootIsOpenedOnlyByItsPassword) {
  ASSERT_EQ(pack_locked("abc\nabc\n").status, 0);
  const Bytes packed = read_bytes(work_ / "p.pack");
  const RootAnswer cases[] = {
      {"right password", "abc\n", true},
      {"right password, no newline", "abc", true},
      {"wrong password", "abd\n", false},
      {"a longer one", "abcd\n", false},
      {"Enter", "\n", false},
      {"end of input", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(work_ / "out");
    const Result u = run({"-i", "p.pack", "-o", "out"}, c.input);
    // No self-destruction: one prompt, never a confirmation.
    EXPECT_NE(u.err.find("\nEntry locked: root\nPassword: "), std::string::npos) << u.err;
    EXPECT_EQ(u.err.find("confirmation"), std::string::npos) << u.err;
    EXPECT_EQ(u.err.find("Warning"), std::string::npos) << u.err;
    EXPECT_EQ(u.out, "\n");
    const Result v = run({"-v", "-i", "p.pack"}, c.input);
    if (c.granted) {
      EXPECT_EQ(u.status, 0) << u.err;
      EXPECT_EQ(snapshot(work_ / "out"), snapshot(work_ / "d"));
      EXPECT_EQ(v.status, 0) << v.err;
      EXPECT_NE(v.out.find("\n + a size: 24   ( "), std::string::npos) << v.out;
      EXPECT_NE(v.out.find("\n + b size: 3   ( "), std::string::npos) << v.out;
      // The root is locked, its files are not.
      EXPECT_EQ(v.err.find("[locked]"), std::string::npos) << v.err;
    } else {
      EXPECT_EQ(u.status, 1);
      EXPECT_NE(u.err.find("\nEntry locked: root\nPassword: access denied: root"), std::string::npos) << u.err;
      EXPECT_TRUE(snapshot(work_ / "out").empty());
      EXPECT_EQ(v.status, 1);
      EXPECT_EQ(v.out, "\n");
      EXPECT_NE(v.err.find("access denied: root"), std::string::npos) << v.err;
    }
    EXPECT_EQ(read_bytes(work_ / "p.pack"), packed) << "a lock without self-destruction changes nothing";
  }
}

struct SameHash {
  const char* set;
  const char* open;
  std::uint16_t hash;
  bool granted;
};

TEST_F(Locks, PasswordsWithTheSameHashOpenTheSameEntry) {
  const SameHash cases[] = {
      // 15132 and 80667: equal modulo 65535, not modulo 65536.
      {"aaaa", "cyvwz", 15132, true},
      {"cyvwz", "aaaa", 15132, true},
      // A byte of 0x80 counts as -128; the negative sum is complemented to 127.
      {"\x80", "\x7f", 127, true},
      {"ab", "b]", 5 * 'a' + 'b', true},
      {"aaaa", "aaab", 15132, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " / " + c.open);
    fs::remove(work_ / "p.pack");
    ASSERT_EQ(pack_locked(std::string(c.set) + "\n" + c.set + "\n").status, 0);
    const Packfile p = parse_packfile(work_ / "p.pack");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.root.hash, c.hash);
    fs::remove_all(work_ / "out");
    const Result u = run({"-i", "p.pack", "-o", "out"}, std::string(c.open) + "\n");
    EXPECT_EQ(u.status, c.granted ? 0 : 1) << u.err;
    EXPECT_EQ(snapshot(work_ / "out").empty(), !c.granted);
  }
}

}  // namespace
}  // namespace vorc::interactive
