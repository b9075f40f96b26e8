// The zstd pair: each file coded as standard zstd frames (libzstd), one frame for every
// kZstdFrame bytes of the file, each frame holding its content size and no checksum (the
// entry's checksum covers the content) and no dictionary ID (the entry says whether the run's
// dictionary is used). A dictionary trained on the small files of the tree is shared read-only
// by every thread's codec.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/algo.h"

// libzstd's digested dictionaries (zstd.h).
struct ZSTD_CDict_s;
struct ZSTD_DDict_s;

namespace vorc {

// zstd's levels as offered: 1 (fastest) to 19 (smallest); 20 to 22 need windows larger than a
// frame, so they would code as 19 does.
inline constexpr int kZstdMinLevel = 1;
inline constexpr int kZstdMaxLevel = 19;
// The level when none is asked for: zstd's own default, the last one before the time per byte
// saved grows steeply on the text corpus (docs/codecs.md has the figures).
inline constexpr int kZstdDefaultLevel = 3;

// The bytes of one frame: a file is coded as frames of kZstdFrame bytes each, the last one
// shorter, each on its own. The figure is fixed, never derived from the thread count, so the
// frames (and the packfile) are the same at any count; a piece of a file cut at a multiple of
// it codes into the very bytes the whole file gives from there.
inline constexpr std::size_t kZstdFrame = std::size_t{4} << 20;
// The largest window a frame may ask for (2^22 = kZstdFrame bytes: a frame's window never
// exceeds its content). The decoder refuses a frame that asks for more before it allocates.
inline constexpr unsigned kZstdWindowLog = 22;
static_assert((std::size_t{1} << kZstdWindowLog) == kZstdFrame);

// Files of at most this many bytes are coded with the run's dictionary, when it has one; larger
// files gain nothing from it (docs/codecs.md has the figures).
inline constexpr std::uint64_t kZstdDictionaryUpTo = std::uint64_t{256} << 10;
// The dictionary is trained on files of at most kZstdSampleUpTo bytes, kZstdSampleBytes of them
// in all, and has at most kZstdDictionarySize bytes: as good as 112 KiB on the text corpus, and
// within a length of 16 bits.
inline constexpr std::uint64_t kZstdSampleUpTo = std::uint64_t{64} << 10;
inline constexpr std::size_t kZstdSampleBytes = std::size_t{4} << 20;
inline constexpr std::size_t kZstdDictionarySize = std::size_t{63} << 10;

// A trained dictionary, digested once for a run and shared read-only by the codecs of every
// thread (libzstd allows concurrent use of a digested dictionary).
class ZstdDictionary {
  struct Made {};  // only the factories make one

 public:
  // The dictionary digested for packing at level; none when bytes are not a zstd dictionary
  // (its magic number and a non-zero ID) or libzstd refuses them.
  static std::shared_ptr<const ZstdDictionary> for_packing(std::vector<std::uint8_t> bytes, int level);
  // The dictionary digested for unpacking; none as above.
  static std::shared_ptr<const ZstdDictionary> for_unpacking(std::vector<std::uint8_t> bytes);

  ZstdDictionary(Made, std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ZstdDictionary(const ZstdDictionary&) = delete;
  ZstdDictionary& operator=(const ZstdDictionary&) = delete;
  ~ZstdDictionary();

  // The dictionary's bytes as stored.
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // The digested forms; the one of the factory used is set, the other is none.
  const ZSTD_CDict_s* compression() const { return cdict_; }
  const ZSTD_DDict_s* decompression() const { return ddict_; }

 private:
  std::vector<std::uint8_t> bytes_;
  ZSTD_CDict_s* cdict_ = nullptr;
  ZSTD_DDict_s* ddict_ = nullptr;
};

// The id a zstd dictionary's bytes give themselves; 0 when they are not one.
std::uint32_t zstd_dictionary_id(std::span<const std::uint8_t> bytes);

// The files whose contents a dictionary is trained on, given the sizes of the files packed in
// the walk's order: every so many of the files of 1 to kZstdSampleUpTo bytes, spread over
// the whole list, kZstdSampleBytes at most in all. Returns their positions, ascending.
// (The limits may be given, for measuring others.)
struct ZstdTraining {
  std::uint64_t up_to = kZstdSampleUpTo;
  std::size_t sample_bytes = kZstdSampleBytes;
  std::size_t dictionary_size = kZstdDictionarySize;
};
std::vector<std::size_t> pick_zstd_samples(std::span<const std::uint64_t> sizes, const ZstdTraining& limits = {});

// The trainer's parameters (ZDICT's fastCover), fixed so that the same samples give the same
// dictionary: segments of 1 KiB, 8-byte d-mers, 2^20 counters of their frequencies. On the
// text corpus they gave 0.4 % less than the parameters searched for on the same samples, in a
// quarter of the time (docs/codecs.md).
inline constexpr unsigned kZstdTrainingSegment = 1024;
inline constexpr unsigned kZstdTrainingDmer = 8;
inline constexpr unsigned kZstdTrainingFrequencyLog = 20;

// Fewer samples than this train no dictionary.
inline constexpr std::size_t kZstdMinSamples = 16;

// Trains a dictionary on samples (in a fixed order, so the same samples give the same bytes) of
// at most kZstdDictionarySize bytes; empty when there are too few samples or training fails
// (the run then codes without one). Samples beyond kZstdSampleBytes in all are not used.
std::vector<std::uint8_t> train_zstd_dictionary(const std::vector<std::span<const std::uint8_t>>& samples,
                                                const ZstdTraining& limits = {});

// The method the pair's coding records name (packfile/records.h: CodingMethod::zstd).
inline constexpr std::uint8_t kZstdCodingMethod = 2;
// The windows a coding record may ask for, as powers of two: 2^27 (128 MiB) is the decoder's
// usual limit; the frames this program writes ask for 2^kZstdWindowLog.
inline constexpr std::uint8_t kZstdMinRecordWindowLog = 10;
inline constexpr std::uint8_t kZstdMaxRecordWindowLog = 27;

// The pair's coding record after its method byte: the dictionary's id u32 (0: none), the window
// log u8; read back whole, refused when of another length or asking for a window outside the
// limits above.
void write_zstd_record(const CodingDescription& coding, std::vector<std::uint8_t>& payload);
std::optional<CodingDescription> read_zstd_record(std::span<const std::uint8_t> record, std::string& problem);

// The codecs of both directions: the level and the dictionary are the run's, set before the
// files are coded and copied by every thread's codec; whether a file uses the dictionary comes
// with the file (FileSettings).
class ZstdCodec : public Codec {
 public:
  using Codec::Codec;

  // kZstdMinLevel to kZstdMaxLevel (others are clamped); only the encoder uses it.
  void set_level(int level) { level_ = std::clamp(level, kZstdMinLevel, kZstdMaxLevel); }
  // The run's dictionary (digested for the direction of the codec), or none.
  void set_dictionary(std::shared_ptr<const ZstdDictionary> dictionary) { dictionary_ = std::move(dictionary); }
  // Whether the codec has a dictionary.
  bool has_dictionary() const { return dictionary_ != nullptr; }
  // Whether run_on alone codes with the dictionary (true needs one): for the tests, benches and
  // fuzzers that drive a codec by hand; the walks hand each file its settings (code).
  void use_dictionary(bool use) { use_dictionary_ = use; }

  // The level (0: kZstdDefaultLevel), and the dictionary digested from its bytes for the
  // codec's direction (none when they do not digest).
  void set_up(const CodecSettings& settings, std::span<const std::uint8_t> dictionary) override;
  std::uint32_t dictionary_id() const override;
  // The level, dictionary and its use of model: a thread's fresh codec set as the run's is.
  void take_settings_from(const Codec& model) override {
    const auto& zstd = static_cast<const ZstdCodec&>(model);  // a codec of the same row
    set_level(zstd.level_);
    set_dictionary(zstd.dictionary_);
    use_dictionary_ = zstd.use_dictionary_;
  }
  // The dictionary when the run has one and the file is small enough (the pieces of a cut file,
  // larger than any file that uses it, never do).
  FileSettings settings_for(std::uint64_t size) const override;
  // Method kZstdCodingMethod, the file's dictionary, a window of 2^kZstdWindowLog.
  std::optional<CodingDescription> coding_of(const FileSettings& file) const override {
    return CodingDescription{kZstdCodingMethod, file.dictionary, static_cast<std::uint8_t>(kZstdWindowLog)};
  }
  // The C record: method u8, dictionary u32, window log u8.
  std::size_t record_payload_size() const override { return 6; }

  CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) override {
    return code_with(in, out, size, use_dictionary_, dictionary_.get());
  }
  // A file that names a dictionary other than the codec's is coded as with one that is missing.
  CodecResult code(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size, const FileSettings& file) override {
    const bool matches = file.dictionary != 0 && dictionary_ != nullptr && dictionary_id() == file.dictionary;
    return code_with(in, out, size, file.dictionary != 0, matches ? dictionary_.get() : nullptr);
  }

 protected:
  // Codes the file, with dictionary when with_dictionary (none: it is missing, a fault).
  virtual CodecResult code_with(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size, bool with_dictionary,
                                const ZstdDictionary* dictionary) = 0;

  int level_ = kZstdDefaultLevel;
  std::shared_ptr<const ZstdDictionary> dictionary_;
  bool use_dictionary_ = false;
};

// Whether a file of size bytes is coded with the run's dictionary: when the run has one and the
// file is small enough. The pieces of a cut file (larger than any such file) never are.
constexpr bool zstd_uses_dictionary(std::uint64_t size, bool run_has_dictionary) {
  return run_has_dictionary && size <= kZstdDictionaryUpTo;
}

// The factories of the pair's rows (both have the code of the extension's codecs).
std::unique_ptr<Codec> make_encode_zstd(const AlgorithmRow& row);
// The settings after "ENCODE_ZSTD:": a level of kZstdMinLevel to kZstdMaxLevel, then optionally
// ":nodict" (in any case: no dictionary is trained); none for anything else.
std::optional<CodecSettings> parse_zstd_settings(std::string_view text);
inline constexpr std::string_view kZstdSettingsProblem =
    "Unknown zstd setting (LEVEL is 1 to 19, then :nodict if asked): ";
std::unique_ptr<Codec> make_decode_zstd(const AlgorithmRow& row);

}  // namespace vorc
