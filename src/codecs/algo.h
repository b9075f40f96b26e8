// The actions of the program. Every action is an ALGO: the eight algorithms (CODECs, below),
// the interactive USER action and the VIEW listing (both in entries/). A Codec packs one file
// into its packfile entry or restores it; the eight are made from the rows of one table
// (codecs/algorithms.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/algo_code.h"
#include "streams/stream.h"

namespace vorc {

class Codec;

// What differs between actions is asked of the action here; the walks (entries/packing_walk.cpp, reading_walk.cpp)
// and the runs (driver/runs.cpp) never ask for its kind.
class ALGO {
 public:
  ALGO(std::string_view title, AlgoCode algo_code) : title_(title), algo_code_(algo_code) {}
  ALGO(const ALGO&) = delete;
  ALGO& operator=(const ALGO&) = delete;
  virtual ~ALGO() = default;

  // The direction: a packing action makes a packfile, the others read one.
  virtual bool is_packing() const = 0;
  // The codec this action runs on every file it meets; none when it runs no codec of its own
  // (USER: the user picks one per file; VIEW: nothing is packed or unpacked).
  virtual Codec* codec() { return nullptr; }
  // True when the walk asks the user: the lock question of each directory and the file menu,
  // which picks the codec of each file.
  virtual bool asks_user() const { return false; }
  // True when a reading run only lists the packfile's files: no output tree is made and no
  // file is decoded.
  virtual bool only_lists() const { return false; }
  // True when a reading run decodes every file only to check it against its checksum: nothing
  // is written anywhere and no password is asked.
  virtual bool only_checks() const { return false; }

  // The title of the progress line ("Compression LZSS v0.1"); empty for VIEW.
  std::string_view title() const { return title_; }
  // The code stored in bits 0 to 2 of an entry's flags; none for USER and VIEW.
  AlgoCode algo_code() const { return algo_code_; }

  // The second algorithm of a "+" chain; recorded, never run.
  ALGO* next = nullptr;
  // Set in a USER action that packs.
  bool packing = false;

 private:
  std::string_view title_;
  AlgoCode algo_code_;
};

// What a codec run found wrong with its input. An empty fault is a run that went through; the
// caller reports a fault with the entry's name and removes the partial file.
struct CodecResult {
  std::string_view fault;
  bool ok() const { return fault.empty(); }
};

enum class Direction { packing, unpacking };

// What the text after a codec's name and a colon sets for the run (-a NAME:TEXT): the level
// (0: the codec's default) and whether a dictionary is trained on the tree.
struct CodecSettings {
  int level = 0;
  bool dictionary = true;
};

// What one file is coded with beyond its bytes and the run's settings, derived before its job
// (packing: from the run's settings and the file's size; reading: from the entry's coding record)
// and handed to the codec with the file, as a value: a codec keeps no setting of one file for
// the next, so any thread's codec codes any file.
struct FileSettings {
  std::uint32_t dictionary = 0;  // the id of the run's dictionary the file is coded with; 0: none
  bool operator==(const FileSettings&) const = default;
};

// What the coding record of a file an extension codec coded says (the packfile writes and reads
// it, packfile/extension.h): the codec's method, the dictionary of the file's settings and the
// largest window the decoder needs (2^window_log bytes).
struct CodingDescription {
  std::uint8_t method = 0;
  std::uint32_t dictionary = 0;
  std::uint8_t window_log = 0;
};

// One row of the algorithm table: everything that tells one algorithm from another besides
// what its run_on does.
struct AlgorithmRow {
  std::string_view name;   // the registry key ("ENCODE_LZSS")
  std::string_view title;  // of the progress line
  AlgoCode code;
  Direction direction;
  // Makes a fresh codec that carries this row (which must outlive it: the table's rows do).
  std::unique_ptr<Codec> (*make)(const AlgorithmRow& row);
  // Packing: a file may be cut at every multiple of this many bytes and the pieces coded on
  // their own, one after another, into the very bytes of the whole file (LZSS blocks, the
  // cipher's bytes); 0 when a file is coded whole. A codec codes one stream on one thread: the
  // walk's pipeline codes the pieces of a cut file side by side.
  std::size_t cut_unit = 0;
  // The settings a text after the name sets (-a NAME:TEXT), read by the codec's own file; none
  // when the text is none of them. A row without it takes no settings.
  std::optional<CodecSettings> (*parse_settings)(std::string_view text) = nullptr;
  // What the frame of a text parse_settings refuses says, the word following it.
  std::string_view settings_problem = {};
  // An extension codec's: the method its coding record names (both rows of a pair; 0: none),
  // which picks the decoder of an entry; every row of kExtensionAlgorithms with a method
  // describes its record (Codec::coding_of).
  std::uint8_t coding_method = 0;
  // A codec that codes with a dictionary trained on the tree: the files it trains on, given the
  // sizes of the files in the walk's order (their positions, ascending), and the training of
  // their contents (empty: none). None for a codec without one.
  std::vector<std::size_t> (*pick_samples)(std::span<const std::uint64_t> sizes) = nullptr;
  std::vector<std::uint8_t> (*train)(const std::vector<std::span<const std::uint8_t>>& samples) = nullptr;
  // The bytes of its coding records after the method byte, written from a description; and a
  // whole record (its method byte first) read into one, none when the codec could not decode
  // what it describes, with what is wrong in problem. None: the method byte is the record.
  void (*write_record)(const CodingDescription& coding, std::vector<std::uint8_t>& payload) = nullptr;
  std::optional<CodingDescription> (*read_record)(std::span<const std::uint8_t> record, std::string& problem) = nullptr;

  std::unique_ptr<Codec> make_codec() const { return make(*this); }
};

class Codec : public ALGO {
 public:
  explicit Codec(const AlgorithmRow& row) : ALGO(row.title, row.code), row_(row) {}

  bool is_packing() const override { return row_.direction == Direction::packing; }
  Codec* codec() override { return this; }
  // The registry name ("ENCODE_LZSS").
  std::string_view name() const { return row_.name; }
  // The row the codec was made from.
  const AlgorithmRow& row() const { return row_; }

  // Packing: in holds the source file's size bytes (a reader may rewind it and read it again);
  //   the packed data are written to out, the packfile positioned where the entry begins.
  //   I/O failures of either stream are read off the streams by the caller.
  // Unpacking: in holds exactly the entry's packed data (packed_size - 1 bytes); exactly size
  //   bytes are written to out, or a fault is returned. A decoder never reads past in, never
  //   writes more than size bytes and always ends.
  // A size of 0 packs into no data and unpacks into an empty file with every codec.
  virtual CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size) = 0;
  // As run_on, the file coded with its settings (its dictionary). What the walks call.
  virtual CodecResult code(STREAM_READ& in, STREAM_WRITE& out, std::uint64_t size, const FileSettings& /*file*/) {
    return run_on(in, out, size);
  }

  // The row's cut unit (AlgorithmRow::cut_unit).
  std::size_t cut_unit() const { return row_.cut_unit; }

  // The memory that coding a file of size bytes may take beyond the kKeptByACodec bytes a codec
  // keeps from file to file: the walks count it among the bytes in flight, so that the codecs of
  // every thread together stay within the run's bound. A codec that keeps more after a file
  // gives it back.
  static constexpr std::size_t kKeptByACodec = std::size_t{16} << 20;
  virtual std::size_t working_memory(std::uint64_t /*size*/) const { return 0; }

  // The run's settings, set once before the walk on the run's codec: what its settings text set
  // (codecs left at 0 take their default) and the run's dictionary, its bytes as stored (empty:
  // none). A codec that takes no settings ignores them.
  virtual void set_up(const CodecSettings& /*settings*/, std::span<const std::uint8_t> /*dictionary*/) {}
  // The id of the dictionary set_up gave the codec, when it digested it; 0 otherwise.
  virtual std::uint32_t dictionary_id() const { return 0; }
  // A fresh codec of a thread set as model (a codec of the same row) is: the run's settings.
  virtual void take_settings_from(const Codec& /*model*/) {}
  // Packing: what a file of size bytes is coded with under the run's settings.
  virtual FileSettings settings_for(std::uint64_t /*size*/) const { return {}; }
  // Packing: the coding record of a file this codec coded with file; none when it needs none
  // (the format's codecs).
  virtual std::optional<CodingDescription> coding_of(const FileSettings& /*file*/) const { return std::nullopt; }
  // Packing: the bytes of the payload of that record, 0 when there is none: its cost, counted
  // when a file is stored instead.
  virtual std::size_t record_payload_size() const { return 0; }

 private:
  const AlgorithmRow& row_;
};

}  // namespace vorc
