// Console readers against captured input: what each reader takes, what it leaves in memory
// for the next one, and how the integer reader ends the run on input that is not a number.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "entries/console.h"
#include "support/channels.h"

namespace vorc {
namespace {

// Runs Console's readers on input held in memory and checks both what they return and the state
// they leave behind. That state is a pair of public fields: memory holds the last character, and
// push_back_flag makes the next read deliver it again instead of taking new input. Tests on the
// fixture call feed first, then read in sequence, so each expectation depends on what the earlier
// reads consumed. Table tests build a separate run, guard and Console for each case instead. guard
// is declared after run, so it is destroyed before the run it was made from.
struct ConsoleTest : ::testing::Test {
  CapturedRun run;
  std::optional<SeamGuard> guard;
  Console console;

  void feed(std::string input) {
    run.input = std::move(input);
    guard.emplace(run.seam());
  }
  std::string line() {
    std::string text;
    console.read_line_in(text);
    return text;
  }
};

TEST_F(ConsoleTest, CharacterReaderDeliversEndAsFFAndRepeatsPushedBackMemory) {
  feed("a\xff");
  EXPECT_EQ(console.read_char(), 'a');
  console.push_back_flag = true;
  EXPECT_EQ(console.read_char(), 'a');
  EXPECT_FALSE(console.push_back_flag);
  // The repeated 'a' took nothing from the input, so the 0xFF byte is still next; by value alone
  // it cannot be told from the end.
  EXPECT_EQ(console.read_char(), 0xFF);  // a real 0xFF byte
  EXPECT_EQ(console.read_char(), 0xFF);  // the end of input
  EXPECT_EQ(console.memory, 0xFF);
}

TEST_F(ConsoleTest, LineReaderStopsAtNewlineOrEndAndKeepsCarriageReturn) {
  feed("one\r\n\ntwo\xffthree");
  EXPECT_EQ(line(), "one\r");
  EXPECT_EQ(console.memory, '\n');
  EXPECT_EQ(line(), "");
  EXPECT_EQ(line(), "two");
  EXPECT_EQ(console.memory, 0xFF);
  // Unlike the yes/no and integer readers at the end of input, the line reader does not push its
  // 0xFF back, so "three" can still be read.
  EXPECT_FALSE(console.push_back_flag);
  EXPECT_EQ(line(), "three");
  EXPECT_EQ(line(), "");
}

TEST_F(ConsoleTest, LineReaderAppendsAndStartsWithPushedBackCharacter) {
  feed("bc\n");
  // 'a' is not in the input: it can reach the text only through memory, between the existing ">"
  // and the fed "bc".
  console.memory = 'a';
  console.push_back_flag = true;
  std::string text = ">";
  console.read_line_in(text);
  EXPECT_EQ(text, ">abc");
}

TEST_F(ConsoleTest, PushedBackNewlineGivesEmptyLine) {
  feed("next\n");
  console.memory = '\n';
  console.push_back_flag = true;
  EXPECT_EQ(line(), "");
  EXPECT_EQ(line(), "next");
}

TEST_F(ConsoleTest, YesNoAnswers) {
  struct Case {
    const char* input;
    bool yes;
  };
  for (const Case c :
       {Case{"y\n", true}, Case{"Y\n", true}, Case{"yes\n", true}, Case{"n\n", false}, Case{"\n", false},
        Case{"", false}, Case{"\xff", false}, Case{"x\n", false}, Case{"y", true}, Case{" y\n", false}}) {
    SCOPED_TRACE(c.input);
    CapturedRun r;
    r.input = c.input;
    const SeamGuard g(r.seam());
    // A new Console keeps a pushed-back end, as "y" without a newline leaves, from answering the
    // next case.
    Console fresh;
    EXPECT_EQ(fresh.read_yes_no(), c.yes);
  }
}

TEST_F(ConsoleTest, YesNoConsumesTheRestOfItsLine) {
  feed("yes please\r\nsecret\nn\n\n");
  EXPECT_TRUE(console.read_yes_no());
  EXPECT_EQ(line(), "secret");
  EXPECT_FALSE(console.read_yes_no());
  EXPECT_FALSE(console.read_yes_no());  // a bare newline is its own answer
  EXPECT_EQ(line(), "");
}

TEST_F(ConsoleTest, YesNoAtEndOfInputLeavesTheEndForTheNextReader) {
  feed("yx");
  EXPECT_TRUE(console.read_yes_no());
  EXPECT_TRUE(console.push_back_flag);
  // The skipped "x" is gone, and the pushed-back end gives an empty line.
  EXPECT_EQ(line(), "");
  EXPECT_EQ(console.memory, 0xFF);
}

TEST_F(ConsoleTest, IntegerReaderValues) {
  struct Case {
    std::string input;
    int value;
  };
  // 4294967297 is 2^32 + 1 and wraps to 1. The zero-byte case needs its explicit length of 2, and
  // its literal is split because "\07" would be a single octal escape.
  for (const Case& c : {Case{"2\n", 2}, Case{" 2", 2}, Case{"+3", 3}, Case{"-1", -1}, Case{"0", 0}, Case{"5", 5},
                        Case{"\t\r\n\v\f 42x", 42},
                        Case{std::string("\0"
                                         "7",
                                         2),
                             7},
                        Case{"- 12", -12}, Case{"+\n9\n", 9}, Case{"007", 7}, Case{"4294967297", 1},
                        Case{"-2147483648", -2147483647 - 1}}) {
    SCOPED_TRACE(c.input);
    CapturedRun r;
    r.input = c.input;
    const SeamGuard g(r.seam());
    Console fresh;
    EXPECT_EQ(fresh.read_integer(), c.value);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ConsoleTest, IntegerReaderConsumesOneCharacterAfterTheDigits) {
  feed("12ab\n3\n");
  EXPECT_EQ(console.read_integer(), 12);
  EXPECT_FALSE(console.push_back_flag);
  // The 'a' that ended the number was consumed and not pushed back, so only "b" remains of the
  // line.
  EXPECT_EQ(line(), "b");
  EXPECT_EQ(console.read_integer(), 3);
  EXPECT_EQ(line(), "");  // the newline after 3 was consumed with it
}

TEST_F(ConsoleTest, IntegerReaderAtEndOfInputPushesTheEndBack) {
  feed("17");
  EXPECT_EQ(console.read_integer(), 17);
  EXPECT_TRUE(console.push_back_flag);
  EXPECT_EQ(console.read_char(), 0xFF);
}

// Blanks may follow a sign, but a second sign or a missing digit is an error, reported on out and
// not err.
TEST_F(ConsoleTest, IntegerReaderErrorEndsTheRun) {
  for (const char* input : {"x", "", "\xff", "-", "+ \n", "--1", "+-1", "  \n"}) {
    SCOPED_TRACE(input);
    CapturedRun r;
    r.input = input;
    const SeamGuard g(r.seam());
    Console fresh;
    try {
      fresh.read_integer();
      ADD_FAILURE() << "read_integer returned";
    } catch (const ProcessEnd& end) {
      EXPECT_EQ(end.status, 1);
    }
    EXPECT_EQ(r.out, "Error in INPUT_STREAM.read_integer.\nCrash system.\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace vorc
