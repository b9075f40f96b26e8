// Names shown on a terminal: what is escaped (control characters, C1 controls, the format
// characters that reorder or hide text, bytes outside valid UTF-8, the backslash) and what stays as it is (printable
// ASCII, valid UTF-8); and that a channel that is not a terminal gets the exact bytes.
#include <gtest/gtest.h>

#include <string>

#include "support/channels.h"

namespace vorc {
namespace {

struct Escape {
  const char* label;
  std::string name, shown;
};

TEST(ShownNames, TerminalFormEscapesWhatATerminalWouldActOn) {
  const Escape cases[] = {
      {"plain", "a.txt", "a.txt"},
      {"escape sequence", "\x1b[31mred", "\\033[31mred"},
      {"newline and tab", "a\nb\tc", "a\\012b\\011c"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\000b\\177"},
      {"backslash doubled", "a\\033", "a\\\\033"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
      {"C1 control in UTF-8",
       "a\xc2\x9b"
       "31m",
       "a\\302\\23331m"},
      {"first char above C1 kept", "\xc2\xa0", "\xc2\xa0"},
      {"raw CSI byte",
       "a\x9b"
       "31m",
       "a\\23331m"},
      {"lone continuation", "\x80", "\\200"},
      {"cut sequence", "\xe2\x82", "\\342\\202"},
      {"overlong slash", "\xc0\xaf", "\\300\\257"},
      {"surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
      // Format characters that reorder or hide what follows: "invoice<RLO>txt.exe" would show
      // as "invoiceexe.txt".
      {"right-to-left override", "invoice\xe2\x80\xaetxt.exe", "invoice\\342\\200\\256txt.exe"},
      {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xad", "\\342\\200\\252\\342\\200\\255"},
      {"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\342\\201\\246x\\342\\201\\251"},
      {"Arabic letter mark", "\xd8\x9c", "\\330\\234"},
      {"zero width space and marks", "a\xe2\x80\x8b\xe2\x80\x8f", "a\\342\\200\\213\\342\\200\\217"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\342\\200\\250\\342\\200\\251"},
      {"word joiner", "\xe2\x81\xa0", "\\342\\201\\240"},
      {"byte order mark",
       "\xef\xbb\xbf"
       "a",
       "\\357\\273\\277a"},
      {"their neighbours kept", "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xb0\xef\xbb\xbe",
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xb0\xef\xbb\xbe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(escaped_for_terminal(c.name), c.shown);
  }
}

TEST(ShownNames, EachChannelIsEscapedOnlyWhenItIsATerminal) {
  CapturedRun run;
  Seam seam = run.seam();
  seam.err_is_terminal = true;
  const SeamGuard guard(seam);
  EXPECT_EQ(shown_on_err("\x1b]0;x\x07"), "\\033]0;x\\007");
  EXPECT_EQ(shown_on_out("\x1b]0;x\x07"), "\x1b]0;x\x07");
}

}  // namespace
}  // namespace vorc
