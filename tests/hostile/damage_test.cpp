// Every single byte of small packfiles changed in turn, to two other values each: neither a
// reading run nor a test run (-t) may end with status 0 over content that differs from what was
// packed, and a file whose data were changed must be named by both. Each change is counted by
// what caught it first: the structure checks (the header reader, the decoders, the locks), the
// checksums, the trailer that no longer fits the header, or nothing because the content came out
// the same (padding bits, unused flag bits). The runs are in-process, through the seam, so the
// thousands of them take seconds.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/run.h"
#include "files.h"
#include "packfile/header.h"
#include "support/channels.h"
#include "support/hash.h"
#include "tree_snapshot.h"

namespace vorc {
namespace {

namespace fs = std::filesystem;
using test_support::Snapshot;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

struct InProcess {
  int status = -1;
  std::string out, err;
};

InProcess run(const std::vector<std::string>& args, const std::string& input) {
  CapturedRun captured;
  captured.input = input;
  InProcess r;
  {
    SeamGuard guard(captured.seam());
    std::vector<std::string> words{"vorcastrine"};
    words.insert(words.end(), args.begin(), args.end());
    r.status = run_program(words);
  }
  r.out = std::move(captured.out);
  r.err = std::move(captured.err);
  return r;
}

Bytes read_all(const fs::path& path) {
  const std::string s = test_support::read_file(path);
  return Bytes(s.begin(), s.end());
}
void write_all(const fs::path& path, const Bytes& bytes) {
  test_support::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// A packed file's path in the tree and where its data lie in the packfile.
struct Extent {
  std::string path;
  std::uint64_t start = 0, end = 0;  // [start, end)
};

void collect(const HUFF_DIR& dir, const std::string& prefix, std::vector<Extent>& out) {
  for (const auto& child : dir.children) {
    const std::string path = prefix.empty() ? child->name : prefix + "/" + child->name;
    if (const HUFF_DIR* sub = child->as_dir()) {
      collect(*sub, path, out);
    } else {
      const HUFF_FILE& f = *child->as_file();
      out.push_back({path, f.offset, std::uint64_t{f.offset} + f.packed_size - 1});
    }
  }
}

// The tree of the test: two text files, an empty one and a directory locked with "abc". The
// directory's lock is set in the header afterwards, with the program's own writer, as the
// interactive mode would have set it.
class Damage : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fs::create_directories(in_ / "sub");
    test_support::write_file(in_ / "a.txt", "a line of text, a line of text and one more line\n");
    test_support::write_file(in_ / "b.txt", "0123456789");
    test_support::write_file(in_ / "empty", "");
    test_support::write_file(in_ / "sub" / "c.txt", "secret");
    expected_ = test_support::snapshot(in_);

    const InProcess packed = run({"-a", GetParam(), "-i", in_.string(), "-o", pack_.string()}, "");
    ASSERT_EQ(packed.status, 0) << packed.err;
    Bytes image = read_all(pack_);
    STREAM_RW rw(image);
    HUFF_DIR root("root");
    const PackfileCheck check = read_packfile(rw, root);
    ASSERT_EQ(check.status, PackfileStatus::ok);
    ASSERT_EQ(check.integrity, Integrity::verified);
    for (auto& child : root.children) {
      if (child->name == "sub") {
        child->flags |= 0x80;
        child->password_hash = password_hash("abc");
      }
    }
    original_.assign(image.begin(), image.begin() + check.header_offset);
    {
      STREAM_WRITE out(original_, check.header_offset);
      write_header_and_trailer(root, check.header_offset, out);
    }
    collect(root, "", files_);

    // The locked packfile reads back whole.
    write_all(pack_, original_);
    const InProcess back = run({"-i", pack_.string(), "-o", out_.string()}, "abc\n");
    ASSERT_EQ(back.status, 0) << back.err;
    ASSERT_EQ(test_support::snapshot(out_), expected_);
  }

  TempDir tmp_{"vorc-damage"};
  const fs::path in_ = tmp_.path() / "in";
  const fs::path pack_ = tmp_.path() / "p.pack";
  const fs::path out_ = tmp_.path() / "out";
  Snapshot expected_;
  Bytes original_;
  std::vector<Extent> files_;
};

// What a run reported first, as one of the counted kinds; empty when it reported nothing.
std::string first_catch(const std::string& err) {
  static const std::array<std::pair<const char*, const char*>, 12> kMarks = {{
      {"Damaged packfile: ", "structure"},
      {"Invalid File!", "structure"},
      {"Bad Version!", "structure"},
      {"Corrupt ", "structure"},
      {"Unknown algorithm", "structure"},
      {"Invalid name", "structure"},
      {"Name met twice", "structure"},
      {"access denied: ", "structure"},
      {"Can't make directory", "structure"},
      {"Checksum mismatch: ", "checksum"},
      {"Not verified: ", "unverified"},
      {"Extension damaged: ", "extension"},
  }};
  std::size_t first = std::string::npos;
  std::string kind;
  for (const auto& [mark, what] : kMarks) {
    const std::size_t at = err.find(mark);
    if (at < first) {
      first = at;
      kind = what;
    }
  }
  return kind;
}

TEST_P(Damage, EveryChangedByteIsCaughtOrHarmless) {
  std::map<std::string, int> counts;
  for (std::size_t at = 0; at < original_.size(); ++at) {
    for (const std::uint8_t flip : {0x01, 0x80}) {
      Bytes damaged = original_;
      damaged[at] ^= flip;
      const std::string where = "byte " + std::to_string(at) + " ^ " + std::to_string(flip);

      write_all(pack_, damaged);
      std::error_code ec;
      fs::remove_all(out_, ec);
      const InProcess reading = run({"-i", pack_.string(), "-o", out_.string()}, "abc\n");
      const Snapshot tree = test_support::snapshot(out_);
      write_all(pack_, damaged);
      const InProcess testing = run({"-t", "-i", pack_.string()}, "");

      const bool same = reading.status == 0 && tree == expected_;
      if (reading.status == 0) {
        EXPECT_EQ(tree, expected_) << where << ": status 0 over other content\n" << reading.err;
      }
      if (testing.status == 0) {
        EXPECT_TRUE(same) << where << ": -t passed what a reading run does not give back\n"
                          << testing.out << reading.err;
      }
      for (const Extent& file : files_) {
        if (at < file.start || at >= file.end || same) continue;
        EXPECT_NE(reading.err.find(file.path), std::string::npos) << where << ": " << file.path << " not named\n"
                                                                  << reading.err;
        EXPECT_NE(testing.out.find(file.path + ": "), std::string::npos) << where << ": -t names no " << file.path;
        EXPECT_EQ(testing.out.find(file.path + ": OK"), std::string::npos) << where << ": -t passed " << file.path;
      }
      const std::string kind = first_catch(reading.err);
      if (same) {
        EXPECT_EQ(testing.status, 0) << where << ": -t failed content that reads back whole\n" << testing.out;
        ++counts[kind.empty() ? "harmless" : "harmless, though reported " + kind];
      } else {
        EXPECT_EQ(reading.status, 1) << where;
        EXPECT_FALSE(kind.empty()) << where << ": a failed run that names no problem\n" << reading.err;
        // Whether the tree still came out whole (the damage was in a lock, a checksum, the
        // header's end) tells the checks that fire early from those that save content.
        ++counts[kind + (tree == expected_ ? " (tree whole)" : "")];
      }
    }
  }
  std::string summary = std::string(GetParam()) + ": " + std::to_string(original_.size() * 2) + " changes of " +
                        std::to_string(original_.size()) + " bytes:";
  for (const auto& [kind, n] : counts) summary += " " + std::to_string(n) + " " + kind + ",";
  summary.pop_back();
  std::printf("%s\n", summary.c_str());
  RecordProperty("counts", summary);
}

TEST_P(Damage, ADamagedHeaderIsNeverWrittenBack) {
  // sub self-destructs at a wrong password; then a bit the program never sets is set in the
  // root's flags: the header reads, ends where it did, and no longer matches its checksum.
  Bytes image = original_;
  STREAM_RW rw(image);
  HUFF_DIR root("root");
  const PackfileCheck check = read_packfile(rw, root);
  ASSERT_EQ(check.integrity, Integrity::verified);
  for (auto& child : root.children) {
    if (child->name == "sub") child->flags |= 0x40;
  }
  Bytes armed(original_.begin(), original_.begin() + check.header_offset);
  {
    STREAM_WRITE out(armed, check.header_offset);
    write_header_and_trailer(root, check.header_offset, out);
  }
  armed[check.header_end - 1] ^= 0x08;
  write_all(pack_, armed);
  fs::remove_all(out_);

  const InProcess r = run({"-i", pack_.string(), "-o", out_.string()}, "xyz\nxyz\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nEntry not destroyed: the header of " + pack_.string() + " is damaged\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Entry destroyed"), std::string::npos) << r.err;
  EXPECT_EQ(read_all(pack_), armed);
  Snapshot expected = expected_;
  expected.erase("sub/c.txt");
  expected.erase("sub");  // denied before it is made
  EXPECT_EQ(test_support::snapshot(out_), expected);
}

TEST_P(Damage, ARewriteRemovesATrailerThatNoLongerFits) {
  // sub self-destructs; then a program that does not know the trailer locks the root in a
  // header rewrite, two bytes longer, over the trailer's start. A destruction now writes the
  // header back and cuts the file after it: the stale trailer goes with no new one, since the
  // run was given no checksums.
  Bytes image = original_;
  STREAM_RW rw(image);
  HUFF_DIR root("root");
  const PackfileCheck check = read_packfile(rw, root);
  for (auto& child : root.children) {
    if (child->name == "sub") child->flags |= 0x40;
  }
  Bytes armed(original_.begin(), original_.begin() + check.header_offset);
  {
    STREAM_WRITE out(armed, check.header_offset);
    write_header_and_trailer(root, check.header_offset, out);
  }
  ASSERT_EQ(armed[check.header_end - 1], 0x00);
  armed[check.header_end - 1] = 0x80;
  armed[check.header_end] = static_cast<std::uint8_t>(password_hash("abc") >> 8);
  armed[check.header_end + 1] = static_cast<std::uint8_t>(password_hash("abc"));
  write_all(pack_, armed);
  fs::remove_all(out_);

  const InProcess r = run({"-i", pack_.string(), "-o", out_.string()}, "abc\nxyz\nxyz\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Not verified: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Entry destroyed, sorry"), std::string::npos) << r.err;
  Bytes now = read_all(pack_);
  STREAM_RW after(now);
  HUFF_DIR back("root");
  const PackfileCheck again = read_packfile(after, back);
  ASSERT_EQ(again.status, PackfileStatus::ok);
  EXPECT_EQ(again.integrity, Integrity::none);
  EXPECT_EQ(again.header_end, now.size());
}

INSTANTIATE_TEST_SUITE_P(EachAlgorithm, Damage,
                         ::testing::Values("ENCODE_HUFFMAN", "ENCODE_LZSS", "ENCODE_LZW", "CRYPT"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vorc
