// Password prompts against captured input: the prompt texts of each form, the confirmation
// loop, what an empty line or the end of input gives, and that the typed text never reaches
// either channel.
#include <gtest/gtest.h>

#include <string>

#include "entries/console.h"
#include "entries/passwords.h"
#include "support/channels.h"
#include "support/hash.h"

namespace vorc {
namespace {

struct Prompted {
  PasswordAnswer answer;
  std::string err;
  std::string rest;  // the next line after the prompt, to see where it stopped reading
};

Prompted prompt(const std::string& input, PasswordForm form, bool self_destruction = false) {
  CapturedRun run;
  run.input = input;
  const SeamGuard guard(run.seam());
  Console console;
  Prompted p;
  p.answer = get_password(console, form, self_destruction);
  console.read_line_in(p.rest);
  p.err = run.err;
  EXPECT_EQ(run.out, "");
  return p;
}

constexpr const char* ask = "\nPassword: ";
constexpr const char* confirm = "\nPassword:   confirmation:\nPassword: ";

TEST(Passwords, FormsAndWhenTheyConfirm) {
  struct Case {
    const char* input;
    PasswordForm form;
    bool self_destruction;
    std::string err;
    bool empty;
  };
  const std::uint32_t abc = password_hash("abc");
  for (const Case& c : {
           Case{"abc\nnext\n", PasswordForm::checking, false, ask, false},
           Case{"abc\nabc\nnext\n", PasswordForm::checking, true, confirm, false},
           Case{"abc\nabc\nnext\n", PasswordForm::setting, false, confirm, false},
           Case{"abc\nabc\nnext\n", PasswordForm::setting, true, confirm, false},
           Case{"abc\nnext\n", PasswordForm::confirmation, true, ask, false},
       }) {
    SCOPED_TRACE(c.input);
    const Prompted p = prompt(c.input, c.form, c.self_destruction);
    EXPECT_EQ(p.answer.hash, abc);
    EXPECT_EQ(p.answer.empty, c.empty);
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(p.rest, "next");
  }
}

TEST(Passwords, EmptyLineOrEndReturnsZeroWithoutConfirmation) {
  for (const char* input : {"\nnext\n", ""}) {
    for (const PasswordForm form : {PasswordForm::checking, PasswordForm::setting}) {
      SCOPED_TRACE(input);
      const Prompted p = prompt(input, form, true);
      EXPECT_EQ(p.answer.hash, 0u);
      EXPECT_TRUE(p.answer.empty);
      EXPECT_EQ(p.err, ask);
      EXPECT_EQ(p.rest, *input ? "next" : "");
    }
  }
}

TEST(Passwords, MismatchStartsTheFormOverUntilBothLinesAgree) {
  const Prompted p = prompt("abc\nabd\nxyz\nxyw\nfine\nfine\nnext\n", PasswordForm::setting);
  EXPECT_EQ(p.answer.hash, password_hash("fine"));
  EXPECT_FALSE(p.answer.empty);
  EXPECT_EQ(p.err, std::string(confirm) + "new try: no match" + confirm + "new try: no match" + confirm);
  EXPECT_EQ(p.rest, "next");
}

TEST(Passwords, MismatchThenEmptyLineGivesUp) {
  const Prompted p = prompt("abc\nabd\n\nnext\n", PasswordForm::checking, true);
  EXPECT_EQ(p.answer.hash, 0u);
  EXPECT_TRUE(p.answer.empty);
  EXPECT_EQ(p.err, std::string(confirm) + "new try: no match" + ask);
}

TEST(Passwords, EndOfInputWhileSettingLocksWithHashZero) {
  // The first line is read, then input ends before the confirmation: the empty confirmation
  // does not match, and the new try meets the end of input and returns at once.
  const Prompted p = prompt("abc\n", PasswordForm::setting);
  EXPECT_EQ(p.answer.hash, 0u);
  EXPECT_TRUE(p.answer.empty);
  EXPECT_EQ(p.err, std::string(confirm) + "new try: no match" + ask);
}

TEST(Passwords, DifferentPasswordsWithTheSameHashConfirmEachOther) {
  static_assert(hash_code("ab") == hash_code("b]"));  // 5 * 97 + 98 == 5 * 98 + 93
  const Prompted p = prompt("ab\nb]\n", PasswordForm::setting);
  EXPECT_EQ(p.answer.hash, password_hash("ab"));
  EXPECT_EQ(p.err, confirm);
}

TEST(Passwords, ConfirmationLineThatIsEmptyButMatchesIsReportedEmpty) {
  // A non-empty line whose hash is 0 is confirmed by an empty line; the answer then reports the
  // empty line, so the lock check denies it as a skip rather than granting it.
  static_assert(password_hash(std::string_view("\0", 1)) == 0);
  const Prompted p = prompt(std::string("\0\n\nnext\n", 8), PasswordForm::checking, true);
  EXPECT_EQ(p.answer.hash, 0u);
  EXPECT_TRUE(p.answer.empty);
  EXPECT_EQ(p.err, confirm);
  EXPECT_EQ(p.rest, "next");
}

TEST(Passwords, TypedTextNeverReachesTheChannels) {
  const Prompted p = prompt("s3cr3t-pass\ns3cr3t-pass\n", PasswordForm::setting);
  EXPECT_EQ(p.err.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(p.answer.hash, password_hash("s3cr3t-pass"));
}

TEST(Passwords, AnswerYesThenPasswordOnTheNextLine) {
  CapturedRun run;
  run.input = "y\nsecret\nsecret\n";
  const SeamGuard guard(run.seam());
  Console console;
  ASSERT_TRUE(console.read_yes_no());
  const PasswordAnswer a = get_password(console, PasswordForm::setting);
  EXPECT_EQ(a.hash, password_hash("secret"));
  EXPECT_FALSE(a.empty);
}

}  // namespace
}  // namespace vorc
