// The interactive mode: the directory question, the file menu and its integer reader, the
// choice of an algorithm by name, passwords added per file, quitting the mode, and the menu
// of a reading run, which only an entry stored without an algorithm gets.
#include "interactive_support.h"

namespace vorc::interactive {
namespace {

// The question is kept apart from the title that dir_question puts before it, so that a test can
// count the questions of a whole run whatever the directories are called.
const std::string kDirQuestion = "Lock Directory? (y/n)\n**** choice: ";
// Starts with the stars that close the title line menu() opens; the two only make sense joined.
const std::string kMenuItems =
    " ****\n"
    "\n- 1: Select algorithm"
    "\n- 2: Add a password"
    "\n- 3: Go"
    "\n- 4: Quit user mode"
    "\n**** choice: ";
// Printed when a file is packed with no algorithm chosen from the menu. Answering 3 straight away
// gives it; quitting with 4 doesn't, although the file gets the same code 0x02.
const std::string kWarning = "{Warning: no selected algorithm: taking default}";
// The order is part of what is tested, since the listing is compared as one string. ENCODE_ZSTD is
// not in it, though the menu knows that name well enough to refuse it under -p and -e.
const std::string kListing =
    "\n - ENCODE_LZSS : Compression LZSS v0.1"
    "\n - CRYPT : cryptage"
    "\n - ENCODE_LZW : Compression LZW v0.1"
    "\n - DECRYPT : decryptage"
    "\n - DECODE_LZSS : Compression LZSS v0.1"
    "\n - DECODE_LZW : Compression LZW v0.1"
    "\n - DECODE_HUFFMAN : Decompression Huffman v0.1"
    "\n - ENCODE_HUFFMAN : Compression Huffman v0.1";

// For "f" this gives "\n**** f ****\n\n- 1: Select algorithm..." up to the choice prompt. The name
// is in it, so counting this text counts the menus of one file.
std::string menu(const std::string& name) { return "\n**** " + name + kMenuItems; }
// For "root" this gives "\n**** root ****\nLock Directory? (y/n)\n**** choice: ".
std::string dir_question(const std::string& name) { return "\n**** " + name + " ****\n" + kDirQuestion; }

const std::string kContent = "a file of the interactive mode, a file of the interactive mode\n";

// The tests put a tree below d, then script a whole session in advance: one string of answers,
// read in the order in which the run asks. An answer too many or too few shifts what every later
// prompt reads.
class UserMode : public Interactive {
 protected:
  // -x turns the questions on. The root directory is asked about first, so input has to begin with
  // its answer, "n\n" or "y...\n", before anything meant for a file.
  Result pack(const std::string& input) { return run({"-x", "-i", "d", "-o", "p.pack"}, input); }
};

// Numbers outside 1 to 4 are read without complaint and bring the menu back; text that is no
// number ends the run instead, as a later test shows.
TEST_F(UserMode, MenuAnswersThatAreNoChoiceShowTheMenuAgain) {
  write_file(work_ / "d/f", kContent);
  const Result r = pack("n\n-1\n0\n5\n3\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n");
  // Four menus: the first, and one more after each of -1, 0 and 5. The 3 then packs without a
  // chosen algorithm, hence the warning.
  EXPECT_EQ(without_timings(r.err), kBanner + dir_question("root") + "f: Execute User Mode... " + menu("f") +
                                        menu("f") + menu("f") + menu("f") + kWarning + " => T\n");
}

// An empty line at the prompt lists the names and goes back to the menu with nothing chosen, so
// the 3 that follows still draws the warning.
TEST_F(UserMode, EnterAtTheAlgorithmPromptListsTheEightInRegistryOrder) {
  write_file(work_ / "d/f", kContent);
  const Result r = pack("n\n1\n\n3\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_timings(r.err), kBanner + dir_question("root") + "f: Execute User Mode... " + menu("f") +
                                        "\nalgorithm: (enter to list) " + kListing + menu("f") + kWarning + " => T\n");
}

// One scripted menu session for the file f, with what the run prints, what its record holds, and
// what opens it afterwards.
struct MenuCase {
  const char* label;
  const char* answers;  // after the root's "n"
  // The low three bits are the algorithm's code (1 Huffman, 2 LZSS, 3 the cipher, 4 LZW), 0x80 is
  // the lock and 0x40 self-destruction. So 0xC3 is 0x80 + 0x40 + 3: locked, self-destructing,
  // enciphered.
  std::uint8_t flags;
  // Empty when the record must hold no hash at all, which is not the same as a hash of 0.
  std::optional<std::uint16_t> hash;
  // The whole input of the unpacking run. A self-destructing entry asks for a confirmation too, so
  // it needs the line twice: "abc\nabc\n".
  const char* password;  // the line that opens it, when locked
  // A refused name leaves 1 here even when a right one follows and the packfile is written.
  int status;
  bool warning;
  // One for each menu answer, not for each line: "2\nabc\nabc\nn\n3\n" has five lines but two menu
  // answers, 2 and 3, so two menus.
  std::size_t menus;
  const char* frame;  // an error frame's message, or none
};

TEST_F(UserMode, EachMenuAnswerIsRecordedInTheFilesRecord) {
  write_file(work_ / "d/f", kContent);
  // The integer reader skips blanks and line ends, even between sign and digits: "  +\n 3\n" is
  // the single answer 3. In the case with a differing confirmation, abc and abd are dropped and xy
  // is asked for afresh, so the hash is 5 * 120 + 121 = 721.
  const MenuCase cases[] = {
      {"go at once", "3\n", 0x02, {}, "", 0, true, 1, nullptr},
      {"a plus sign before 3", "+3\n", 0x02, {}, "", 0, true, 1, nullptr},
      {"blanks and a sign on its own line", "  +\n 3\n", 0x02, {}, "", 0, true, 1, nullptr},
      {"a leading blank before 2", " 2\nabc\nabc\nn\n3\n", 0x82, kAbcHash, "abc\n", 0, true, 2, nullptr},
      {"password and self-destruction", "2\nabc\nabc\ny\n3\n", 0xC2, kAbcHash, "abc\nabc\n", 0, true, 2, nullptr},
      {"the answer yes takes its line", "2\nabc\nabc\nyes\n3\n", 0xC2, kAbcHash, "abc\nabc\n", 0, true, 2, nullptr},
      {"a confirmation that differs", "2\nabc\nabd\nxy\nxy\nn\n3\n", 0x82, 5 * 'x' + 'y', "xy\n", 0, true, 2, nullptr},
      {"lower-case name", "1\nencode_huffman\n3\n", 0x01, {}, "", 0, false, 2, nullptr},
      {"mixed-case name", "1\nEnCoDe_LzW\n3\n", 0x04, {}, "", 0, false, 2, nullptr},
      {"the cipher", "1\ncrypt\n3\n", 0x03, {}, "", 0, false, 2, nullptr},
      {"password then cipher", "2\nabc\nabc\ny\n1\nCRYPT\n3\n", 0xC3, kAbcHash, "abc\nabc\n", 0, false, 3, nullptr},
      {"an unpacking algorithm", "1\nDECODE_LZW\n3\n", 0x02, {}, "", 1, true, 2, "Wrong type of algorithm"},
      {"an unknown name", "1\nnope\n3\n", 0x02, {}, "", 1, true, 2, "Unknown algorithm"},
      {"a wrong name, then a right one",
       "1\nDECODE_LZW\n1\nencode_lzw\n3\n",
       0x04,
       {},
       "",
       1,
       false,
       3,
       "Wrong type of algorithm"},
      {"the last name chosen counts", "1\ncrypt\n1\nencode_lzss\n3\n", 0x02, {}, "", 0, false, 3, nullptr},
      {"quit", "4\n", 0x02, {}, "", 0, false, 1, nullptr},
      {"quit after choosing", "1\ncrypt\n4\n", 0x03, {}, "", 0, false, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a run that wrote nothing would be judged by the packfile of the case before.
    fs::remove(work_ / "p.pack");
    const Result r = pack(std::string("n\n") + c.answers);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(count_of(r.err, menu("f")), c.menus) << r.err;
    EXPECT_EQ(r.err.find(kWarning) != std::string::npos, c.warning) << r.err;
    if (c.frame != nullptr) {
      // The menu straight after the frame shows that a refusal leads back to the choice and
      // doesn't end the run.
      EXPECT_NE(r.err.find("\nalgorithm: (enter to list) " + error_frame(c.frame) + menu("f")), std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err.find("==== Error"), std::string::npos) << r.err;
    }
    const Packfile p = parse_packfile(work_ / "p.pack");
    ASSERT_TRUE(p.ok);
    // Has to stop the test here, because the next lines index the first file.
    ASSERT_EQ(p.files().size(), 1u);
    EXPECT_EQ(p.files()[0]->flags, c.flags);
    EXPECT_EQ(p.files()[0]->hash, c.hash);
    // The record's code is what packed the data: the file comes back whole.
    fs::remove_all(work_ / "out");
    // No -x here, so the password is the first thing read; the unlocked cases give no input.
    const Result u = run({"-i", "p.pack", "-o", "out"}, c.password);
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(read_file(work_ / "out/f"), kContent);
  }
}

// A codec the command line refuses with -p or -e is refused in the menu the same way, which
// asks again: the file is packed with one every reader decodes, never left undecodable. With -e
// the file's own lock may come after the choice, so the choice is refused whatever follows.
TEST_F(UserMode, ACodecTheLayoutCantHoldIsRefusedAndAskedAgain) {
  write_file(work_ / "d/f", kContent);
  // Both cases choose the same codec; the option alone decides why it is refused.
  struct Case {
    const char* option;
    const char* answers;  // after the root's "n"
    const char* frame;
    // 0x85 is the lock bit 0x80 with code 5. The same lock and default without -e give 0x82.
    std::uint8_t flags;
    const char* password;  // opens the file when extracted
  } cases[] = {
      {"-p", "1\nencode_zstd\n3\n", "ENCODE_ZSTD needs the extension section, which -p leaves out", 0x02, ""},
      {"-e", "1\nENCODE_ZSTD\n2\nabc\nabc\nn\n3\n", "ENCODE_ZSTD can't be sealed: -e seals the format's own codecs",
       0x85, "abc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    fs::remove(work_ / "p.pack");
    const Result r = run({"-x", c.option, "-i", "d", "-o", "p.pack"}, std::string("n\n") + c.answers);
    // The packfile is written, yet the refusal still shows in the exit status.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\nalgorithm: (enter to list) " + error_frame(c.frame) + menu("f")), std::string::npos)
        << r.err;
    // The refused choice leaves nothing selected, so the default is taken as if no name had been
    // typed.
    EXPECT_NE(r.err.find(kWarning), std::string::npos) << r.err;
    const Packfile p = parse_packfile(work_ / "p.pack");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.files().size(), 1u);
    EXPECT_EQ(p.files()[0]->flags, c.flags);
    fs::remove_all(work_ / "out");
    const Result u = run({"-i", "p.pack", "-o", "out"}, c.password);
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(read_file(work_ / "out/f"), kContent);
  }
}

TEST_F(UserMode, AMenuAnswerThatIsNotANumberEndsTheRun) {
  write_file(work_ / "d/f", kContent);
  write_file(work_ / "p.pack", "an older packfile");
  // Each of these runs out of digits in its own way: a letter, a letter after a sign, a sign with
  // nothing after it, no input, and blanks alone.
  for (const std::string answers : {"x\n", "-x\n", "+\n", "", "  "}) {
    SCOPED_TRACE("answer \"" + answers + "\"");
    const Result r = pack("n\n" + answers);
    EXPECT_EQ(r.status, 1);
    // The message goes to standard output and replaces the lone newline the other runs print
    // there.
    EXPECT_EQ(r.out, "Error in INPUT_STREAM.read_integer.\nCrash system.\n");
    // Standard error must end with the menu, so nothing was printed after the prompt. The size is
    // compared first because the subtraction would wrap around on a shorter text.
    EXPECT_TRUE(r.err.size() >= menu("f").size() &&
                r.err.compare(r.err.size() - menu("f").size(), std::string::npos, menu("f")) == 0)
        << r.err;
    // Nothing half-written is left behind.
    EXPECT_EQ(read_file(work_ / "p.pack"), "an older packfile");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(work_)) ++entries;
    // These are d and the old p.pack; a leftover temporary would make three.
    EXPECT_EQ(entries, 2u);
  }
}

// The user mode's locks follow the lock option's rule: no typed password, no lock, and the run
// stops before the packfile is put in place.
TEST_F(UserMode, ALockWithoutATypedPasswordEndsTheRun) {
  write_file(work_ / "d/f", kContent);
  write_file(work_ / "p.pack", "an older packfile");
  // Enter and the end of input are tried for a directory and for a file. In "n\n2\n\n3\n" the 3 is
  // never reached, as the run stops at the empty password.
  const std::pair<const char*, const char*> cases[] = {
      {"directory, Enter", "y\n\n"},
      {"directory, end of input", "y\n"},
      {"file, Enter", "n\n2\n\n3\n"},
      {"file, end of input", "n\n2\n"},
  };
  for (const auto& [label, input] : cases) {
    SCOPED_TRACE(label);
    const Result r = pack(input);
    EXPECT_EQ(r.status, 1) << r.err;
    // The message names the entry being locked. The file's menu title appears only if the root was
    // answered with n, which tells the two kinds of case apart.
    const std::string name = r.err.find("**** f ****") != std::string::npos ? "f" : "root";
    EXPECT_NE(r.err.find("\nPassword: \n==== Fatal Error ====\nNo password typed: can't lock " + name + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(work_ / "p.pack"), "an older packfile");
    EXPECT_EQ(names_in(work_), (std::vector<std::string>{"d", "p.pack"}));
  }
}

// The order of a directory listing isn't fixed, so answers and expected text are built side by
// side from walk_order, which reads the same tree.
TEST_F(UserMode, EveryDirectoryIsAskedForInWalkOrderAndMayBeLocked) {
  write_file(work_ / "d/g", kContent);
  write_file(work_ / "d/s/f", kContent);
  fs::create_directories(work_ / "d/s/t");
  std::string input;
  std::string expected;
  for (const auto& step : walk_order(work_ / "d")) {
    if (step.is_dir) {
      expected += dir_question(step.name);
      if (step.name == "root") {
        input += "y\nabc\nabc\nn\n";
        expected += "\nPassword:   confirmation:\nPassword: \nActive self-destruction mode? (y/n) ";
      } else if (step.name == "t") {
        // The first letter decides and the rest of the line is dropped; otherwise "es, please"
        // would be taken as the password.
        input += "Yes, please\nxy\nxy\ny\n";
        expected += "\nPassword:   confirmation:\nPassword: \nActive self-destruction mode? (y/n) ";
      } else {
        input += "no\n";
      }
    } else {
      input += "3\n";
      expected += step.name + ": Execute User Mode... " + menu(step.name) + kWarning + " => T\n";
    }
  }
  const Result r = pack(input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_timings(r.err), kBanner + expected);
  const Packfile p = parse_packfile(work_ / "p.pack");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.root.flags, 0x80);
  EXPECT_EQ(p.root.hash, kAbcHash);
  // Children are looked up by name, since their positions follow the listing.
  for (const auto& c : p.root.children) {
    if (c.name != "s") continue;
    EXPECT_EQ(c.flags, 0);
    for (const auto& cc : c.children) {
      if (cc.name != "t") continue;
      // 0x80 + 0x40 with no algorithm code, as a directory has no data of its own.
      EXPECT_EQ(cc.flags, 0xC0);
      EXPECT_EQ(cc.hash, 5 * 'x' + 'y');
    }
  }
}

// The four answers after the root's n belong to d/e: lock it, abc twice, and a last y that the end
// of input cuts off. Both bits in 0xC0 show that this y was taken.
TEST_F(UserMode, AYesAtTheEndOfInputWithoutANewlineStillCounts) {
  fs::create_directories(work_ / "d/e");
  const Result r = pack("n\ny\nabc\nabc\ny");
  ASSERT_EQ(r.status, 0) << r.err;
  const Packfile p = parse_packfile(work_ / "p.pack");
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.root.children.size(), 1u);
  EXPECT_EQ(p.root.children[0].flags, 0xC0);
  EXPECT_EQ(p.root.children[0].hash, kAbcHash);
}

// Quitting keeps the choice already made for the current file, here the cipher, and gives the
// files after it LZSS without a warning.
TEST_F(UserMode, QuittingAsksNothingMoreAndPacksTheRestWithLzss) {
  write_file(work_ / "d/f1", kContent + "1");
  write_file(work_ / "d/f2", kContent + "2");
  write_file(work_ / "d/s/f3", kContent + "3");
  fs::create_directories(work_ / "d/s/u");
  std::string input;
  std::string first;
  std::size_t questions = 0;
  // Answers n to each directory met before the first file, then quits at that file. With the order
  // root, s, f3 that is two questions; with root, f1 it is one. Directories later in the walk must
  // add none.
  for (const auto& step : walk_order(work_ / "d")) {
    if (step.is_dir) {
      input += "n\n";
      ++questions;
    } else {
      first = step.path;
      input += "1\ncrypt\n4\n";
      break;
    }
  }
  const Result r = pack(input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, kDirQuestion), questions) << r.err;
  // One menu read the 1 and the second read the 4; the other two files had none.
  EXPECT_EQ(count_of(r.err, "- 1: Select algorithm"), 2u) << r.err;
  EXPECT_EQ(r.err.find(kWarning), std::string::npos) << r.err;
  const Packfile p = parse_packfile(work_ / "p.pack");
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.files().size(), 3u);
  const std::string first_name = fs::path(first).filename().string();
  for (const Record* f : p.files()) EXPECT_EQ(f->flags, f->name == first_name ? 0x03 : 0x02) << f->name;
  const Result u = run({"-i", "p.pack", "-o", "out"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(snapshot(work_ / "out"), snapshot(work_ / "d"));
}

class UserModeReading : public Interactive {
 protected:
  // The packfile is put together by hand, so the entries come in the order a, z, s, b, and the
  // answers can be written out without walking a tree.
  void SetUp() override {
    Interactive::SetUp();
    // -x after -i: a packfile makes it a reading run. "z" has no algorithm recorded, as after a destruction; its data
    // are LZSS literals.
    write_file(work_ / "p.pack", PackfileWriter()
                                     .lzss_file("a", "alpha")
                                     .lzss_file("z", "zulu zulu", 0x00)
                                     .dir("s")
                                     .lzss_file("b", "bravo")
                                     .end()
                                     .bytes());
  }
};

// The roles are reversed from packing: here the ENCODE names are refused and the DECODE names
// taken.
TEST_F(UserModeReading, OnlyAnEntryStoredWithoutAnAlgorithmGetsTheMenu) {
  struct Case {
    const char* label;
    const char* menu_answers;
    int status;
    std::size_t menus;
  } cases[] = {
      {"the default decoder", "3\n", 0, 1},
      {"a packing algorithm is refused", "1\nencode_lzss\n3\n", 1, 2},
      {"an unpacking one is taken", "1\ndecode_lzss\n3\n", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(work_ / "out");
    // The first n is for the root, the menu answers are for z, and the last n is for s. Nothing is
    // read for a or b, whose algorithm is recorded.
    const Result r = run({"-i", "p.pack", "-x", "-o", "out"}, std::string("n\n") + c.menu_answers + "n\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(count_of(r.err, "- 1: Select algorithm"), c.menus) << r.err;
    EXPECT_NE(r.err.find(dir_question("root")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("z: Execute User Mode... " + menu("z")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir_question("s")), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(menu("a")), std::string::npos);
    EXPECT_EQ(r.err.find(menu("b")), std::string::npos);
    EXPECT_EQ(r.err.find("Wrong type of algorithm") != std::string::npos, c.status == 1) << r.err;
    // The tree is the same in each case: after the refusal, z is still unpacked with the default
    // decoder, and only the status differs.
    EXPECT_EQ(snapshot(work_ / "out"),
              (std::map<std::string, std::string>{
                  {"a", "file:alpha"}, {"z", "file:zulu zulu"}, {"s", "dir"}, {"s/b", "file:bravo"}}));
  }
}

TEST_F(UserModeReading, TheChosenDecoderIsNotWrittenIntoAHeaderWrittenBackButThePasswordIs) {
  // "x" self-destructs and gets a wrong password, so the header is written back.
  write_file(work_ / "p.pack",
             PackfileWriter().lzss_file("x", "x-ray x-ray", 0xC2, kAbcHash).lzss_file("z", "zulu zulu", 0x00).bytes());
  // In order: n for the root, abd twice as the wrong password and confirmation of x, then the menu
  // of z: 2 with xy twice and y, 1 with the decoder's name, and 3.
  const Result r = run({"-i", "p.pack", "-x", "-o", "out"}, "n\nabd\nabd\n2\nxy\nxy\ny\n1\ndecode_lzss\n3\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("\nEntry destroyed, sorry\naccess denied: x"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(work_ / "out/z"), "zulu zulu");
  const Packfile p = parse_packfile(work_ / "p.pack");
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.files().size(), 2u);
  // The destroyed entry keeps its place in the header, so z is still the second file.
  EXPECT_EQ(p.files()[0]->name, "[destroyed]");
  EXPECT_EQ(p.files()[1]->name, "z");
  // The decoder chosen is not recorded as the entry's code...
  EXPECT_EQ(p.files()[1]->flags & 0x07, 0);
  // ...but the password added from the menu is, with its self-destruction.
  EXPECT_EQ(p.files()[1]->flags, 0xC0);
  ASSERT_TRUE(p.files()[1]->hash.has_value());
}

}  // namespace
}  // namespace vorc::interactive

namespace vorc::interactive {
namespace {

// Identical contents share data only below the same locks and never under a self-destructing
// one: five copies packed unlocked, locked twice with one password, and self-destructing twice.
TEST_F(UserMode, CopiesShareDataOnlyUnderTheSameLocksAndNeverUnderSelfDestruction) {
  for (const char* name : {"a", "b", "c", "d", "e"}) write_file(work_ / "d" / name, kContent + kContent);
  const std::string locked = "2\nabc\nabc\nn\n3\n", destructs = "2\nabc\nabc\ny\n3\n";
  // The answers go by walk order, not by name: after the root's n, the first file is unlocked, the
  // next two are locked, the last two self-destruct. Their flags are 0x02, 0x82, 0x82, 0xC2, 0xC2.
  const Result r = pack("n\n3\n" + locked + locked + destructs + destructs);
  ASSERT_EQ(r.status, 0) << r.err;
  const Packfile p = parse_packfile(work_ / "p.pack");
  ASSERT_TRUE(p.ok);
  const std::vector<const Record*> files = p.files();
  ASSERT_EQ(files.size(), 5u);
  int shared = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      const bool same_data = files[i]->offset == files[j]->offset && files[i]->packed == files[j]->packed;
      // Comparing flags is enough to compare locks here, because one password serves for all four
      // locked files.
      const bool may = files[i]->flags == files[j]->flags && (files[i]->flags & 0x40) == 0;
      EXPECT_EQ(same_data, may) << files[i]->name << " " << files[j]->name;
      shared += same_data ? 1 : 0;
    }
  }
  // Of the ten pairs, two have equal flags: 0x82 twice and 0xC2 twice. The second is ruled out by
  // 0x40.
  EXPECT_EQ(shared, 1);  // the two locked ones
}

}  // namespace
}  // namespace vorc::interactive

namespace vorc::interactive {
namespace {

// A destruction writes the header back, and with it the records of the others: the names of a
// hard-linked file stay one file after it.
TEST_F(UserMode, HardLinksStayOneFileAfterADestructionWritesTheHeaderBack) {
  write_file(work_ / "d/a", kContent);
  fs::create_hard_link(work_ / "d/a", work_ / "d/c");
  write_file(work_ / "d/s", "self-destructs");
  // The walk's order is the listing's: taken from a first packfile.
  ASSERT_EQ(run({"-i", "d", "-o", "probe.pack"}).status, 0);
  std::string answers = "n\n";
  const Packfile probe = parse_packfile(work_ / "probe.pack");
  // Gives s the self-destructing lock wherever it comes in the order, and packs the others at
  // once.
  for (const Record* f : probe.files()) {
    answers += f->name == "s" ? "2\nabc\nabc\ny\n3\n" : "3\n";
  }
  ASSERT_EQ(pack(answers).status, 0);
  // Two lines, because a self-destructing entry asks for a confirmation as well; this run rewrites
  // p.pack.
  const Result wrong = run({"-i", "p.pack", "-o", "out"}, "wrong\nwrong\n");
  ASSERT_NE(wrong.err.find("Entry destroyed, sorry"), std::string::npos) << wrong.err;
  // Clears what the first unpacking left, so that the links checked below come from the header
  // written back.
  fs::remove_all(work_ / "out");
  run({"-i", "p.pack", "-o", "out"});  // the destroyed entry has no decoder: status 1
  // The struct keyword is needed because stat is also the name of a function.
  struct stat a {
  }, c{};
  ASSERT_EQ(::stat((work_ / "out/a").c_str(), &a), 0);
  ASSERT_EQ(::stat((work_ / "out/c").c_str(), &c), 0);
  // Equal inode numbers within one output directory mean one file with two names; two copies would
  // have the same contents but different numbers.
  EXPECT_EQ(a.st_ino, c.st_ino);
  EXPECT_EQ(read_file(work_ / "out/c"), kContent);
}

}  // namespace
}  // namespace vorc::interactive
