// Self-destruction: one wrong password wipes exactly the entry's own packed data in place,
// renames it "[destroyed]" with flags 0 in a header written back, and leaves every other entry
// whole; Enter or end of input skips without harm.
#include <algorithm>
#include <functional>

#include "interactive_support.h"

namespace vorc::interactive {
namespace {

// Packs small trees with locked entries, unpacks or views them with chosen answers on standard
// input, and checks the messages, the extracted files and the packfile's bytes. The fixture keeps
// the packfile as first written, both raw and parsed, and the tests measure later states against
// that copy. So a test first packs, or loads a hand-built packfile into the same two fields, then
// calls read_run, and then compares. A destruction changes p.pack on disk, so a test that needs
// the intact packfile again has to write the saved bytes back.
const std::string kWarning =
    " [Warning: Self-destruction mode activated]"
    "\n You have one try before self-destruction (of this entry)"
    "\n Press Enter to skip";

class SelfDestruction : public Interactive {
 protected:
  // Packs d into p.pack with -x, answering each directory question and file menu of the walk
  // with answer(step).
  void pack_interactively(const std::function<std::string(const WalkStep&)>& answer) {
    // The answers go in as one block, so their order must match the order of the questions. One
    // line too many or too few for an entry shifts the answers of those after it.
    std::string input;
    for (const auto& step : walk_order(work_ / "d")) input += answer(step);
    const Result r = run({"-x", "-i", "d", "-o", "p.pack"}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    // The baseline is taken here, before a reading run can change the packfile.
    packed_ = read_bytes(work_ / "p.pack");
    header_ = parse_packfile(work_ / "p.pack");
    ASSERT_TRUE(header_.ok);
  }

  // Two files at the root; the first the walk meets self-destructs with the password "abc".
  void pack_two_files() {
    write_file(work_ / "d/one", std::string(300, 'q') + "one of two files");
    write_file(work_ / "d/two", "the second file, which must survive");
    // steps[0] is the root, so the two files are steps 1 and 2. Their names come from the walk
    // because the directory listing, not the order of creation, decides which is asked about
    // first.
    const auto steps = walk_order(work_ / "d");
    first_ = steps[1].name;
    second_ = steps[2].name;
    pack_interactively([&](const WalkStep& s) -> std::string {
      if (s.is_dir) return "n\n";
      // For the first file, 2 chooses the lock, two equal lines set the password, y turns
      // self-destruction on and 3 leaves the menu. A lone 3 leaves the file unlocked.
      return s.name == first_ ? "2\nabc\nabc\ny\n3\n" : "3\n";
    });
    const Record* f = header_.file(first_);
    ASSERT_NE(f, nullptr);
    // 0xC2 is 0x80 for the lock, 0x40 for self-destruction and the 0x02 that an unlocked file also
    // carries here.
    ASSERT_EQ(f->flags, 0xC2);
    ASSERT_EQ(f->hash, kAbcHash);
    ASSERT_EQ(header_.file(second_)->flags, 0x02);
  }

  // Unpacking into out, or viewing.
  Result read_run(bool view, const std::string& input) {
    // Without this, files extracted by an earlier run could satisfy a check on the present one.
    fs::remove_all(work_ / "out");
    if (view) return run({"-v", "-i", "p.pack"}, input);
    return run({"-i", "p.pack", "-o", "out"}, input);
  }

  // The packfile now is the packed one with the data of the given records zeroed and nothing
  // else of the data changed (the section after them is written again without the destroyed
  // entries' records).
  void expect_only_zeroed(const std::vector<const Record*>& destroyed) {
    // The records must come from header_, since their offsets index packed_ and the wiped map is
    // sized from header_'s files. Each byte below data_end is then compared: zero where wiped,
    // otherwise equal to the baseline.
    const Bytes now = read_bytes(work_ / "p.pack");
    ASSERT_GE(now.size(), header_.header_offset);
    std::uint32_t data_end = 8;
    // The data takes one byte less than packed says. With offset 8 and packed 11 it fills bytes 8
    // to 17, and data_end becomes 18.
    for (const Record* f : header_.files()) data_end = std::max(data_end, f->offset + f->packed - 1);
    std::vector<bool> wiped(data_end, false);
    for (const Record* r : destroyed) {
      bool had_data = false;
      for (std::uint32_t i = r->offset; i + 1 < r->offset + r->packed; ++i) {
        wiped[i] = true;
        // Data that was all zeros before the run would pass the zero check even if nothing had
        // been wiped, so at least one other byte is required.
        had_data = had_data || packed_[i] != 0;
      }
      EXPECT_TRUE(had_data) << r->name << ": nothing to wipe, the test shows nothing";
    }
    for (std::uint32_t i = 0; i < data_end; ++i) {
      if (wiped[i]) {
        EXPECT_EQ(now[i], 0) << "byte " << i << " of a destroyed entry";
      } else {
        EXPECT_EQ(now[i], packed_[i]) << "byte " << i << " outside the destroyed data";
      }
    }
  }

  // The baseline that expect_only_zeroed compares with. read_run leaves both fields alone, so
  // after a destruction they still describe the packfile as it was.
  Bytes packed_;
  Packfile header_;
  std::string first_, second_;
};

TEST_F(SelfDestruction, AWrongPasswordWipesOnlyThatFilesDataAndRewritesItsRecord) {
  pack_two_files();
  for (const bool view : {false, true}) {
    SCOPED_TRACE(view ? "view" : "unpack");
    // The unpacking pass destroys the entry, so the viewing pass needs the intact packfile back.
    write_file(work_ / "p.pack", packed_);
    // The prompt wants a confirmation, so the wrong password is typed twice; two differing lines
    // would only bring a new try. "abd" hashes to 3015, one more than "abc".
    const Result r = read_run(view, "abd\nabd\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nEntry locked: " + first_ + kWarning +
                         "\nPassword:   confirmation:\nPassword: \nEntry destroyed, sorry\naccess denied: " + first_),
              std::string::npos)
        << r.err;
    // These offsets are printed when the header is written back; the runs that destroy nothing are
    // checked for their absence.
    const std::string report = "\nOFS: " + std::to_string(header_.header_offset) + "\nHARD OFS: ";
    EXPECT_NE(r.out.find(report), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nCUR OFS: "), std::string::npos) << r.out;
    if (view) {
      EXPECT_NE(r.out.find("\n + " + second_ + " size: 35   ( "), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(" + " + first_), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(snapshot(work_ / "out"),
                (std::map<std::string, std::string>{{second_, "file:" + read_file(work_ / "d" / second_)}}));
    }

    expect_only_zeroed({header_.file(first_)});
    const Packfile now = parse_packfile(work_ / "p.pack");
    ASSERT_TRUE(now.ok);
    // The new header starts where the old one did, because wiping in place does not move the data
    // before it.
    EXPECT_EQ(now.header_offset, header_.header_offset);
    ASSERT_EQ(now.files().size(), 2u);
    const Record* gone = now.file("[destroyed]");
    ASSERT_NE(gone, nullptr);
    const Record* was = header_.file(first_);
    EXPECT_EQ(gone->flags, 0);
    EXPECT_FALSE(gone->hash.has_value());
    // Size, offset and packed length outlive the destruction; only name, flags and hash change.
    // That is why the later view can still list the entry with its 316 bytes, 300 letters and a
    // text of 16.
    EXPECT_EQ(gone->size, was->size);
    EXPECT_EQ(gone->offset, was->offset);
    EXPECT_EQ(gone->packed, was->packed);
    const Record* kept = now.file(second_);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->flags, 0x02);
    EXPECT_EQ(kept->offset, header_.file(second_)->offset);

    // Later runs: no lock left; the view lists the entry as destroyed, an unpacking run
    // refuses its code 0 and extracts the other file.
    const Result v = read_run(true, "");
    // The input is empty, so a lock that was still there would be denied and give status 1.
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.err.find("Entry locked"), std::string::npos);
    EXPECT_NE(v.out.find("\n + [destroyed] size: 316   ( "), std::string::npos) << v.out;
    const Result u = read_run(false, "");
    EXPECT_EQ(u.status, 1);
    EXPECT_EQ(read_file(work_ / "out" / second_), read_file(work_ / "d" / second_));
    EXPECT_FALSE(fs::exists(work_ / "out" / "[destroyed]"));

    // The header written back carries its trailer again, and the file ends with it: the kept
    // file is still checked, and the destroyed one has no decoder.
    EXPECT_EQ(u.err.find("Not verified"), std::string::npos) << u.err;
    const Result t = run({"-t", "-i", "p.pack"});
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.out.find("\n" + second_ + ": OK\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\n[destroyed]: Unknown algorithm (code 0)\n"), std::string::npos) << t.out;
    // The destroyed entry counts as damaged, not as one without a checksum, and so the status is
    // 1.
    EXPECT_TRUE(t.out.ends_with("\n1 files verified, 1 damaged, 0 without checksum\n")) << t.out;
  }
}

// One way of answering the self-destruction prompt. The same rows serve unpacking and viewing, and
// label names the failing row.
struct Answer {
  const char* label;
  const char* input;
  bool granted;
  const char* prompts;  // what follows the warning on standard error
};

// The header written back (a destruction, then the root locked with -l) keeps every other
// entry's mode and time, the root's included: the records are bound to the new header.
TEST_F(SelfDestruction, AHeaderWrittenBackKeepsTheOtherEntriesModesAndTimes) {
  write_file(work_ / "d/two", "");
  ::chmod((work_ / "d/two").c_str(), 0640);
  ::chmod((work_ / "d").c_str(), 0750);
  pack_two_files();
  // The time is read after pack_two_files has written the file, since writing sets a new one.
  struct stat before {};
  ASSERT_EQ(::stat((work_ / "d" / second_).c_str(), &before), 0);
  RunOptions opt;
  // A mask of 027 would turn the default modes 0666 and 0777 into exactly 0640 and 0750, and the
  // test would pass with no mode restored. With no mask, those values must come from the packfile.
  opt.in_child = [] { ::umask(0); };
  // The first two lines destroy the first file; the other two set and confirm the root's new
  // password.
  opt.input = "abd\nabd\npw\npw\n";
  Result r = run_in(work_, {"-l", "-i", "p.pack", "-o", "out"}, opt);
  ASSERT_NE(r.err.find("Entry destroyed, sorry"), std::string::npos) << r.err;
  // The modes and times checked below must come from the second run, which reads the header
  // written back.
  fs::remove_all(work_ / "out");
  opt.input = "pw\n";
  r = run_in(work_, {"-i", "p.pack", "-o", "out"}, opt);
  EXPECT_EQ(r.status, 1) << r.err;  // "[destroyed]" has no decoder
  EXPECT_EQ(r.err.find("Extension"), std::string::npos) << r.err;
  struct stat after {
  }, top{};
  ASSERT_EQ(::stat((work_ / "out" / second_).c_str(), &after), 0);
  ASSERT_EQ(::stat((work_ / "out").c_str(), &top), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(top.st_mode & 07777, 0750u);
}

TEST_F(SelfDestruction, TheRightPasswordOpensAndEnterOrEndOfInputSkipWithoutHarm) {
  pack_two_files();
  // The second row shows that two lines that disagree do not use up the one try: the right
  // password still opens the entry afterwards.
  const Answer cases[] = {
      {"right password", "abc\nabc\n", true, "\nPassword:   confirmation:\nPassword: "},
      {"right after a mismatch", "abc\nxyz\nabc\nabc\n", true,
       "\nPassword:   confirmation:\nPassword: new try: no match\nPassword:   confirmation:\nPassword: "},
      {"Enter", "\n", false, "\nPassword: access denied: "},
      {"end of input", "", false, "\nPassword: access denied: "},
  };
  // All eight runs share one packfile without restoring it, which works because each must leave it
  // byte for byte as it was.
  for (const bool view : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(view ? "view, " : "unpack, ") + c.label);
      const Result r = read_run(view, c.input);
      EXPECT_NE(r.err.find("\nEntry locked: " + first_ + kWarning + c.prompts), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("destroyed"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("OFS"), std::string::npos) << r.out;
      EXPECT_EQ(r.status, c.granted ? 0 : 1) << r.err;
      if (!c.granted) {
        EXPECT_EQ(r.err.find("confirmation"), std::string::npos) << r.err;
      }
      if (view) {
        // The comparison works both ways: the entry must be listed when access is granted and must
        // be missing when it is not.
        EXPECT_EQ(r.out.find("\n + " + first_ + " size: 316   ( ") != std::string::npos, c.granted) << r.out;
        if (c.granted) {
          EXPECT_NE(r.err.find(" [locked]"), std::string::npos) << r.err;
        }
      } else {
        EXPECT_EQ(fs::exists(work_ / "out" / first_), c.granted);
        if (c.granted) {
          EXPECT_EQ(read_file(work_ / "out" / first_), read_file(work_ / "d" / first_));
        }
        // The second file is extracted even when the first is denied, although the run then ends
        // with status 1.
        EXPECT_EQ(read_file(work_ / "out" / second_), read_file(work_ / "d" / second_));
      }
      EXPECT_EQ(read_bytes(work_ / "p.pack"), packed_);
    }
  }
}

TEST_F(SelfDestruction, ASelfDestructingDirectoryWipesTheFilesBelowIt) {
  write_file(work_ / "d/s/b", std::string(100, 'b') + " below the directory");
  write_file(work_ / "d/s/t/c", std::string(50, 'c') + " deeper below");
  write_file(work_ / "d/a", std::string(80, 'a') + " beside the directory");
  // The password is typed on the line after the "y": the answer takes its whole line.
  pack_interactively([](const WalkStep& s) -> std::string {
    // b and c get no lock of their own, so their data is lost only through the directory above
    // them.
    if (!s.is_dir) return "3\n";
    return s.name == "s" ? "y\nabc\nabc\ny\n" : "n\n";
  });
  // The directory's record is looked up among the root's direct children, where s lies.
  const Record* s = nullptr;
  for (const auto& c : header_.root.children) {
    if (c.name == "s") s = &c;
  }
  ASSERT_NE(s, nullptr);
  // A directory has the lock and self-destruction bits, 0x80 and 0x40, without the 0x02 of a file.
  EXPECT_EQ(s->flags, 0xC0);
  EXPECT_EQ(s->hash, kAbcHash);

  const Result r = read_run(false, "abd\nabd\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nEntry locked: s" + kWarning +
                       "\nPassword:   confirmation:\nPassword: \nEntry destroyed, sorry\naccess denied: s"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\nOFS: "), std::string::npos) << r.out;
  // c lies two levels down, in s/t, so the wipe must reach past the directory's direct children.
  expect_only_zeroed({header_.file("b"), header_.file("c")});
  EXPECT_EQ(read_file(work_ / "out/a"), read_file(work_ / "d/a"));

  const Packfile now = parse_packfile(work_ / "p.pack");
  ASSERT_TRUE(now.ok);
  ASSERT_EQ(now.files().size(), 3u);
  for (const Record* f : now.files()) {
    // Destroyed files share one name, so the offset, which destruction keeps, tells a from the
    // other two.
    if (f->offset == header_.file("a")->offset) {
      EXPECT_EQ(f->name, "a");
      EXPECT_EQ(f->flags, 0x02);
    } else {
      EXPECT_EQ(f->name, "[destroyed]");
      EXPECT_EQ(f->flags, 0);
    }
  }
  // Only direct children of the root are counted, so t, which lies inside s, does not add to the
  // one expected.
  std::size_t destroyed_dirs = 0;
  for (const auto& c : now.root.children) {
    if (c.tag == 'D') {
      EXPECT_EQ(c.name, "[destroyed]");
      EXPECT_EQ(c.flags, 0);
      ++destroyed_dirs;
    }
  }
  EXPECT_EQ(destroyed_dirs, 1u);
}

TEST_F(SelfDestruction, EntriesDeniedInTheSameRunKeepTheirRecordsInTheHeaderWrittenBack) {
  // A hand-built packfile puts three kinds of lock side by side: x self-destructs, y is a file
  // with a plain lock, and q is a directory with a plain lock. The fixture's baseline has to be
  // filled in here because pack_interactively is not used.
  write_file(work_ / "p.pack", PackfileWriter()
                                   .lzss_file("x", "goes away", 0xC2, kAbcHash)
                                   .lzss_file("y", "skipped", 0x82, kAbcHash)
                                   .dir("q", 0x80, 0x1234)
                                   .lzss_file("w", "below a skipped directory")
                                   .end()
                                   .lzss_file("v", "extracted")
                                   .bytes());
  packed_ = read_bytes(work_ / "p.pack");
  header_ = parse_packfile(work_ / "p.pack");
  ASSERT_TRUE(header_.ok);
  // x: a wrong password; y: Enter; q: a wrong password.
  const Result r = read_run(false, "abd\nabd\n\nnope\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("access denied: y"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("access denied: q"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(work_ / "out/v"), "extracted");
  for (const char* gone : {"x", "y", "q/w", "[destroyed]"}) EXPECT_FALSE(fs::exists(work_ / "out" / gone)) << gone;
  // q also got a wrong password, but without the 0x40 bit that only denies access: "nope" hashes
  // to 17186, not 0x1234 (4660), and the data of w stays.
  expect_only_zeroed({header_.file("x")});
  const Packfile now = parse_packfile(work_ / "p.pack");
  ASSERT_TRUE(now.ok);
  // The header written back keeps the order x, y, q, v, so the records can be checked by index; w
  // counts under q.
  ASSERT_EQ(now.root.children.size(), 4u);
  EXPECT_EQ(now.root.children[0].name, "[destroyed]");
  const Record& y = now.root.children[1];
  EXPECT_EQ(y.name, "y");
  EXPECT_EQ(y.flags, 0x82);
  EXPECT_EQ(y.hash, kAbcHash);
  const Record& q = now.root.children[2];
  EXPECT_EQ(q.name, "q");
  EXPECT_EQ(q.flags, 0x80);
  EXPECT_EQ(q.hash, 0x1234);
  ASSERT_EQ(q.children.size(), 1u);
  EXPECT_EQ(q.children[0].name, "w");
  EXPECT_EQ(q.children[0].offset, header_.file("w")->offset);
  EXPECT_EQ(q.children[0].packed, header_.file("w")->packed);
  EXPECT_EQ(now.root.children[3].name, "v");
  // What was skipped still opens with its password.
  EXPECT_EQ(read_run(false, "abc\n\n").status, 1);
  // The destroyed entry no longer asks, so "abc" reaches y and the empty line skips q, which keeps
  // the status at 1.
  EXPECT_EQ(read_file(work_ / "out/y"), "skipped");
}

TEST_F(SelfDestruction, ADeniedDirectoryIsNotCreated) {
  write_file(work_ / "d/s/b", "below");
  write_file(work_ / "d/a", "beside");
  pack_interactively([](const WalkStep& s) -> std::string {
    if (!s.is_dir) return "3\n";
    // The last n declines self-destruction, which leaves s with a plain lock.
    return s.name == "s" ? "y\nabc\nabc\nn\n" : "n\n";
  });
  const Result r = read_run(false, "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("access denied: s"), std::string::npos) << r.err;
  // Access is settled before the directory is made, so not even an empty one is left behind.
  EXPECT_FALSE(fs::exists(work_ / "out/s"));
  EXPECT_EQ(snapshot(work_ / "out"), (std::map<std::string, std::string>{{"a", "file:beside"}}));
}

}  // namespace
}  // namespace vorc::interactive
