// The actions of the program. Every action is an ALGO: the eight algorithms (CODECs, below),
// the interactive USER action and the VIEW listing (both in entries/). A CODEC packs one file
// into its packfile entry or restores it.
#pragma once

#include <cstdint>
#include <string_view>

#include "streams/stream.h"

namespace vorc {

class ALGO {
 public:
  ALGO(std::string_view title, int algo_code) : title_(title), algo_code_(algo_code) {}
  ALGO(const ALGO&) = delete;
  ALGO& operator=(const ALGO&) = delete;
  virtual ~ALGO() = default;

  // The direction: a packing action makes a packfile, the others read one.
  virtual bool is_packing() const = 0;
  // The title of the progress line ("Compression LZSS v0.1"); empty for VIEW.
  std::string_view title() const { return title_; }
  // The code stored in bits 0 to 2 of an entry's flags: 1 Huffman, 2 LZSS, 3 cipher, 4 LZW, 0 none.
  int algo_code() const { return algo_code_; }

  // The second algorithm of a "+" chain; recorded, never run.
  ALGO* next = nullptr;
  // Set in a USER action that packs.
  bool packing = false;

 private:
  std::string_view title_;
  int algo_code_;
};

// What a codec run found wrong with its input. An empty fault is a run that went through; the
// caller reports a fault with the entry's name and removes the partial file.
struct CodecResult {
  std::string_view fault;
  bool ok() const { return fault.empty(); }
};

class CODEC : public ALGO {
 public:
  CODEC(std::string_view name, std::string_view title, int algo_code, bool packs)
      : ALGO(title, algo_code), name_(name), packs_(packs) {}

  bool is_packing() const override { return packs_; }
  // The registry name ("ENCODE_LZSS").
  std::string_view name() const { return name_; }

  // Packing: in holds the source file's size bytes (a reader may rewind it and read it again);
  //   the packed data are written to out, the packfile positioned where the entry begins.
  //   I/O failures of either stream are read off the streams by the caller.
  // Unpacking: in holds exactly the entry's packed data (packed_size - 1 bytes); exactly size
  //   bytes are written to out, or a fault is returned. A decoder never reads past in, never
  //   writes more than size bytes and always ends.
  // A size of 0 packs into no data and unpacks into an empty file with every codec.
  virtual CodecResult run_on(STREAM_READ& in, STREAM_WRITE& out, std::uint32_t size) = 0;

 private:
  std::string_view name_;
  bool packs_;
};

}  // namespace vorc
