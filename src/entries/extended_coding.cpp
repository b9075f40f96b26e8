// The dictionary is trained before the walk, on files picked by size alone (their order in the
// tree and their sizes), so the same tree gives the same dictionary at any thread count. Its
// id is the one zstd writes into it; the frames name none, and each entry's C record says
// whether it uses it.
#include "entries/extended_coding.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/algorithms.h"
#include "codecs/stored.h"
#include "codecs/zstd_codec.h"
#include "entries/run_state.h"
#include "fs/transactions.h"
#include "support/report.h"

namespace vorc {
namespace {

// The bytes of a stored entry's C record (a coded entry's is its codec's): a file is stored when
// the packfile is then smaller.
constexpr std::uint64_t kStoredRecordCost = kRecordHeadSize + 1;

ZstdCodec* as_zstd(Codec* codec) { return dynamic_cast<ZstdCodec*>(codec); }
const ZstdCodec* as_zstd(const Codec* codec) { return dynamic_cast<const ZstdCodec*>(codec); }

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

// Trains the run's dictionary; none when too few files are small enough or training fails.
std::vector<std::uint8_t> trained_dictionary(const HUFF_DIR& root) {
  std::vector<const HUFF_FILE*> files;
  files_of(root, files);
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const HUFF_FILE* file : files) sizes.push_back(file->size);
  std::vector<std::vector<std::uint8_t>> contents;
  for (const std::size_t i : pick_zstd_samples(sizes)) {
    std::vector<std::uint8_t> bytes = sample_of(*files[i]);
    if (!bytes.empty()) contents.push_back(std::move(bytes));
  }
  std::vector<std::span<const std::uint8_t>> samples(contents.begin(), contents.end());
  return train_zstd_dictionary(samples);
}

// A fresh decoder of zstd, reading with dictionary when it needs one (none: it is missing).
std::unique_ptr<Codec> zstd_decoder(bool needs_dictionary, std::shared_ptr<const ZstdDictionary> dictionary) {
  std::unique_ptr<Codec> codec;
  for (const AlgorithmRow& row : kExtensionAlgorithms) {
    if (row.name == "DECODE_ZSTD") codec = row.make_codec();
  }
  ZstdCodec& zstd = *as_zstd(codec.get());
  zstd.use_dictionary(needs_dictionary);
  zstd.set_dictionary(std::move(dictionary));
  return codec;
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
  ZstdCodec* zstd = as_zstd(action.codec());
  if (zstd == nullptr) return;
  const int level = run.coding_settings.codec.level != 0 ? run.coding_settings.codec.level : kZstdDefaultLevel;
  zstd->set_level(level);
  run.coding.zstd_plain = zstd_decoder(false, nullptr);
  if (!run.coding_settings.codec.dictionary) return;
  std::vector<std::uint8_t> bytes = trained_dictionary(root);
  if (bytes.empty()) return;
  const std::uint32_t id = zstd_dictionary_id(bytes);
  std::shared_ptr<const ZstdDictionary> dictionary = ZstdDictionary::for_packing(bytes, level);
  if (!dictionary || id == 0) return;
  zstd->set_dictionary(std::move(dictionary));
  run.coding.zstd_dictionary = zstd_decoder(true, ZstdDictionary::for_unpacking(bytes));
  run.coding.dictionary_id = id;
  run.extension.dictionaries.push_back(Dictionary{id, std::move(bytes)});
}

void take_coding_settings(Codec& codec, const Codec& model) { codec.take_settings_from(model); }

void prepare_file(Codec& codec, std::uint64_t size) { codec.prepare_for_file(size); }

bool stored_instead(const RunState& run, const Codec& codec, std::uint64_t size, std::uint64_t coded) {
  const std::size_t payload = codec.record_payload_size();
  const std::uint64_t own_record = payload != 0 ? kRecordHeadSize + payload : 0;
  return run.coding_settings.store && store_instead(size + kStoredRecordCost, coded + own_record);
}

void record_coding(HUFF_FILE& node, const Codec& codec, bool stored, RunState& run) {
  if (stored) {
    node.flags = static_cast<std::uint8_t>((node.flags & ~kCodeMask) | flag_bits(AlgoCode::cipher));
    node.records.edit().coding = Coding{CodingMethod::stored, 0, 0};
    return;
  }
  if (as_zstd(&codec) == nullptr) return;
  const std::uint32_t dictionary =
      zstd_uses_dictionary(node.size, run.coding.dictionary_id != 0) ? run.coding.dictionary_id : 0;
  node.records.edit().coding = Coding{CodingMethod::zstd, dictionary, kZstdWindowLog};
}

bool decodes_in_packing(const Codec& codec, const RunState& run) {
  if (as_zstd(&codec) != nullptr) return run.coding.zstd_plain != nullptr;
  return run.dico->decoder_for(codec.algo_code()) != nullptr;
}

Codec* packed_data_decoder(AlgoCode code, const std::optional<Coding>& coding, RunState& run) {
  if (code != AlgoCode::extension) return run.dico->decoder_for(code);
  if (!coding || coding->method != CodingMethod::zstd) return nullptr;
  return coding->dictionary == 0 ? run.coding.zstd_plain.get() : run.coding.zstd_dictionary.get();
}

namespace {

// Whether node or an entry below it is coded with a zstd dictionary other than have.
bool names_other_dictionary(const HUFF_ENTRY& node, std::uint32_t have) {
  const std::optional<Coding>& coding = node.records->coding;
  if (coding && coding->method == CodingMethod::zstd && coding->dictionary != 0 && coding->dictionary != have) {
    return true;
  }
  const HUFF_DIR* dir = node.as_dir();
  return dir != nullptr && std::any_of(dir->children.begin(), dir->children.end(),
                                       [&](const auto& child) { return names_other_dictionary(*child, have); });
}

}  // namespace

void prepare_reading(RunState& run) {
  std::shared_ptr<const ZstdDictionary> digested;
  std::uint32_t have = 0;
  if (!run.extension.dictionaries.empty()) {
    const Dictionary& first = run.extension.dictionaries.front();
    digested = ZstdDictionary::for_unpacking(first.bytes);
    if (digested && zstd_dictionary_id(first.bytes) == first.id) have = first.id;
  }
  run.coding.dictionary_id = have;
  run.coding.zstd_plain = zstd_decoder(false, nullptr);
  run.coding.zstd_dictionary = zstd_decoder(true, have != 0 ? digested : nullptr);
  run.coding.zstd_missing = zstd_decoder(true, nullptr);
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
  switch (ext->coding->method) {
    case CodingMethod::stored:  // written before stored files took the shift cipher
      return &run.dico->extension_codec(kUnstoreName);
    case CodingMethod::zstd:
      if (ext->coding->dictionary == 0) return run.coding.zstd_plain.get();
      if (ext->coding->dictionary == run.coding.dictionary_id) return run.coding.zstd_dictionary.get();
      return run.coding.zstd_missing.get();
    case CodingMethod::sealed:  // opened by the sealing, never decoded from here
      return nullptr;
  }
  return nullptr;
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
  }
  return {};
}

}  // namespace vorc
