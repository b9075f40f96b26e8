// The encoder takes a frame's bytes (kZstdFrame at most) in place when the stream holds them in
// memory, else reads them, and codes them in one call, its parameters set again for every file:
// the level, the content size in the header, no checksum, no dictionary ID, no worker threads of
// libzstd's own (its output would then depend on how the work is split). The same bytes, level
// and dictionary give the same frame whatever the context coded before.
//
// The decoder streams: the entry's bytes go in as the reading stream buffers them, the content
// comes out in blocks, each checked against what the entry's size leaves before it is written.
// The window is capped at 2^kZstdWindowLog, so a frame asking for more is refused before
// anything is allocated for it; the memory of a decoder is its context, that window and one
// output block.
#include "codecs/zstd_codec.h"

#define ZDICT_STATIC_LINKING_ONLY  // the fastCover trainer with its parameters
#include <zdict.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "support/big_endian.h"

namespace vorc {

ZstdDictionary::~ZstdDictionary() {
  ZSTD_freeCDict(cdict_);
  ZSTD_freeDDict(ddict_);
}

namespace {

// A zstd dictionary begins with its magic number and a non-zero ID; raw content (which libzstd
// would also take) is never written.
bool is_dictionary(const std::vector<std::uint8_t>& bytes) { return ZDICT_getDictID(bytes.data(), bytes.size()) != 0; }

}  // namespace

std::uint32_t zstd_dictionary_id(std::span<const std::uint8_t> bytes) {
  return ZDICT_getDictID(bytes.data(), bytes.size());
}

std::shared_ptr<const ZstdDictionary> ZstdDictionary::for_packing(std::vector<std::uint8_t> bytes, int level) {
  if (!is_dictionary(bytes)) return nullptr;
  auto dictionary = std::make_shared<ZstdDictionary>(Made{}, std::move(bytes));
  dictionary->cdict_ = ZSTD_createCDict(dictionary->bytes_.data(), dictionary->bytes_.size(),
                                        std::clamp(level, kZstdMinLevel, kZstdMaxLevel));
  if (dictionary->cdict_ == nullptr) return nullptr;
  return dictionary;
}

std::shared_ptr<const ZstdDictionary> ZstdDictionary::for_unpacking(std::vector<std::uint8_t> bytes) {
  if (!is_dictionary(bytes)) return nullptr;
  auto dictionary = std::make_shared<ZstdDictionary>(Made{}, std::move(bytes));
  dictionary->ddict_ = ZSTD_createDDict(dictionary->bytes_.data(), dictionary->bytes_.size());
  if (dictionary->ddict_ == nullptr) return nullptr;
  return dictionary;
}

void ZstdCodec::set_up(const CodecSettings& settings, std::span<const std::uint8_t> dictionary) {
  set_level(settings.level != 0 ? settings.level : kZstdDefaultLevel);
  dictionary_.reset();
  if (dictionary.empty()) return;
  std::vector<std::uint8_t> bytes(dictionary.begin(), dictionary.end());
  dictionary_ = is_packing() ? ZstdDictionary::for_packing(std::move(bytes), level_)
                             : ZstdDictionary::for_unpacking(std::move(bytes));
}

void write_zstd_record(const CodingDescription& coding, std::vector<std::uint8_t>& payload) {
  append_be32(payload, coding.dictionary);
  payload.push_back(coding.window_log);
}

std::optional<CodingDescription> read_zstd_record(std::span<const std::uint8_t> record, std::string& problem) {
  if (record.size() != 6) {
    problem = "a zstd coding record of " + std::to_string(record.size()) + " bytes";
    return std::nullopt;
  }
  const CodingDescription coding{record[0], load_be32(record.data() + 1), record[5]};
  if (coding.window_log < kZstdMinRecordWindowLog || coding.window_log > kZstdMaxRecordWindowLog) {
    problem = "a zstd coding record asking for a window of 2^" + std::to_string(coding.window_log) + " bytes";
    return std::nullopt;
  }
  return coding;
}

std::uint32_t ZstdCodec::dictionary_id() const {
  return dictionary_ != nullptr ? zstd_dictionary_id(dictionary_->bytes()) : 0;
}

FileSettings ZstdCodec::settings_for(std::uint64_t size) const {
  return FileSettings{zstd_uses_dictionary(size, has_dictionary()) ? dictionary_id() : 0};
}

std::vector<std::size_t> pick_zstd_samples(std::span<const std::uint64_t> sizes, const ZstdTraining& limits) {
  std::uint64_t total = 0;
  for (const std::uint64_t size : sizes) {
    if (size > 0 && size <= limits.up_to) total += size;
  }
  // Every stride-th small file, so the sample spreads over the whole tree.
  const std::uint64_t stride = std::max<std::uint64_t>(1, (total + limits.sample_bytes - 1) / limits.sample_bytes);
  std::vector<std::size_t> picked;
  std::uint64_t seen = 0, taken = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 0 || sizes[i] > limits.up_to) continue;
    if (seen++ % stride != 0 || taken + sizes[i] > limits.sample_bytes) continue;
    picked.push_back(i);
    taken += sizes[i];
  }
  return picked;
}

std::vector<std::uint8_t> train_zstd_dictionary(const std::vector<std::span<const std::uint8_t>>& samples,
                                                const ZstdTraining& limits) {
  std::vector<std::uint8_t> flat;
  std::vector<std::size_t> sizes;
  for (const auto& sample : samples) {
    if (flat.size() + sample.size() > limits.sample_bytes) continue;
    flat.insert(flat.end(), sample.begin(), sample.end());
    sizes.push_back(sample.size());
  }
  if (sizes.size() < kZstdMinSamples) return {};
  // fastCover with fixed parameters: one training on every sample, no search of parameters
  // (which trained and tried four and took four times as long for a larger corpus).
  ZDICT_fastCover_params_t parameters{};
  parameters.k = kZstdTrainingSegment;
  parameters.d = kZstdTrainingDmer;
  parameters.f = kZstdTrainingFrequencyLog;
  parameters.accel = 1;
  parameters.zParams.compressionLevel = kZstdDefaultLevel;
  std::vector<std::uint8_t> dictionary(limits.dictionary_size);
  const std::size_t made = ZDICT_trainFromBuffer_fastCover(
      dictionary.data(), dictionary.size(), flat.data(), sizes.data(), static_cast<unsigned>(sizes.size()), parameters);
  if (ZDICT_isError(made) != 0) return {};
  dictionary.resize(made);
  return dictionary;
}

namespace {

class ENCODE_ZSTD final : public ZstdCodec {
 public:
  explicit ENCODE_ZSTD(const AlgorithmRow& row) : ZstdCodec(row), cctx_(ZSTD_createCCtx()) {
    if (cctx_ == nullptr) throw std::bad_alloc();
  }
  ENCODE_ZSTD(const ENCODE_ZSTD&) = delete;
  ENCODE_ZSTD& operator=(const ENCODE_ZSTD&) = delete;
  ~ENCODE_ZSTD() override { ZSTD_freeCCtx(cctx_); }

  CodecResult code_with(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size, bool with_dictionary,
                        const ZstdDictionary* dictionary) override {
    if (size == 0) return {};
    if (const CodecResult r = configure(with_dictionary, dictionary); !r.ok()) return r;
    const std::size_t first = std::min<std::size_t>(kZstdFrame, size);
    if (coded_.size() < ZSTD_compressBound(first)) coded_.resize(ZSTD_compressBound(first));
    std::uint64_t left = size;
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kZstdFrame, left));
      const std::span<const std::uint8_t> frame = next_frame(in, want);
      if (frame.empty()) break;  // the file ended early: the caller sees it on the stream
      const std::size_t made = ZSTD_compress2(cctx_, coded_.data(), coded_.size(), frame.data(), frame.size());
      if (ZSTD_isError(made) != 0) return {"zstd could not code the file"};
      out.write(coded_.data(), made);
      left -= frame.size();
      if (frame.size() < want) break;
    }
    return {};
  }

 private:
  // The next frame's content, want bytes unless the stream ends first: in place when the stream
  // holds them in one block (a piece of a file cut, read into memory), else copied into raw_.
  std::span<const std::uint8_t> next_frame(STREAM_READ& in, std::size_t want) {
    const std::span<const std::uint8_t> ahead = in.buffered();
    if (ahead.size() >= want) {
      in.skip(want);
      return ahead.first(want);
    }
    if (raw_.size() < want) raw_.resize(want);
    return {raw_.data(), in.read(raw_.data(), want)};
  }

  CodecResult configure(bool with_dictionary, const ZstdDictionary* dictionary) {
    const ZSTD_CDict* cdict = nullptr;
    if (with_dictionary) {
      if (dictionary == nullptr || dictionary->compression() == nullptr) {
        return {"zstd: no dictionary to code the file with"};
      }
      cdict = dictionary->compression();
    }
    const bool fine = ZSTD_isError(ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters)) == 0 &&
                      ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level_)) == 0 &&
                      ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_contentSizeFlag, 1)) == 0 &&
                      ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 0)) == 0 &&
                      ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_dictIDFlag, 0)) == 0 &&
                      ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, 0)) == 0 &&
                      ZSTD_isError(ZSTD_CCtx_refCDict(cctx_, cdict)) == 0;
    if (!fine) return {"zstd refused its parameters"};
    return {};
  }

  ZSTD_CCtx* cctx_;
  std::vector<std::uint8_t> raw_;    // one frame's content read from a file, kept from file to file
  std::vector<std::uint8_t> coded_;  // room for one coded frame
};

class DECODE_ZSTD final : public ZstdCodec {
 public:
  explicit DECODE_ZSTD(const AlgorithmRow& row) : ZstdCodec(row), dctx_(ZSTD_createDCtx()) {
    if (dctx_ == nullptr) throw std::bad_alloc();
  }
  DECODE_ZSTD(const DECODE_ZSTD&) = delete;
  DECODE_ZSTD& operator=(const DECODE_ZSTD&) = delete;
  ~DECODE_ZSTD() override { ZSTD_freeDCtx(dctx_); }

  CodecResult code_with(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size, bool with_dictionary,
                        const ZstdDictionary* dictionary) override {
    // An empty file is coded as no bytes at all: any byte is more than its size.
    if (size == 0) return in.remaining() > 0 ? CodecResult{kTooLong} : CodecResult{};
    const ZSTD_DDict* ddict = nullptr;
    if (with_dictionary) {
      if (dictionary == nullptr || dictionary->decompression() == nullptr) return {"zstd: the dictionary is missing"};
      ddict = dictionary->decompression();
    }
    if (ZSTD_isError(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_and_parameters)) != 0 ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, static_cast<int>(kZstdWindowLog))) != 0 ||
        ZSTD_isError(ZSTD_DCtx_refDDict(dctx_, ddict)) != 0) {
      return {"zstd refused its parameters"};
    }
    if (block_.empty()) block_.resize(ZSTD_DStreamOutSize());
    std::uint64_t left = size;  // bytes the entry may still produce
    bool in_frame = false;      // a frame begun and not ended, or not flushed whole
    for (;;) {
      const std::span<const std::uint8_t> ahead = in.buffered();
      if (ahead.empty() && !in_frame) break;
      ZSTD_inBuffer from{ahead.data(), ahead.size(), 0};
      ZSTD_outBuffer to{block_.data(), block_.size(), 0};
      const std::size_t r = ZSTD_decompressStream(dctx_, &to, &from);
      in.skip(from.pos);
      if (ZSTD_isError(r) != 0) return {fault_of(r)};
      if (to.pos > left) return {kTooLong};
      out.write(block_.data(), to.pos);
      left -= to.pos;
      in_frame = r != 0;
      if (in_frame && ahead.empty() && to.pos == 0) return {kTruncated};  // nothing more will come
      // Content complete at the end of a frame: anything after it is not this entry's.
      if (!in_frame && left == 0 && in.remaining() > 0) return {kTooLong};
    }
    if (left > 0) return {kTruncated};
    return {};
  }

 private:
  static constexpr const char* kTruncated = "Corrupt zstd data (it ends before the entry's size)";
  static constexpr const char* kTooLong = "Corrupt zstd data (more bytes than the entry's size)";

  static const char* fault_of(std::size_t code) {
    switch (ZSTD_getErrorCode(code)) {
      case ZSTD_error_frameParameter_windowTooLarge:
        return "Corrupt zstd data (a window larger than a frame)";
      case ZSTD_error_dictionary_wrong:
      case ZSTD_error_dictionary_corrupted:
        return "Corrupt zstd data (coded with another dictionary)";
      case ZSTD_error_memory_allocation:
        return "zstd: out of memory";
      default:
        return "Corrupt zstd data (not a frame libzstd can decode)";
    }
  }

  ZSTD_DCtx* dctx_;
  std::vector<std::uint8_t> block_;  // one output block, kept from file to file
};

}  // namespace

std::unique_ptr<Codec> make_encode_zstd(const AlgorithmRow& row) { return std::make_unique<ENCODE_ZSTD>(row); }

std::optional<CodecSettings> parse_zstd_settings(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::string_view level = text.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  int value = 0;
  for (const char c : level) value = (c >= '0' && c <= '9' && value < 100) ? value * 10 + (c - '0') : 1000;
  // In any case, as the name before it.
  const bool nodict =
      std::equal(rest.begin(), rest.end(), std::string_view("nodict").begin(), std::string_view("nodict").end(),
                 [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
  if (level.empty() || value < kZstdMinLevel || value > kZstdMaxLevel || (colon != std::string_view::npos && !nodict)) {
    return std::nullopt;
  }
  return CodecSettings{value, rest.empty()};
}
std::unique_ptr<Codec> make_decode_zstd(const AlgorithmRow& row) { return std::make_unique<DECODE_ZSTD>(row); }

}  // namespace vorc
