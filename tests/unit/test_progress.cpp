// The progress line and the closing line: sizes, times, rates and shares as shown; and what the
// live line writes to a terminal around the run's own texts, driven by a clock of the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/progress.h"

namespace vorc {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Progress, SizesInBinaryUnits) {
  const struct {
    std::uint64_t bytes;
    const char* shown;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1075, "1.0 KiB"},  // 1.0498
      {1076, "1.1 KiB"},  // 1.0508
      {1536, "1.5 KiB"},
      {999 * 1024 + 972, "999.9 KiB"},
      {999 * 1024 + 973, "1000 KiB"},  // 999.95 rounds past the decimals
      {1023 * 1024 + 511, "1023 KiB"},
      {1023 * 1024 + 512, "1.0 MiB"},  // rounds to 1024 KiB
      {std::uint64_t{3} << 30, "3.0 GiB"},
      {(std::uint64_t{5} << 40) + (std::uint64_t{1} << 39), "5.5 TiB"},
      {~std::uint64_t{0}, "16.0 EiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_size(c.bytes), c.shown);
  }
}

TEST(Progress, TimesInTenthsThenMinutesThenHours) {
  const struct {
    nanoseconds elapsed;
    const char* shown;
  } cases[] = {
      {nanoseconds(0), "0.0 s"},
      {nanoseconds(-5), "0.0 s"},
      {milliseconds(49), "0.0 s"},
      {milliseconds(50), "0.1 s"},
      {milliseconds(1234), "1.2 s"},
      {milliseconds(59949), "59.9 s"},
      {milliseconds(59950), "1:00"},
      {seconds(61), "1:01"},
      {seconds(3599), "59:59"},
      {seconds(3600), "1:00:00"},
      {seconds(100 * 3600 + 62), "100:01:02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(format_elapsed(c.elapsed), c.shown);
  }
}

TEST(Progress, LineShowsWhatIsKnown) {
  const std::uint64_t mib = std::uint64_t{1} << 20;
  const struct {
    const char* label;
    ProgressCounts counts;
    nanoseconds elapsed;
    const char* text;
  } cases[] = {
      {"all known",
       {120, 325, 40 * mib, 108 * mib},
       seconds(4),
       "120/325 files, 40.0 MiB/108.0 MiB (37%), 10.0 MiB/s, 7 s left"},
      {"totals unknown", {120, std::nullopt, 40 * mib, std::nullopt}, seconds(4), "120 files, 40.0 MiB, 10.0 MiB/s"},
      {"no time yet", {0, 325, 0, 108 * mib}, nanoseconds(0), "0/325 files, 0 B/108.0 MiB (0%)"},
      {"nothing done yet", {0, 3, 0, 3000}, seconds(2), "0/3 files, 0 B/2.9 KiB (0%), 0 B/s"},
      {"share rounded down", {1, 2, 999, 1000}, seconds(1), "1/2 files, 999 B/1000 B (99%), 999 B/s, 0 s left"},
      {"past the total", {3, 2, 2000, 1000}, seconds(1), "3/2 files, 2.0 KiB/1000 B (100%), 2.0 KiB/s, 0 s left"},
      {"empty files go by files", {1, 4, 0, 0}, seconds(10), "1/4 files, 0 B/0 B (25%), 0 B/s, 30 s left"},
      {"nothing to do", {0, 0, 0, 0}, seconds(1), "0/0 files, 0 B/0 B (100%), 0 B/s, 0 s left"},
      {"minutes left",
       {1, 10, mib, 10 * mib},
       seconds(20),
       "1/10 files, 1.0 MiB/10.0 MiB (10%), 51.2 KiB/s, 3:00 left"},
      {"hours left", {1, 1000, 1, 1000}, seconds(10), "1/1000 files, 1 B/1000 B (0%), 0 B/s, 2:46:30 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(progress_text(c.counts, c.elapsed), c.text);
  }
}

TEST(Progress, ClosingLine) {
  EXPECT_EQ(closing_line({897, 3, 2, 13 * 1024 * 1024, 3 * 1024 * 1024 + 100 * 1024}, milliseconds(1234)),
            "897 files done, 3 left out, 2 failed; 13.0 MiB read, 3.1 MiB written in 1.2 s\n");
  EXPECT_EQ(closing_line({1, 0, 0, 0, 0}, nanoseconds(0)),
            "1 file done, 0 left out, 0 failed; 0 B read, 0 B written in 0.0 s\n");
}

// The live line driven as the channels drive it: what reaches the terminal, in order.
struct Terminal {
  ProgressClock::time_point start{};
  LiveLine line{start, milliseconds(200), 40};
  std::string screen;  // every byte written, both channels
  ProgressCounts counts{1, 4, 100, 400};

  void err(std::string_view text) { screen += line.on_err(text); }
  void out(std::string_view text) {
    screen += line.on_out(text);
    screen += text;
  }
  void tick(int ms) { screen += line.update(counts, start + milliseconds(ms)); }
};

TEST(LiveLine, DrawsOnlyAtALineStartAndErasesBeforeOtherText) {
  Terminal t;
  t.err("banner\n");
  t.tick(100);  // before the first interval: nothing
  EXPECT_EQ(t.screen, "banner\n");
  t.tick(200);  // cut to the parts that fit in 39 columns
  EXPECT_EQ(t.screen, "banner\n\r1/4 files, 100 B/400 B (25%), 500 B/s\x1b[K");
  t.counts = {2, 4, 200, 400};
  t.screen.clear();
  t.tick(350);  // within the interval of the last draw
  EXPECT_EQ(t.screen, "");
  t.tick(600);
  EXPECT_EQ(t.screen, "\r2/4 files, 200 B/400 B (50%), 333 B/s\x1b[K");

  t.screen.clear();
  t.err("\n==== Error ====\nm\n===============\n");
  EXPECT_EQ(t.screen, "\r\x1b[K\n==== Error ====\nm\n===============\n");
  t.screen.clear();
  t.out("\n + a size: 1   ( 100.000000% )");  // standard output on the same terminal
  t.tick(1000);                               // mid-line: nothing is drawn
  EXPECT_EQ(t.screen, "\n + a size: 1   ( 100.000000% )");
  t.out("\n");
  t.tick(1200);
  EXPECT_NE(t.screen.find("\n\r2/4 files"), std::string::npos);
  EXPECT_EQ(t.line.finish(), std::string(kEraseLine));
  EXPECT_TRUE(t.line.at_line_start());
}

TEST(LiveLine, DrawsAnUnchangedTextOnce) {
  Terminal t;
  t.counts = {0, 4, 0, 400};  // nothing moves: the same text at every update
  t.tick(200);
  EXPECT_EQ(t.screen, "\r0/4 files, 0 B/400 B (0%), 0 B/s\x1b[K");
  t.tick(400);
  t.tick(600);
  EXPECT_EQ(t.screen, "\r0/4 files, 0 B/400 B (0%), 0 B/s\x1b[K");
  // A terminal narrower than the first part: the part is cut.
  t.line.set_columns(8);
  t.screen.clear();
  t.counts.files_done = 1;
  t.tick(800);
  EXPECT_EQ(t.screen, "\r1/4 fil\x1b[K");
}

TEST(LiveLine, HoldsBackALineInProgressWhileTheProgressLineIsShown) {
  Terminal t;
  t.err("big.bin: Execute Compression LZSS v0.1... ");
  EXPECT_EQ(t.screen, "");  // held: the progress line can take the row
  t.tick(200);
  EXPECT_EQ(t.screen.substr(0, 11), "\r1/4 files,");
  t.screen.clear();
  t.err(" => 12 second(s).\n");
  EXPECT_EQ(t.screen, "\r\x1b[Kbig.bin: Execute Compression LZSS v0.1...  => 12 second(s).\n");

  // A prompt is written before input is read, and nothing is drawn after it until its line ends.
  t.screen.clear();
  t.tick(400);
  t.err("\nPassword: ");
  t.screen += t.line.before_input();
  EXPECT_EQ(t.screen.substr(t.screen.size() - 15), "\r\x1b[K\nPassword: ");
  EXPECT_FALSE(t.line.at_line_start());
  const std::size_t before = t.screen.size();
  t.tick(1000);
  t.err("  confirmation:");  // still in the prompt's line: written at once
  EXPECT_EQ(t.screen.substr(before), "  confirmation:");

  // A line in progress comes out before standard output.
  t.err("\n");
  t.err("name: ");
  t.screen.clear();
  t.out("listed\n");
  EXPECT_EQ(t.screen, "name: listed\n");

  // What is still held comes out at the end.
  t.err("last: ");
  EXPECT_EQ(t.line.finish(), "last: ");
}

}  // namespace
}  // namespace vorc
