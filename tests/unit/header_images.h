// What the tests of the header and of the sections around it share: entry nodes added to a tree
// by hand, and whole packfile images written from a tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packfile/header.h"

namespace vorc::testdata {

inline HUFF_FILE& add_file(HUFF_DIR& dir, const std::string& name, std::uint32_t size, std::uint32_t offset,
                           std::uint32_t packed_size, std::uint8_t flags = 2) {
  auto file = std::make_unique<HUFF_FILE>(name);
  file->size = size;
  file->offset = offset;
  file->packed_size = packed_size;
  file->flags = flags;
  return static_cast<HUFF_FILE&>(dir.add_entry(std::move(file)));
}

inline HUFF_DIR& add_dir(HUFF_DIR& dir, const std::string& name, std::uint8_t flags = 0) {
  auto sub = std::make_unique<HUFF_DIR>(name);
  sub->flags = flags;
  return static_cast<HUFF_DIR&>(dir.add_entry(std::move(sub)));
}

// A whole packfile image: the prologue, the given data bytes, the bytes that lie between the
// data and the header (an extension section, say), the header of root, and the header offset
// patched in last.
inline std::vector<std::uint8_t> write_packfile(const HUFF_DIR& root, const std::vector<std::uint8_t>& data = {},
                                                const std::vector<std::uint8_t>& before_header = {}) {
  std::vector<std::uint8_t> image;
  {
    STREAM_WRITE out(image);
    write_prologue(out);
    out.write(data);
    out.write(before_header);
    const auto header_offset = static_cast<std::uint32_t>(out.current_offset());
    write_header(root, out);
    out.seek(4);
    out.put_integer(header_offset);
    EXPECT_TRUE(out.flush());
  }
  return image;
}

}  // namespace vorc::testdata
