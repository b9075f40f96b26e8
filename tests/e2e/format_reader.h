// A reader of the format alone: the header reader (header_reader.h) and the four decoders of the
// format's codes, nothing of the extension section or the trailer. It extracts the files in
// header order and, as the format's decoder choice says, stops the whole run at the first file
// whose code has no decoder (0, 5, 6, 7): the fatal frame "Unknown algorithm", status 1. The
// files before it are extracted; none after it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codecs/algorithms.h"
#include "header_reader.h"
#include "streams/stream.h"

namespace vorc::e2e {

struct FormatRead {
  bool header_ok = false;
  // Every file extracted, by its path of header names joined by '/'.
  std::map<std::string, std::string> files;
  int status = 0;          // 1 when it stopped
  std::string stopped_at;  // the path of the file it stopped at
  std::string fault;       // a decoder's fault, which also ends the run here
};

namespace format_reader_detail {

inline bool extract(const std::vector<std::uint8_t>& bytes, const test_support::Record& dir, const std::string& path,
                    FormatRead& read) {
  for (const test_support::Record& r : dir.children) {
    const std::string at = path.empty() ? r.name : path + "/" + r.name;
    if (r.tag == 'D') {
      if (!extract(bytes, r, at, read)) return false;
      continue;
    }
    const AlgorithmRow* row = find_algorithm(static_cast<AlgoCode>(r.flags & 7), Direction::unpacking);
    if (row == nullptr) {
      read.status = 1;
      read.stopped_at = at;
      return false;
    }
    std::vector<std::uint8_t> data(bytes.begin() + r.offset, bytes.begin() + r.offset + (r.packed - 1));
    std::vector<std::uint8_t> content;
    STREAM_READ in(data);
    CodecResult result;
    {
      STREAM_WRITE out(content);
      result = row->make_codec()->run_on(in, out, r.size);
      out.flush();
    }
    if (!result.ok()) {
      read.status = 1;
      read.stopped_at = at;
      read.fault = result.fault;
      return false;
    }
    read.files[at] = std::string(content.begin(), content.end());
  }
  return true;
}

}  // namespace format_reader_detail

inline FormatRead read_as_the_format(const std::vector<std::uint8_t>& bytes) {
  FormatRead read;
  const test_support::Packfile p = test_support::read_header(bytes);
  read.header_ok = p.ok;
  if (p.ok) format_reader_detail::extract(bytes, p.root, "", read);
  return read;
}

}  // namespace vorc::e2e
