// zstd entries and stored entries, through the real binary: every size class at levels 1, 3 and
// 19, with and without the dictionary, packs into the same bytes at 1 and 8 threads and comes
// back whole; data coding would grow are stored; a damaged zstd entry or dictionary is never
// taken for content; hostile frames are refused within a small memory; and a reader of the
// format alone reads every file of a default packfile and stops at a zstd entry.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "codecs/algorithms.h"
#include "e2e_support.h"
#include "format_reader.h"
#include "header_reader.h"
#include "streams/checksum.h"

namespace vorc::e2e {
namespace {

RunOptions on_threads(int threads) {
  RunOptions options;
  options.prefix = {"env", "VORCASTRINE_THREADS=" + std::to_string(threads)};
  return options;
}

// The first position of needle in bytes, or npos.
std::size_t find_bytes(const Bytes& bytes, const Bytes& needle) {
  const auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  return it == bytes.end() ? std::string::npos : static_cast<std::size_t>(it - bytes.begin());
}

// A zstd dictionary's magic number, as it begins the dictionary's bytes.
const Bytes kDictionaryMagic = {0x37, 0xA4, 0x30, 0xEC};

class ZstdEntries : public EndToEnd {
 protected:
  // Small files of text enough to train a dictionary on.
  void small_files(const fs::path& dir, int count) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
      write_file(dir / numbered("s", i), make_string(Kind::kText, 1500 + 37 * static_cast<std::size_t>(i),
                                                     static_cast<std::uint32_t>(100 + i)));
    }
  }
  const Record& record(const Packfile& p, const std::string& name) {
    const Record* r = p.file(name);
    EXPECT_NE(r, nullptr) << name;
    static const Record none;
    return r != nullptr ? *r : none;
  }
};

TEST_F(ZstdEntries, EverySizeClassRoundTripsAtEachLevelWithAndWithoutTheDictionaryOnOneAndEightThreads) {
  const std::size_t sizes[] = {0,       1, 4095, 4096, 4097, (256 << 10) - 1, 256 << 10, (256 << 10) + 1, (1 << 20) + 3,
                               20 << 20};
  for (const int level : {1, 3, 19}) {
    for (const bool dictionary : {true, false}) {
      SCOPED_TRACE(std::to_string(level) + (dictionary ? " with the dictionary" : " without"));
      fs::remove_all(work_);
      small_files(work_ / "src" / "small", 24);
      for (const std::size_t size : sizes) {
        // Level 19 is slow: it takes the small sizes only.
        if (level == 19 && size > (1 << 20)) continue;
        write_file(work_ / "src" / numbered("z", static_cast<long>(size)),
                   make_string(Kind::kText, size, static_cast<std::uint32_t>(size)));
      }
      const std::string algo = "ENCODE_ZSTD:" + std::to_string(level) + (dictionary ? "" : ":nodict");
      for (const int threads : {1, 8}) {
        const Result r = run({"-i", "src", "-o", numbered("p", threads), "-a", algo}, on_threads(threads));
        ASSERT_EQ(r.status, 0) << r.err;
      }
      const Bytes one = read_bytes(work_ / "p1");
      EXPECT_EQ(read_bytes(work_ / "p8"), one);
      EXPECT_EQ(find_bytes(one, kDictionaryMagic) != std::string::npos, dictionary);
      const Packfile p = read_header(one);
      ASSERT_TRUE(p.ok);
      // zstd, or stored (the shift cipher, as long as the content) where zstd would grow it.
      for (const Record* f : p.files()) {
        EXPECT_TRUE((f->flags & 7) == 5 || ((f->flags & 7) == 3 && f->packed == f->size + 1)) << f->name;
      }
      const Result u = run({"-i", "p1", "-o", "out"}, on_threads(8));
      ASSERT_EQ(u.status, 0) << u.err;
      expect_same_trees(work_ / "src", work_ / "out");
      const Result t = run({"-i", "p1", "-t"}, on_threads(1));
      EXPECT_EQ(t.status, 0) << t.out;
      EXPECT_NE(t.out.find(" 0 damaged"), std::string::npos) << t.out;
    }
  }
}

TEST_F(ZstdEntries, DataThatCodingWouldGrowAreStoredForEveryCodec) {
  for (const std::string algo : {"ENCODE_ZSTD", "ENCODE_LZSS", "ENCODE_HUFFMAN", "ENCODE_LZW", "CRYPT"}) {
    SCOPED_TRACE(algo);
    fs::remove_all(work_);
    write_file(work_ / "src" / "random", make_string(Kind::kRandom, 300000, 1));
    write_file(work_ / "src" / "big-random", make_string(Kind::kRandom, (3 << 20) + 5, 2));
    write_file(work_ / "src" / "text", make_string(Kind::kText, 50000, 3));
    for (const int threads : {1, 8}) {
      ASSERT_EQ(run({"-i", "src", "-o", numbered("p", threads), "-a", algo}, on_threads(threads)).status, 0);
    }
    const Bytes one = read_bytes(work_ / "p1");
    EXPECT_EQ(read_bytes(work_ / "p8"), one);
    const Packfile p = read_header(one);
    // CRYPT never grows a file: it stores nothing.
    const bool stores = algo != "CRYPT";
    for (const std::string name : {"random", "big-random"}) {
      const Record& r = record(p, name);
      EXPECT_EQ(r.flags & 7, 3) << name;        // the shift cipher, stored or asked for
      EXPECT_EQ(r.packed, r.size + 1) << name;  // as long as the content, not a byte more
    }
    if (algo != "ENCODE_ZSTD") {
      EXPECT_NE(record(p, "text").flags & 7, 5);
    }
    const Result v = run({"-i", "p1", "-v"});
    EXPECT_EQ(v.out.find(" + random size: 300000   ( 100.000333% ) [stored]") != std::string::npos, stores) << v.out;
    ASSERT_EQ(run({"-i", "p1", "-o", "out"}).status, 0);
    expect_same_trees(work_ / "src", work_ / "out");
    EXPECT_EQ(run({"-i", "p1", "-t"}).status, 0);
    if (algo != "ENCODE_ZSTD") {
      EXPECT_EQ(read_as_the_format(one).status, 0);
    }
  }
}

TEST_F(ZstdEntries, ALevelOutsideOneToNineteenOrAnotherSettingIsRefused) {
  fs::create_directories(work_ / "src");
  for (const std::string word : {"ENCODE_ZSTD:0", "ENCODE_ZSTD:20", "ENCODE_ZSTD:", "ENCODE_ZSTD:3:dict",
                                 "ENCODE_ZSTD:3:nodict:", "encode_zstd:x"}) {
    const Result r = run({"-i", "src", "-o", "p", "-a", word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_NE(r.err.find("Unknown zstd setting (LEVEL is 1 to 19, then :nodict if asked): " + word), std::string::npos)
        << r.err;
  }
  // Only zstd takes settings; the stored pair has no name on the command line.
  for (const std::string word : {"ENCODE_LZSS:3", "STORE", "UNSTORE"}) {
    EXPECT_NE(run({"-i", "src", "-o", "p", "-a", word}).err.find("Unknown algorithm"), std::string::npos) << word;
  }
  EXPECT_EQ(run({"-i", "src", "-o", "p", "-a", "encode_zstd:19:nodict"}).status, 0);
  EXPECT_EQ(run({"-i", "src", "-o", "p", "-a", "Encode_Zstd:19:NoDict"}).status, 0);
}

// The plain layout has no section for C records: it stores nothing, and takes no zstd.
TEST_F(ZstdEntries, ThePlainLayoutStoresNothingAndRefusesZstd) {
  write_file(work_ / "src" / "random", make_string(Kind::kRandom, 300000, 1));
  ASSERT_EQ(run({"-i", "src", "-o", "p", "-p"}).status, 0);
  const Packfile p = read_header(read_bytes(work_ / "p"));
  EXPECT_EQ(record(p, "random").flags & 7, 2);
  EXPECT_GT(record(p, "random").packed, 300001u);
  const Result z = run({"-i", "src", "-o", "z", "-p", "-a", "ENCODE_ZSTD"});
  EXPECT_EQ(z.status, 1);
  EXPECT_NE(z.err.find("ENCODE_ZSTD needs the extension section, which -p leaves out"), std::string::npos) << z.err;
  EXPECT_FALSE(fs::exists(work_ / "z"));
}

// A sealed file's prefix names one of the format's codecs: zstd and -e are refused together
// before anything is written, never packed into entries no run can open.
TEST_F(ZstdEntries, SealingRefusesZstd) {
  write_file(work_ / "src" / "a", "some text, some text, some text");
  const Result z = run({"-i", "src", "-o", "z", "-a", "ENCODE_ZSTD", "-l", "-e"});
  EXPECT_EQ(z.status, 1);
  EXPECT_NE(z.err.find("ENCODE_ZSTD can't be sealed: -e seals the format's own codecs"), std::string::npos) << z.err;
  EXPECT_FALSE(fs::exists(work_ / "z"));
}

// Each run on the damaged packfile either fails (status 1) or gives exactly the content packed.
class ZstdDamage : public ZstdEntries {
 protected:
  void SetUp() override {
    ZstdEntries::SetUp();
    small_files(work_ / "src", 20);
    write_file(work_ / "src" / "target", make_string(Kind::kText, 3000, 77));
    ASSERT_EQ(run({"-i", "src", "-o", "good", "-a", "ENCODE_ZSTD"}).status, 0);
    good_ = read_bytes(work_ / "good");
  }
  void expect_caught(std::size_t at) {
    Bytes bad = good_;
    bad[at] ^= 0x5A;
    write_file(work_ / "bad", bad);
    fs::remove_all(work_ / "out");
    const Result u = run({"-i", "bad", "-o", "out"}, on_threads(8));
    if (u.status == 0) {
      expect_same_trees(work_ / "src", work_ / "out");
    } else {
      EXPECT_EQ(u.status, 1) << at;
      // What was extracted is set aside or not at all; no file holds other content.
      if (fs::exists(work_ / "out" / "target")) {
        EXPECT_EQ(read_bytes(work_ / "out" / "target"), read_bytes(work_ / "src" / "target")) << at;
      }
    }
    const Result t = run({"-i", "bad", "-t"});
    if (t.status == 0) {
      EXPECT_EQ(u.status, 0) << at << t.out;
    }
  }
  Bytes good_;
};

TEST_F(ZstdDamage, EverySingleByteChangeOfAZstdEntryIsCaught) {
  const Packfile p = read_header(good_);
  const Record& target = record(p, "target");
  ASSERT_GT(target.packed, 1u);
  for (std::uint32_t i = 0; i + 1 < target.packed; ++i) expect_caught(target.offset + i);
}

TEST_F(ZstdDamage, SingleByteChangesOfTheDictionaryRecordAreCaught) {
  const std::size_t magic = find_bytes(good_, kDictionaryMagic);
  ASSERT_NE(magic, std::string::npos);
  // The record's head (kind, flags, bind, length) and its id, every byte; the dictionary's
  // bytes at a stride, and its last ones.
  const std::size_t head = magic - 4 - 14;
  ASSERT_EQ(good_[head], 'Z');
  const std::uint32_t length = (std::uint32_t{good_[head + 10]} << 24) | (std::uint32_t{good_[head + 11]} << 16) |
                               (std::uint32_t{good_[head + 12]} << 8) | good_[head + 13];
  const std::size_t end = head + 14 + length;
  for (std::size_t at = head; at < magic + 16; ++at) expect_caught(at);
  for (std::size_t at = magic + 16; at < end; at += 211) expect_caught(at);
  for (std::size_t at = end - 8; at < end; ++at) expect_caught(at);
}

// A dictionary record whose bytes are no dictionary, in a section whose checksum still holds: the
// reading run names it once, each entry that uses it fails, and the others are extracted.
TEST_F(ZstdDamage, ADictionaryThatDoesNotDigestIsNamedOnceAndOnlyItsEntriesFail) {
  // Larger than the files the dictionary is trained on (it would then hold them).
  write_file(work_ / "src" / "random", make_string(Kind::kRandom, 100000, 9));
  write_file(work_ / "src" / "large", make_string(Kind::kText, (256 << 10) + 1, 10));
  ASSERT_EQ(run({"-i", "src", "-o", "good", "-a", "ENCODE_ZSTD"}).status, 0);
  Bytes bytes = read_bytes(work_ / "good");
  const Packfile p = read_header(bytes);
  const std::size_t magic = find_bytes(bytes, kDictionaryMagic);
  ASSERT_NE(magic, std::string::npos);
  bytes[magic] ^= 0xFF;
  // The section's checksum, made again: XXH3-64 of everything before it.
  const std::size_t tail = p.header_offset - 20;
  const std::uint32_t length = (std::uint32_t{bytes[tail]} << 24) | (std::uint32_t{bytes[tail + 1]} << 16) |
                               (std::uint32_t{bytes[tail + 2]} << 8) | bytes[tail + 3];
  const std::size_t head = p.header_offset - length;
  const std::uint64_t sum = Checksum::of({bytes.data() + head, tail + 4 - head});
  for (int i = 0; i < 8; ++i) bytes[tail + 4 + i] = static_cast<std::uint8_t>(sum >> (56 - 8 * i));
  write_file(work_ / "bad", bytes);

  const Result u = run({"-i", "bad", "-o", "out"}, on_threads(8));
  EXPECT_EQ(u.status, 1);
  const std::string named = "Dictionary missing or damaged: bad";
  ASSERT_NE(u.err.find(named), std::string::npos) << u.err;
  EXPECT_EQ(u.err.find(named, u.err.find(named) + 1), std::string::npos) << u.err;
  EXPECT_NE(u.err.find("zstd: the dictionary is missing: s3"), std::string::npos) << u.err;
  // The stored file and the one too large for the dictionary are extracted, no other.
  const fs::path kept = work_ / "out";
  EXPECT_EQ(read_bytes(kept / "random"), read_bytes(work_ / "src" / "random"));
  EXPECT_EQ(read_bytes(kept / "large"), read_bytes(work_ / "src" / "large"));
  EXPECT_FALSE(fs::exists(kept / "s3"));
  EXPECT_FALSE(fs::exists(kept / "target"));
  const Result t = run({"-i", "bad", "-t"});
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find("random: OK"), std::string::npos) << t.out;
}

// A zstd entry whose first frame is replaced, in place, by hostile bytes.
class ZstdHostile : public ZstdEntries {
 protected:
  void SetUp() override {
    ZstdEntries::SetUp();
    write_file(work_ / "src" / "target", std::string(10000, 'a'));
    ASSERT_EQ(run({"-i", "src", "-o", "good", "-a", "ENCODE_ZSTD"}).status, 0);
  }
  void with_frame(const Bytes& frame) {
    Bytes bytes = read_bytes(work_ / "good");
    const Packfile p = read_header(bytes);
    const Record& target = record(p, "target");
    ASSERT_GE(target.packed - 1, frame.size());
    std::copy(frame.begin(), frame.end(), bytes.begin() + target.offset);
    write_file(work_ / "bad", bytes);
  }
  // Extraction and -t fail on the entry with fault, at 1 and 8 threads, within 64 MiB.
  void expect_refused(const std::string& fault) {
    for (const int threads : {1, 8}) {
      for (const bool testing : {false, true}) {
        SCOPED_TRACE(std::to_string(threads) + (testing ? " -t" : ""));
        fs::remove_all(work_ / "out");
        RunOptions options;
        const fs::path peak = root_ / "peak";
        options.prefix = {
            "/usr/bin/time", "-f", "%M", "-o", peak.string(), "env", "VORCASTRINE_THREADS=" + std::to_string(threads)};
        const Result r = testing ? run({"-i", "bad", "-t"}, options) : run({"-i", "bad", "-o", "out"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE((testing ? r.out : r.err).find(fault), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(work_ / "out" / "target"));
        // The peak is the last line (a status other than 0 is said before it).
        std::ifstream in(peak);
        long kib = 0;
        for (std::string line; std::getline(in, line);) kib = std::atol(line.c_str());
        EXPECT_GT(kib, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(kib, 64 << 10);  // the sanitizers' own memory aside
#endif
      }
    }
  }
};

TEST_F(ZstdHostile, AFrameAskingForATwoGibibyteWindowIsRefused) {
  // Magic, a header with no content size, a window of 2^31 bytes, then a raw block.
  with_frame({0x28, 0xB5, 0x2F, 0xFD, 0x00, 21 << 3, 0x09, 0x00, 0x00, 'x'});
  expect_refused("Corrupt zstd data (a window larger than a frame)");
}

TEST_F(ZstdHostile, AFrameDecodingPastTheEntrysSizeIsRefused) {
  // A window of 128 KiB, then one block of 128 KiB of one byte: more than the entry's 10000.
  const std::uint32_t block = ((128u << 10) << 3) | (1u << 1) | 1u;
  with_frame({0x28, 0xB5, 0x2F, 0xFD, 0x00, 7 << 3, static_cast<std::uint8_t>(block),
              static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block >> 16), 'a'});
  expect_refused("Corrupt zstd data (more bytes than the entry's size)");
}

// A reader of the format alone (the header reader and the four decoders of the format) reads
// every file of a default packfile, the stored one too; a packfile of zstd, which the user opts
// into, stops it at its first zstd entry, with the files before it extracted.
TEST_F(ZstdEntries, AReaderOfTheFormatAloneReadsADefaultPackfileAndStopsAtZstd) {
  write_file(work_ / "src" / "random", make_string(Kind::kRandom, 100000, 1));
  write_file(work_ / "src" / "d" / "text", make_string(Kind::kText, 100000, 2));
  write_file(work_ / "src" / "d" / "skewed", make_string(Kind::kSkewed, 70000, 3));
  write_file(work_ / "src" / "tiny", "hi");
  ASSERT_EQ(run({"-i", "src", "-o", "p"}).status, 0);
  const FormatRead read = read_as_the_format(read_bytes(work_ / "p"));
  ASSERT_TRUE(read.header_ok);
  EXPECT_EQ(read.status, 0) << read.stopped_at;
  EXPECT_EQ(read.files, (std::map<std::string, std::string>{{"random", make_string(Kind::kRandom, 100000, 1)},
                                                            {"d/text", make_string(Kind::kText, 100000, 2)},
                                                            {"d/skewed", make_string(Kind::kSkewed, 70000, 3)},
                                                            {"tiny", "hi"}}));

  ASSERT_EQ(run({"-i", "src", "-o", "z", "-a", "ENCODE_ZSTD"}).status, 0);
  const Bytes bytes = read_bytes(work_ / "z");
  const FormatRead zstd = read_as_the_format(bytes);
  EXPECT_EQ(zstd.status, 1);
  const Packfile p = read_header(bytes);
  std::size_t before = 0;
  for (const Record* f : p.files()) {
    if ((f->flags & 7) == 5) break;
    ++before;
  }
  ASSERT_LT(before, p.files().size());
  EXPECT_EQ(zstd.files.size(), before);
}

}  // namespace
}  // namespace vorc::e2e
