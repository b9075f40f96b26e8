// Byte streams: transfers through memory images and files, big-endian integers, regions of a
// file, rewinding, a file shorter than its region, and write failures that must not pass
// silently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec_data.h"
#include "streams/stream.h"

namespace vorc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testdata::to_hex;

Bytes counting(std::size_t n) {
  Bytes b(n);
  // The products alone repeat every 256 bytes. Adding i / 251 breaks that: byte 0 is 0 and byte
  // 256 is 1, so data read from a wrong offset do not match by chance.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// A temporary file that goes away with the test.
class TempFile {
 public:
  explicit TempFile(const Bytes& content = {}) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, otherwise the file would land in the root directory.
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorc-stream-XXXXXX";
    // mkstemp writes the chosen name over the XXXXXX in path_ itself, so path_ names the real file
    // from here on.
    const int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    if (!content.empty()) {
      EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  int open(int flags) const { return ::open(path_.c_str(), flags); }
  Bytes content() const {
    Bytes b;
    // Opens the file anew and so reads from its start, whatever the position of other descriptors.
    const int fd = ::open(path_.c_str(), O_RDONLY);
    std::uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
    ::close(fd);
    return b;
  }
  void truncate(off_t size) const { EXPECT_EQ(::truncate(path_.c_str(), size), 0); }

 private:
  std::string path_;
};

// Declare it before the stream that uses the descriptor. Locals are destroyed in reverse order, so
// the stream can still flush before the descriptor is closed.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// ---- reading --------------------------------------------------------------------------

TEST(StreamRead, MemoryImageBytesThenEnd) {
  const Bytes bytes = {0x01, 0xFF, 0x00};
  STREAM_READ in(bytes);
  EXPECT_EQ(in.length(), 3u);
  EXPECT_EQ(in.get(), 0x01);
  EXPECT_EQ(in.get(), 0xFF);  // bytes are unsigned
  EXPECT_EQ(in.current_offset(), 2u);
  EXPECT_EQ(in.remaining(), 1u);
  EXPECT_EQ(in.get(), 0x00);
  EXPECT_EQ(in.get(), -1);
  EXPECT_EQ(in.get(), -1);
  EXPECT_EQ(in.current_offset(), 3u);  // the end moves nothing
  EXPECT_FALSE(in.failed());
  in.rewind();
  EXPECT_EQ(in.current_offset(), 0u);
  EXPECT_EQ(in.get(), 0x01);
}

TEST(StreamRead, FileRegionsStartWhereTheyAreAsked) {
  const Bytes content = counting(200000);  // several buffers of the stream
  TempFile file(content);
  Fd fd{file.open(O_RDONLY)};
  // A region in the middle, read byte by byte, in blocks and through next_block.
  const std::uint64_t start = 70001, length = 100003;
  STREAM_READ in(fd.fd, start, length);
  Bytes got;
  for (int i = 0; i < 10; ++i) got.push_back(static_cast<std::uint8_t>(in.get()));
  Bytes block(5000);
  ASSERT_EQ(in.read(block.data(), block.size()), block.size());
  got.insert(got.end(), block.begin(), block.end());
  while (true) {
    // A block may be shorter than asked without being the last. Only an empty one means the end.
    const auto span = in.next_block(4096);
    if (span.empty()) break;
    EXPECT_LE(span.size(), 4096u);
    got.insert(got.end(), span.begin(), span.end());
  }
  EXPECT_EQ(in.get(), -1);  // never beyond the region, though the file goes on
  ASSERT_EQ(got.size(), length);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + static_cast<std::ptrdiff_t>(start)));
  EXPECT_EQ(in.current_offset(), length);
  EXPECT_FALSE(in.ended_early());
}

TEST(StreamRead, ReadersOnOneFileKeepTheirOwnPositions) {
  const Bytes content = counting(1000);
  TempFile file(content);
  Fd fd{file.open(O_RDONLY)};
  // The regions overlap and share one descriptor. Reading in turns would mix them up if a reader
  // relied on the descriptor's own position.
  STREAM_READ a(fd.fd, 0, 1000), b(fd.fd, 500, 500);
  for (std::size_t i = 0; i < 500; ++i) {
    ASSERT_EQ(a.get(), content[i]);
    ASSERT_EQ(b.get(), content[500 + i]);
  }
}

TEST(StreamRead, RewindReadsTheRegionAgain) {
  const Bytes content = counting(150000);
  TempFile file(content);
  Fd fd{file.open(O_RDONLY)};
  STREAM_READ in(fd.fd, 3, 140000);
  Bytes first(140000), second(140000);
  ASSERT_EQ(in.read(first.data(), 100000), 100000u);
  // Rewinds in the middle of the region, after 100000 of 140000 bytes. Offset 0 then means byte 3
  // of the file, the start of the region.
  in.rewind();
  EXPECT_EQ(in.current_offset(), 0u);
  ASSERT_EQ(in.read(second.data(), second.size()), second.size());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), content.begin() + 3));
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 100000, second.begin()));
}

TEST(StreamRead, FileShorterThanItsRegion) {
  TempFile file(counting(100));
  Fd fd{file.open(O_RDONLY)};
  STREAM_READ in(fd.fd, 40, 100);  // wants 40..139, the file ends at 100
  Bytes got(100);
  // From 40 to the file's end at 100 there are 60 bytes. The missing 40 are reported by
  // ended_early and do not count as a read error.
  EXPECT_EQ(in.read(got.data(), got.size()), 60u);
  EXPECT_TRUE(in.ended_early());
  EXPECT_EQ(in.get(), -1);
  EXPECT_EQ(in.current_offset(), 60u);
  EXPECT_FALSE(in.failed());
}

TEST(StreamRead, FileThatShrinksWhileRead) {
  TempFile file(counting(300000));
  Fd fd{file.open(O_RDONLY)};
  STREAM_READ in(fd.fd, 0, 300000);
  // The first read happens while the file is still whole, so the stream may already hold bytes
  // that the file then loses.
  EXPECT_GE(in.get(), 0);
  file.truncate(1000);
  Bytes rest(300000);
  const std::size_t n = in.read(rest.data(), rest.size());
  // How many bytes still arrive depends on what was buffered, so only a number below the 299999
  // left is asked for.
  EXPECT_LT(n, 300000u - 1);
  EXPECT_TRUE(in.ended_early());
  // Rewinding starts afresh; the shorter file is seen again.
  in.rewind();
  EXPECT_FALSE(in.ended_early());
  EXPECT_EQ(in.read(rest.data(), rest.size()), 1000u);
  EXPECT_TRUE(in.ended_early());
}

TEST(StreamRead, ErrorsOfTheDescriptorAreKept) {
  STREAM_READ in(-1, 0, 10);
  EXPECT_EQ(in.get(), -1);
  TempFile file(counting(10));
  Fd wfd{file.open(O_WRONLY)};
  // Opening the stream reports nothing yet. The first read fails, and the stream keeps the error
  // so that it can be asked for later.
  STREAM_READ from_write_only(wfd.fd, 0, 10);
  EXPECT_EQ(from_write_only.get(), -1);
  EXPECT_TRUE(from_write_only.failed());
  EXPECT_EQ(from_write_only.errno_value(), EBADF);
}

TEST(StreamRead, EmptyRegion) {
  TempFile file(counting(10));
  Fd fd{file.open(O_RDONLY)};
  STREAM_READ in(fd.fd, 5, 0);
  EXPECT_EQ(in.get(), -1);
  EXPECT_TRUE(in.next_block(10).empty());
  // No bytes were wanted, so none are missing, although the very first read gives the end.
  EXPECT_FALSE(in.ended_early());
}

// ---- writing --------------------------------------------------------------------------

TEST(StreamWrite, BigEndianIntegers) {
  Bytes image;
  {
    STREAM_WRITE out(image);
    // 258 is 0x0102, written as 00 00 01 02. The five values take 4 + 2 + 4 + 2 + 1 bytes, the
    // offset of 13 below.
    out.put_integer(258);
    out.put_short(0x0100);
    out.put_integer(0xDEADBEEF);
    out.put_short(0xFFFF);
    out.put(0x7F);
    EXPECT_EQ(out.current_offset(), 13u);
  }
  EXPECT_EQ(to_hex(image), "00 00 01 02 01 00 DE AD BE EF FF FF 7F");
}

TEST(StreamWrite, SeekPatchesEarlierBytes) {
  Bytes image;
  {
    STREAM_WRITE out(image);
    for (int i = 0; i < 8; ++i) out.put(0);
    // The image is now 100008 bytes long, more than stays in one buffer, so the seek goes back to
    // bytes that may have left it. Afterwards the position has to be set to the end by hand, or
    // the next byte would overwrite the data at 8.
    out.write(Bytes(100000, 0xAB));
    out.seek(4);
    out.put_integer(0x01020304);
    EXPECT_EQ(out.current_offset(), 8u);
    out.seek(100008);
    out.put(0xEE);
    ASSERT_TRUE(out.flush());
  }
  ASSERT_EQ(image.size(), 100009u);
  EXPECT_EQ(to_hex(Bytes(image.begin(), image.begin() + 9)), "00 00 00 00 01 02 03 04 AB");
  EXPECT_EQ(image[100007], 0xAB);
  EXPECT_EQ(image[100008], 0xEE);
}

TEST(StreamWrite, MixedTransfersToAFile) {
  // Small puts and block writes around and across the stream's buffer, at an offset.
  TempFile file;
  Fd fd{file.open(O_RDWR)};
  Bytes expected(10, 0);  // the part before start stays a hole of zeros
  {
    STREAM_WRITE out(fd.fd, 10);
    // Twice the buffer and 17 bytes more, so one block cannot fit into it, whatever is already
    // pending.
    const Bytes big = counting(STREAM_WRITE::kBufferSize * 2 + 17);
    for (int round = 0; round < 3; ++round) {
      out.put(static_cast<std::uint8_t>(round));
      expected.push_back(static_cast<std::uint8_t>(round));
      // Each round writes 1000 bytes less than the one before, so the small writes meet the buffer
      // at different fill levels.
      out.write(big.data(), big.size() - static_cast<std::size_t>(round) * 1000);
      expected.insert(expected.end(), big.begin(), big.end() - round * 1000);
      out.write(big.data(), 3);
      expected.insert(expected.end(), big.begin(), big.begin() + 3);
    }
    // A writer counts from the start of the file, the 10 skipped bytes included, while a reader
    // counts from the start of its region.
    EXPECT_EQ(out.current_offset(), expected.size());
    ASSERT_TRUE(out.flush());
  }
  EXPECT_EQ(file.content(), expected);
}

TEST(StreamWrite, DestructorFlushes) {
  TempFile file;
  {
    // Declared before the stream, so the stream's destructor writes while the descriptor is still
    // open.
    Fd fd{file.open(O_RDWR)};
    STREAM_WRITE out(fd.fd, 0);
    out.put_integer(0x11223344);
  }
  EXPECT_EQ(to_hex(file.content()), "11 22 33 44");
}

TEST(StreamWrite, FailuresAreReportedNotSwallowed) {
  TempFile file;
  Fd ro{file.open(O_RDONLY)};
  {
    STREAM_WRITE out(ro.fd, 0);
    // The byte is only buffered, so the failure comes to light at the flush.
    out.put(1);
    EXPECT_FALSE(out.flush());
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.errno_value(), EBADF);
  }
  // On this device writing fails with ENOSPC. Systems without it skip the rest of the test.
  Fd full{::open("/dev/full", O_WRONLY)};
  if (full.fd < 0) GTEST_SKIP() << "no /dev/full here";
  STREAM_WRITE out(full.fd, 0);
  out.write(Bytes(200000, 1));  // larger than the buffer: written directly
  out.put(2);
  // The error of the large write must survive the later put and still be reported here.
  EXPECT_FALSE(out.flush());
  EXPECT_EQ(out.errno_value(), ENOSPC);
}

TEST(StreamWrite, MovedStreamKeepsItsPendingBytes) {
  Bytes image;
  {
    STREAM_WRITE a(image);
    a.put(1);
    // The byte still waiting in a moves to b. Both destructors run at the end of the block, and it
    // must be written once, not lost or doubled.
    STREAM_WRITE b(std::move(a));
    b.put(2);
  }
  EXPECT_EQ(to_hex(image), "01 02");
}

// ---- the packfile of a reading run ---------------------------------------------------

TEST(StreamRw, ReadersAndWritersOnRegions) {
  const Bytes content = counting(5000);
  TempFile file(content);
  // No Fd holds this descriptor, because the STREAM_RW closes it. Closing it in both places could
  // hit a descriptor opened in between.
  STREAM_RW rw(file.open(O_RDWR));
  EXPECT_EQ(rw.size(), 5000u);
  {
    // The 20 bytes from 4990 replace the last 10 and add 10 more, which makes 5010.
    STREAM_WRITE w = rw.writer(4990);
    w.write(Bytes(20, 0xCC));  // past the old end
    ASSERT_TRUE(w.flush());
  }
  EXPECT_EQ(rw.size(), 5010u);
  // Of the 100 bytes asked for, 30 exist: 10 old ones from 4980 and the 20 just written. The
  // reader is made after the flush, so it sees them.
  STREAM_READ r = rw.reader(4980, 100);
  Bytes got(100);
  EXPECT_EQ(r.read(got.data(), got.size()), 30u);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10, content.begin() + 4980));
  EXPECT_EQ(got[10], 0xCC);
  EXPECT_EQ(got[29], 0xCC);
  EXPECT_TRUE(rw.sync());
  EXPECT_TRUE(rw.close());
  EXPECT_TRUE(rw.close());  // a second close is harmless
}

TEST(StreamRw, MemoryImageRegionsAreClampedToTheImage) {
  Bytes image = counting(10);
  STREAM_RW rw(image);
  // A start beyond the 10 bytes gives an empty region. A length that is too large is cut, so 100
  // bytes from 8 become 2.
  STREAM_READ past = rw.reader(20, 5);
  EXPECT_EQ(past.get(), -1);
  STREAM_READ tail = rw.reader(8, 100);
  EXPECT_EQ(tail.get(), image[8]);
  EXPECT_EQ(tail.get(), image[9]);
  EXPECT_EQ(tail.get(), -1);
  {
    STREAM_WRITE w = rw.writer(2);
    // Writing inside the image replaces the byte and leaves the size at 10.
    w.put(0xEE);
  }
  EXPECT_EQ(image[2], 0xEE);
  EXPECT_EQ(rw.size(), 10u);
}

}  // namespace
}  // namespace vorc

namespace vorc {
namespace {

// With holes, every whole zero block at a multiple of the block in the file is passed over and
// the file still reads back byte for byte, a zero block at its end included; a block with one
// byte set, or zeros that do not fill an aligned block, are written.
TEST(StreamWrite, WholeZeroBlocksBecomeHolesAndTheContentStays) {
  constexpr std::size_t kBlock = STREAM_WRITE::kHoleBlock;
  struct Case {
    const char* name;
    Bytes content;
    std::vector<std::size_t> holes;  // blocks that must be holes
  };
  Bytes one_set(3 * kBlock, 0);
  one_set[kBlock + 17] = 1;
  Bytes shifted(kBlock + 10, 0);
  shifted[0] = 9;  // the zeros after it fill no aligned block but the second
  Bytes trailing = counting(kBlock);
  trailing.resize(4 * kBlock, 0);
  const Case cases[] = {
      {"zeros only", Bytes(3 * kBlock, 0), {0, 1, 2}},
      {"one byte set in the middle block", one_set, {0, 2}},
      {"zeros after a byte, not a whole block", shifted, {}},
      {"data, then zero blocks to the end", trailing, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    Fd fd{file.open(O_RDWR)};
    {
      STREAM_WRITE out(fd.fd, 0);
      out.make_holes();
      // In pieces of odd sizes: across the buffer and straight through.
      for (std::size_t at = 0; at < c.content.size();) {
        const std::size_t n = std::min<std::size_t>(c.content.size() - at, at % 3 == 0 ? 1000 : 70000);
        out.write(c.content.data() + at, n);
        at += n;
      }
      ASSERT_TRUE(out.flush());
    }
    EXPECT_EQ(file.content(), c.content);
    for (const std::size_t block : c.holes) {
      EXPECT_EQ(::lseek(fd.fd, static_cast<off_t>(block * kBlock), SEEK_HOLE), static_cast<off_t>(block * kBlock))
          << "block " << block;
    }
  }
}

}  // namespace
}  // namespace vorc
