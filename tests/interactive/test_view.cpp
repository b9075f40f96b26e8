// The view: one line per file on standard output with its size and packing ratio, nothing for
// directories, " [locked]" on standard error for a locked file opened with its password, and
// nothing made on disk.
#include "interactive_support.h"

namespace vorc::interactive {
namespace {

class View : public Interactive {
 protected:
  Result view(const std::string& input = "") { return run({"-v", "-i", "p.pack"}, input); }
};

std::string line(const std::string& name, std::uint32_t size, const std::string& ratio) {
  return "\n + " + name + " size: " + std::to_string(size) + "   ( " + ratio + "% )";
}

// A record of the given size over packed - 1 bytes of data.
void sized(PackfileWriter& b, const std::string& name, std::uint32_t size, std::uint32_t packed) {
  b.file(name, size, Bytes(packed - 1, 0x55), 0x02);
}

TEST_F(View, RatiosHaveSixTruncatedDecimalsAndDirectoriesNoLine) {
  PackfileWriter b;
  sized(b, "half", 200, 101);
  sized(b, "third", 3, 2);
  b.dir("d");
  sized(b, "quarter", 400, 1);
  b.dir("e").end();
  sized(b, "exact", 100, 61);
  b.end();
  sized(b, "over", 10, 11);
  sized(b, "empty", 0, 1);
  // 2147483700 %: past what a signed 32-bit whole part holds.
  sized(b, "huge", 1, 21474837);
  sized(b, "after", 7, 8);
  write_file(work_ / "p.pack", b.bytes());
  const auto before = snapshot(work_);

  const Result r = view();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = line("half", 200, "50.500000") + line("third", 3, "66.666666") +
                           line("quarter", 400, "0.250000") + line("exact", 100, "61.000000") +
                           line("over", 10, "110.000000") + "\n + empty size: 0   ( empty )";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // The huge ratio gets a line of its own, and the view goes on.
  const std::string huge = "\n + huge size: 1   ( ";
  EXPECT_EQ(r.out.substr(head.size(), huge.size()), huge) << r.out;
  const std::string tail = line("after", 7, "114.285714") + "\n";
  EXPECT_EQ(count_of(r.out, "\n + "), 8u) << r.out;
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  EXPECT_EQ(r.err, kBanner) << "no progress line, no prompt";
  EXPECT_EQ(snapshot(work_), before) << "the view made or changed something";
}

TEST_F(View, APackfileWithoutFilesListsNothing) {
  write_file(work_ / "p.pack", PackfileWriter().dir("only").end().bytes());
  const Result r = view();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n");
}

TEST_F(View, ALockedFileIsListedOnlyWithItsPassword) {
  write_file(work_ / "p.pack", PackfileWriter()
                                   .lzss_file("open", "plain")
                                   .lzss_file("shut", "locked away", 0x82, kAbcHash)
                                   .dir("ld", 0x80, kAbcHash)
                                   .lzss_file("inner", "inside")
                                   .end()
                                   .bytes());
  const Bytes packed = read_bytes(work_ / "p.pack");
  const std::string open_line = line("open", 5, "140.000000");
  const std::string shut_line = line("shut", 11, "127.272727");
  const std::string inner_line = line("inner", 6, "133.333333");

  const Result right = view("abc\nabc\n");
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(right.out, open_line + shut_line + inner_line + "\n");
  EXPECT_EQ(right.err, kBanner + "\nEntry locked: shut\nPassword:  [locked]\nEntry locked: ld\nPassword: ");

  const Result wrong = view("abd\n\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, open_line + "\n");
  EXPECT_EQ(
      wrong.err,
      kBanner + "\nEntry locked: shut\nPassword: access denied: shut\nEntry locked: ld\nPassword: access denied: ld");
  EXPECT_EQ(read_bytes(work_ / "p.pack"), packed);
}

}  // namespace
}  // namespace vorc::interactive
