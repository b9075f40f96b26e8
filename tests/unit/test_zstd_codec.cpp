// The zstd pair: round trips of every size class at levels 1, 3 and 19 with and without a
// dictionary, frames that are the same whether a file is coded whole or in pieces, the same
// bytes from any codec object, damaged and hostile entries refused, and dictionary training.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codec_data.h"
#include "codecs/zstd_codec.h"
#include "streams/checksum.h"

namespace vorc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testdata::CodecRun;
using testdata::Kind;
using testdata::make_data;
using testdata::run_codec;

// The pair is not in the algorithm table here: rows of its own.
const AlgorithmRow kEncodeRow{"ENCODE_ZSTD", "zstd", AlgoCode::none, Direction::packing, make_encode_zstd};
const AlgorithmRow kDecodeRow{"DECODE_ZSTD", "zstd", AlgoCode::none, Direction::unpacking, make_decode_zstd};

// Small text files unlike one another, as a tree's sources would be.
std::vector<Bytes> text_samples(std::size_t count) {
  std::vector<Bytes> samples;
  for (std::size_t i = 0; i < count; ++i) {
    samples.push_back(make_data(Kind::kText, 300 + (i * 977) % 4000, static_cast<std::uint32_t>(i + 100)));
  }
  return samples;
}

Bytes trained_dictionary() {
  static const Bytes dictionary = [] {
    const std::vector<Bytes> samples = text_samples(400);
    const std::vector<std::span<const std::uint8_t>> spans(samples.begin(), samples.end());
    return train_zstd_dictionary(spans);
  }();
  return dictionary;
}

ZstdCodec& as_zstd(Codec& codec) { return static_cast<ZstdCodec&>(codec); }

// A codec of row at level, given the trained dictionary and using it or given none.
std::unique_ptr<Codec> zstd(const AlgorithmRow& row, int level, bool with_dictionary) {
  std::unique_ptr<Codec> codec = row.make_codec();
  as_zstd(*codec).set_level(level);
  if (with_dictionary) {
    as_zstd(*codec).set_dictionary(row.direction == Direction::packing
                                       ? ZstdDictionary::for_packing(trained_dictionary(), level)
                                       : ZstdDictionary::for_unpacking(trained_dictionary()));
    as_zstd(*codec).use_dictionary(true);
  }
  return codec;
}

// ---- round trips ---------------------------------------------------------------------------

struct TripCase {
  std::size_t size;
  int level;
  bool dictionary;
};

class ZstdRoundTrip : public ::testing::TestWithParam<TripCase> {};

TEST_P(ZstdRoundTrip, RestoresTheFileFromFramesOfAFixedSize) {
  const TripCase c = GetParam();
  const Bytes data = make_data(Kind::kText, c.size, 7);
  auto encoder = zstd(kEncodeRow, c.level, c.dictionary);
  auto decoder = zstd(kDecodeRow, c.level, c.dictionary);
  const Bytes packed = testdata::round_trip(*encoder, *decoder, data);
  if (c.size == 0) {
    EXPECT_TRUE(packed.empty());
  }
  if (c.size >= 4096) {
    EXPECT_LT(packed.size(), data.size() / 2);
  }

  // Coded piece by piece (each a whole number of frames, by fresh codecs), the file gives the
  // very same bytes: a packfile does not depend on how the file was cut, nor on which thread's
  // codec coded each piece.
  if (c.size > kZstdFrame) {
    Bytes pieces;
    for (std::size_t at = 0; at < c.size; at += kZstdFrame) {
      const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(std::min(c.size, at + kZstdFrame)));
      const Bytes coded = run_codec(*zstd(kEncodeRow, c.level, c.dictionary), piece).out;
      pieces.insert(pieces.end(), coded.begin(), coded.end());
    }
    EXPECT_TRUE(pieces == packed);
  }
}

std::vector<TripCase> trip_cases() {
  // Level 19 codes a few MB a second: the 20 MiB file is left to levels 1 and 3.
  const std::size_t sizes[] = {0,       1, 4095, 4096, 4097, (256 << 10) - 1, 256 << 10, (256 << 10) + 1, (1 << 20) + 3,
                               20 << 20};
  std::vector<TripCase> cases;
  for (const std::size_t size : sizes) {
    for (const int level : {1, 3, 19}) {
      if (level == 19 && size > (1u << 20) + 3) continue;
      for (const bool dictionary : {false, true}) cases.push_back({size, level, dictionary});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZstdRoundTrip, ::testing::ValuesIn(trip_cases()), [](const auto& info) {
  return std::to_string(info.param.size) + "_level" + std::to_string(info.param.level) +
         (info.param.dictionary ? "_dictionary" : "");
});

TEST(Zstd, SameBytesWhateverCodecCodesAndWhatItCodedBefore) {
  const Bytes a = make_data(Kind::kText, 300000, 1);
  const Bytes b = make_data(Kind::kSkewed, 5000, 2);
  for (const bool dictionary : {false, true}) {
    auto used = zstd(kEncodeRow, 3, dictionary);
    run_codec(*used, a);
    as_zstd(*used).use_dictionary(false);
    run_codec(*used, b);
    as_zstd(*used).use_dictionary(dictionary);
    // A thread's fresh codec set like the run's.
    std::unique_ptr<Codec> fresh = kEncodeRow.make_codec();
    fresh->take_settings_from(*used);
    const Bytes expected = run_codec(*zstd(kEncodeRow, 3, dictionary), b).out;
    EXPECT_TRUE(run_codec(*used, b).out == expected);
    EXPECT_TRUE(run_codec(*fresh, b).out == expected);
  }
}

// Codes in as the walks do: a file of size bytes with the settings handed with it.
CodecRun with_settings(Codec& codec, const Bytes& in, const FileSettings& settings, std::size_t size) {
  CodecRun run;
  STREAM_READ reader(in);
  {
    STREAM_WRITE writer(run.out);
    run.result = codec.code(reader, writer, static_cast<std::uint32_t>(size), settings);
  }
  return run;
}

// The walks hand each file its settings: a codec set up once for the run codes small files with
// the dictionary and large ones without, in any order, as codecs set for each file by hand do;
// a decoder given an entry that names another dictionary than its own reports it missing.
TEST(Zstd, EachFileCodedWithTheSettingsItIsHanded) {
  const std::vector<std::uint8_t> bytes = trained_dictionary();
  const std::unique_ptr<Codec> encoder = kEncodeRow.make_codec();
  const std::unique_ptr<Codec> decoder = kDecodeRow.make_codec();
  encoder->set_up(CodecSettings{0, true}, bytes);
  decoder->set_up(CodecSettings{}, bytes);
  const std::uint32_t id = zstd_dictionary_id(bytes);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(encoder->dictionary_id(), id);
  EXPECT_EQ(decoder->dictionary_id(), id);
  EXPECT_EQ(encoder->settings_for(kZstdDictionaryUpTo), FileSettings{id});
  EXPECT_EQ(encoder->settings_for(kZstdDictionaryUpTo + 1), FileSettings{});
  const Bytes small = make_data(Kind::kText, 3000, 5);
  const Bytes large = make_data(Kind::kText, kZstdDictionaryUpTo + 10, 6);
  for (int round = 0; round < 2; ++round) {
    for (const Bytes* file : {&small, &large, &small}) {
      const FileSettings settings = encoder->settings_for(file->size());
      const Bytes coded = with_settings(*encoder, *file, settings, file->size()).out;
      EXPECT_TRUE(coded == run_codec(*zstd(kEncodeRow, kZstdDefaultLevel, settings.dictionary != 0), *file).out);
      const CodecRun back = with_settings(*decoder, coded, settings, file->size());
      EXPECT_TRUE(back.result.ok()) << back.result.fault;
      EXPECT_TRUE(back.out == *file);
    }
  }
  const Bytes coded = with_settings(*encoder, small, FileSettings{id}, small.size()).out;
  EXPECT_EQ(with_settings(*decoder, coded, FileSettings{id + 1}, small.size()).result.fault,
            "zstd: the dictionary is missing");
  const std::unique_ptr<Codec> without = kDecodeRow.make_codec();
  without->set_up(CodecSettings{}, {});
  EXPECT_EQ(without->dictionary_id(), 0u);
  EXPECT_EQ(with_settings(*without, coded, FileSettings{id}, small.size()).result.fault,
            "zstd: the dictionary is missing");
  // Bytes that are no dictionary give none.
  without->set_up(CodecSettings{}, std::vector<std::uint8_t>(100, 1));
  EXPECT_EQ(without->dictionary_id(), 0u);
}

TEST(Zstd, TheDictionaryShrinksSmallFiles) {
  const Bytes file = make_data(Kind::kText, 2000, 9999);
  const std::size_t plain = run_codec(*zstd(kEncodeRow, 3, false), file).out.size();
  const std::size_t with = run_codec(*zstd(kEncodeRow, 3, true), file).out.size();
  EXPECT_LT(with, plain * 9 / 10);
}

TEST(Zstd, LevelsAreClampedToOneToNineteen) {
  const Bytes data = make_data(Kind::kText, 50000, 3);
  EXPECT_TRUE(run_codec(*zstd(kEncodeRow, -5, false), data).out == run_codec(*zstd(kEncodeRow, 1, false), data).out);
  EXPECT_TRUE(run_codec(*zstd(kEncodeRow, 22, false), data).out == run_codec(*zstd(kEncodeRow, 19, false), data).out);
}

// ---- damaged and hostile entries -----------------------------------------------------------

// Every change of one byte of a small entry, to every other value: the decoder refuses it, or
// gives the file's size in bytes that are the file or differ from it in the entry's checksum.
// (Frames carry no checksum of their own: the entry's covers the content.)
TEST(Zstd, EveryChangeOfOneByteIsCaught) {
  const Bytes data = make_data(Kind::kText, 700, 5);
  const std::uint64_t checksum = Checksum::of(data);
  for (const bool dictionary : {false, true}) {
    const Bytes packed = run_codec(*zstd(kEncodeRow, 3, dictionary), data).out;
    auto decoder = zstd(kDecodeRow, 3, dictionary);
    std::size_t refused = 0, other = 0;
    for (std::size_t at = 0; at < packed.size(); ++at) {
      for (int v = 0; v < 256; ++v) {
        if (v == packed[at]) continue;
        Bytes damaged = packed;
        damaged[at] = static_cast<std::uint8_t>(v);
        const auto run = run_codec(*decoder, damaged, static_cast<std::uint32_t>(data.size()));
        ASSERT_LE(run.out.size(), data.size());
        if (!run.result.ok()) {
          ++refused;
          continue;
        }
        ASSERT_EQ(run.out.size(), data.size()) << "byte " << at << " set to " << v;
        if (run.out != data) {
          ++other;
          ASSERT_NE(Checksum::of(run.out), checksum) << "byte " << at << " set to " << v;
        }
      }
    }
    EXPECT_GT(refused, 0u);
    RecordProperty(dictionary ? "refused_with_dictionary" : "refused", std::to_string(refused));
    RecordProperty(dictionary ? "other_content_with_dictionary" : "other_content", std::to_string(other));
  }
}

TEST(Zstd, EntriesThatDoNotMatchTheirSizeAreRefused) {
  const Bytes data = make_data(Kind::kText, 5000, 11);
  const Bytes packed = run_codec(*zstd(kEncodeRow, 3, false), data).out;
  auto decoder = zstd(kDecodeRow, 3, false);
  const std::string too_long = "Corrupt zstd data (more bytes than the entry's size)";
  const std::string too_short = "Corrupt zstd data (it ends before the entry's size)";

  auto shorter = run_codec(*decoder, packed, 4999);
  EXPECT_EQ(shorter.result.fault, too_long);
  EXPECT_LE(shorter.out.size(), 4999u);
  EXPECT_EQ(run_codec(*decoder, packed, 5001).result.fault, too_short);
  EXPECT_EQ(run_codec(*decoder, Bytes(packed.begin(), packed.end() - 1), 5000).result.fault, too_short);
  EXPECT_EQ(run_codec(*decoder, {}, 1).result.fault, too_short);

  Bytes trailing = packed;
  trailing.push_back(0);
  EXPECT_EQ(run_codec(*decoder, trailing, 5000).result.fault, too_long);
  // A second frame after the content is complete.
  Bytes twice = packed;
  twice.insert(twice.end(), packed.begin(), packed.end());
  EXPECT_EQ(run_codec(*decoder, twice, 5000).result.fault, too_long);
  // An empty file is coded as no bytes: any byte, a frame or not, is more than its size.
  EXPECT_TRUE(run_codec(*decoder, {}, 0).result.ok());
  EXPECT_EQ(run_codec(*decoder, Bytes{'N', 'O', 'T', ' ', 'Z', 'S', 'T', 'D'}, 0).result.fault, too_long);
  EXPECT_EQ(run_codec(*decoder, packed, 0).result.fault, too_long);
  EXPECT_EQ(run_codec(*decoder, packed, 5000).out, data);  // the same decoder, still sound
}

TEST(Zstd, ADictionaryEntryNeedsTheDictionary) {
  const Bytes data = make_data(Kind::kText, 3000, 12);
  const Bytes packed = run_codec(*zstd(kEncodeRow, 3, true), data).out;
  auto without = zstd(kDecodeRow, 3, false);
  as_zstd(*without).use_dictionary(true);
  EXPECT_EQ(run_codec(*without, packed, 3000).result.fault, "zstd: the dictionary is missing");
  as_zstd(*without).use_dictionary(false);
  const auto run = run_codec(*without, packed, 3000);
  EXPECT_TRUE(!run.result.ok() || run.out != data);
}

// A frame header that asks for a window of 2 GiB, in both forms: content size 2^31 in a single
// segment, or a window descriptor of 2^31. Each ends the header with a raw block of one byte.
const Bytes kHugeWindows[] = {
    {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0x00, 0x00, 0x00, 0x80, 0x09, 0x00, 0x00, 0x41},
    {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0xA8, 0x09, 0x00, 0x00, 0x41},
};

TEST(Zstd, AWindowOfTwoGibibytesIsRefusedInLittleMemory) {
  for (const Bytes& frame : kHugeWindows) {
    auto decoder = zstd(kDecodeRow, 3, false);
    EXPECT_EQ(run_codec(*decoder, frame, 1u << 31).result.fault, "Corrupt zstd data (a window larger than a frame)");
  }
  // The peak memory of a process that decodes both: a child, measured by its parent.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const Bytes& frame : kHugeWindows) {
      auto decoder = zstd(kDecodeRow, 3, false);
      if (run_codec(*decoder, frame, 1u << 31).result.ok()) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  rusage child{};
  ASSERT_EQ(wait4(pid, &status, 0, &child), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Kilobytes: what the parent held when it forked, and under 64 MiB more.
  EXPECT_LT(child.ru_maxrss, before.ru_maxrss + (64 << 10));
}

// ---- dictionaries --------------------------------------------------------------------------

TEST(ZstdDictionary, TrainingIsDeterministicAndNeedsSamples) {
  const std::vector<Bytes> samples = text_samples(400);
  const std::vector<std::span<const std::uint8_t>> spans(samples.begin(), samples.end());
  const Bytes dictionary = train_zstd_dictionary(spans);
  ASSERT_FALSE(dictionary.empty());
  EXPECT_LE(dictionary.size(), kZstdDictionarySize);
  EXPECT_EQ(dictionary, train_zstd_dictionary(spans));
  EXPECT_NE(ZstdDictionary::for_packing(dictionary, 3), nullptr);
  EXPECT_NE(ZstdDictionary::for_unpacking(dictionary), nullptr);

  const std::vector<std::span<const std::uint8_t>> few(spans.begin(), spans.begin() + kZstdMinSamples - 1);
  EXPECT_TRUE(train_zstd_dictionary(few).empty());
  EXPECT_TRUE(train_zstd_dictionary({}).empty());
}

TEST(ZstdDictionary, BytesThatAreNoDictionaryAreRefused) {
  EXPECT_EQ(ZstdDictionary::for_unpacking({}), nullptr);
  EXPECT_EQ(ZstdDictionary::for_unpacking(make_data(Kind::kText, 5000, 1)), nullptr);
  Bytes no_magic = trained_dictionary();
  no_magic[0] ^= 1;
  EXPECT_EQ(ZstdDictionary::for_unpacking(no_magic), nullptr);
  EXPECT_EQ(ZstdDictionary::for_packing(no_magic, 3), nullptr);
}

TEST(ZstdDictionary, SamplesSpreadOverTheTreeWithinTheLimit) {
  // 1000 small files of 10 KiB and large ones between: every stride-th small one is taken.
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 1000; ++i) {
    sizes.push_back(10 << 10);
    if (i % 100 == 0) sizes.push_back(kZstdSampleUpTo + 1);
    if (i % 100 == 1) sizes.push_back(0);
  }
  const std::vector<std::size_t> picked = pick_zstd_samples(sizes);
  std::uint64_t taken = 0;
  for (const std::size_t i : picked) {
    EXPECT_EQ(sizes[i], 10u << 10);
    taken += sizes[i];
  }
  EXPECT_LE(taken, kZstdSampleBytes);
  EXPECT_GT(taken, kZstdSampleBytes / 2);
  ASSERT_GE(picked.size(), 2u);
  EXPECT_GT(picked.back(), sizes.size() / 2);  // from the end of the tree too
}

}  // namespace
}  // namespace vorc
