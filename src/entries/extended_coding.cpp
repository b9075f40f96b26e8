// The dictionary is trained before the walk, on files the codec's row picks by size alone (their
// order in the tree and their sizes), so the same tree gives the same dictionary at any thread
// count. Its id is the one the codec reads in it; each entry's C record says whether it uses it,
// and each file's settings carry that to the codec that codes it. What a codec is, this file
// learns from its row and its overrides alone.
#include "entries/extended_coding.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/algorithms.h"
#include "codecs/huffman.h"
#include "codecs/stored.h"
#include "codecs/zstd_codec.h"
#include "entries/run_state.h"
#include "entries/sealing.h"
#include "fs/transactions.h"
#include "support/report.h"

namespace vorc {
namespace {

// The bytes of a stored entry's C record (a coded entry's is its codec's): a file is stored when
// the packfile is then smaller.
constexpr std::uint64_t kStoredRecordCost = kRecordHeadSize + 1;

// The methods the codecs' rows name are the section's.
static_assert(kStoredCodingMethod == static_cast<std::uint8_t>(CodingMethod::stored));
static_assert(kZstdCodingMethod == static_cast<std::uint8_t>(CodingMethod::zstd));

// The files of the tree in the walk's order.
void files_of(const HUFF_DIR& dir, std::vector<const HUFF_FILE*>& files) {
  for (const auto& child : dir.children) {
    if (const HUFF_DIR* sub = child->as_dir()) {
      files_of(*sub, files);
    } else {
      files.push_back(child->as_file());
    }
  }
}

// The content of a file picked as a sample; empty when it cannot be read whole as it was found.
std::vector<std::uint8_t> sample_of(const HUFF_FILE& file) {
  SourceFile::Opened opened = SourceFile::open(file.file, file.place, file.size);
  if (opened.problem != SourceProblem::none) return {};
  std::vector<std::uint8_t> bytes(file.size);
  STREAM_READ in(opened.file.fd(), 0, file.size);
  if (in.read(bytes.data(), bytes.size()) != bytes.size() || in.failed()) return {};
  return bytes;
}

// Trains the run's dictionary as row does; none when too few files are small enough or training
// fails.
std::vector<std::uint8_t> trained_dictionary(const HUFF_DIR& root, const AlgorithmRow& row) {
  std::vector<const HUFF_FILE*> files;
  files_of(root, files);
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const HUFF_FILE* file : files) sizes.push_back(file->size);
  std::vector<std::vector<std::uint8_t>> contents;
  for (const std::size_t i : row.pick_samples(sizes)) {
    std::vector<std::uint8_t> bytes = sample_of(*files[i]);
    if (!bytes.empty()) contents.push_back(std::move(bytes));
  }
  std::vector<std::span<const std::uint8_t>> samples(contents.begin(), contents.end());
  return row.train(samples);
}

// The run's decoder of the coding method; none when the run has none.
Codec* decoder_of_method(std::uint8_t method, const RunState& run) {
  for (const auto& decoder : run.coding.decoders) {
    if (method != 0 && decoder->row().coding_method == method) return decoder.get();
  }
  return nullptr;
}

}  // namespace

std::string codec_refusal(const Codec& codec, bool plain_layout, bool seal_locks) {
  if (!codec.is_packing() || codec.algo_code() != AlgoCode::extension) return {};
  const std::string name(codec.name());
  if (plain_layout) return name + " needs the extension section, which -p leaves out";
  if (seal_locks) return name + " can't be sealed: -e seals the format's own codecs";
  return {};
}

void prepare_packing(const HUFF_DIR& root, ALGO& action, RunState& run) {
  Codec* codec = action.codec();
  if (codec == nullptr || codec->row().coding_method == 0) return;
  std::vector<std::uint8_t> bytes;
  if (codec->row().train != nullptr && run.coding_settings.codec.dictionary)
    bytes = trained_dictionary(root, codec->row());
  codec->set_up(run.coding_settings.codec, bytes);
  const std::uint32_t id = codec->dictionary_id();
  if (id == 0) bytes.clear();
  if (const AlgorithmRow* decoding = find_coding(codec->row().coding_method, Direction::unpacking)) {
    std::unique_ptr<Codec> decoder = decoding->make_codec();
    decoder->set_up({}, bytes);
    run.coding.decoders.push_back(std::move(decoder));
  }
  if (id == 0) return;
  run.coding.dictionary_id = id;
  run.extension.dictionaries.push_back(Dictionary{id, std::move(bytes)});
}

FileSettings file_settings(const std::optional<Coding>& coding) {
  return FileSettings{coding ? coding->dictionary : 0};
}

bool stored_instead(const RunState& run, const Codec& codec, std::uint64_t size, std::uint64_t coded) {
  const std::size_t payload = codec.record_payload_size();
  const std::uint64_t own_record = payload != 0 ? kRecordHeadSize + payload : 0;
  return run.coding_settings.store && store_instead(size + kStoredRecordCost, coded + own_record);
}

void record_coding(HUFF_FILE& node, const Codec& codec, const FileSettings& settings, bool stored) {
  if (stored) {
    node.flags = static_cast<std::uint8_t>((node.flags & ~kCodeMask) | flag_bits(AlgoCode::cipher));
    node.records.edit().coding = Coding{CodingMethod::stored, 0, 0};
    return;
  }
  const std::optional<CodingDescription> coding = codec.coding_of(settings);
  if (!coding) return;
  node.records.edit().coding =
      Coding{static_cast<CodingMethod>(coding->method), coding->dictionary, coding->window_log};
}

bool is_wide(std::uint64_t size, const RunState& run) {
  const std::uint64_t above = run.sealing != nullptr ? run.sealing->setup.wide_above : kWideSize;
  return !run.plain_layout && size > above;
}

std::uint64_t plain_limit(const RunState& run) {
  return run.sealing != nullptr ? run.sealing->setup.plain_limit : 0xFFFFFFFFu;
}

std::string wide_refusal(const Codec& codec, std::uint64_t size) {
  switch (codec.algo_code()) {
    case AlgoCode::huffman:
      if (size < kHuffmanMostBytes) return {};
      return "File too large (" + std::to_string(kHuffmanMostBytes) +
             " bytes or more) for Huffman, whose codes would pass 64 bits";
    case AlgoCode::lzw:
      return "File too large (4 GiB or more) for LZW, whose memory grows with the file";
    default:
      return {};
  }
}

void mark_wide(HUFF_FILE& node) {
  const auto code = static_cast<std::uint8_t>(node.flags & kCodeMask);
  EntryExtension& records = node.records.edit();
  if (code != kExtensionCode) {
    records.coding = Coding{CodingMethod::format, 0, 0, code};
    node.flags = static_cast<std::uint8_t>((node.flags & ~kCodeMask) | kExtensionCode);
  }
  records.wide_size = node.size;
}

bool decodes_in_packing(const Codec& codec, const RunState& run) {
  if (codec.row().coding_method != 0) return decoder_of_method(codec.row().coding_method, run) != nullptr;
  return run.dico->decoder_for(codec.algo_code()) != nullptr;
}

Codec* packed_data_decoder(AlgoCode code, const std::optional<Coding>& coding, RunState& run) {
  if (code != AlgoCode::extension) return run.dico->decoder_for(code);
  if (coding && coding->method == CodingMethod::format) {
    return run.dico->decoder_for(static_cast<AlgoCode>(coding->format_code));
  }
  if (!coding || coding->method == CodingMethod::stored) return nullptr;
  return decoder_of_method(static_cast<std::uint8_t>(coding->method), run);
}

namespace {

// Whether node or an entry below it is coded with a dictionary other than have.
bool names_other_dictionary(const HUFF_ENTRY& node, std::uint32_t have) {
  const std::optional<Coding>& coding = node.records->coding;
  if (coding && coding->dictionary != 0 && coding->dictionary != have) {
    return true;
  }
  const HUFF_DIR* dir = node.as_dir();
  return dir != nullptr && std::any_of(dir->children.begin(), dir->children.end(),
                                       [&](const auto& child) { return names_other_dictionary(*child, have); });
}

}  // namespace

void prepare_reading(RunState& run) {
  std::span<const std::uint8_t> bytes;
  std::uint32_t named = 0;
  if (!run.extension.dictionaries.empty()) {
    bytes = run.extension.dictionaries.front().bytes;
    named = run.extension.dictionaries.front().id;
  }
  std::uint32_t have = 0;
  for (const AlgorithmRow& row : kExtensionAlgorithms) {
    if (row.coding_method == 0 || row.direction != Direction::unpacking) continue;
    std::unique_ptr<Codec> decoder = row.make_codec();
    decoder->set_up({}, bytes);
    // A dictionary whose bytes give another id than its record is none.
    if (decoder->dictionary_id() != 0 && decoder->dictionary_id() != named) decoder->set_up({}, {});
    if (decoder->dictionary_id() != 0) have = named;
    run.coding.decoders.push_back(std::move(decoder));
  }
  run.coding.dictionary_id = have;
  // A dictionary that entries name and that is missing or does not digest: said once.
  if (run.reading.source_root != nullptr && names_other_dictionary(*run.reading.source_root, have)) {
    error_frame("Dictionary missing or damaged: " + shown_on_err(run.packfile_path) +
                " (its zstd entries that use it are not extracted)");
    mark_run_failed();
  }
}

Codec* extension_decoder(const HUFF_FILE& source, RunState& run) {
  const EntryExtension* ext = records_of(source);
  if (ext == nullptr || !ext->coding || source.algo_code() != AlgoCode::extension) return nullptr;
  if (ext->coding->method == CodingMethod::format) {
    return run.dico->decoder_for(static_cast<AlgoCode>(ext->coding->format_code));
  }
  // Sealed data are opened by the sealing, never decoded from here: no row has their method.
  return decoder_of_method(static_cast<std::uint8_t>(ext->coding->method), run);
}

std::string coding_note(const HUFF_FILE& file) {
  const EntryExtension* ext = records_of(file);
  if (ext == nullptr || !ext->coding) return {};
  switch (ext->coding->method) {
    case CodingMethod::stored:
      return " [stored]";
    case CodingMethod::zstd:
      return " [zstd]";
    case CodingMethod::sealed:
      return " [sealed]";
    case CodingMethod::format:
      return {};
  }
  return {};
}

}  // namespace vorc
