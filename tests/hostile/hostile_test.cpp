// Hostile packfiles, each built from small valid ones, run through the real program. Whatever
// the damage: the program ends in time with status 0 or 1 and no signal, nothing outside the
// output directory changes, no temporary entry stays behind, a packfile refused as a whole
// leaves the old output tree and the packfile as they were, and a damaged entry is reported by
// name in one frame of its own, left out, and costs the run its status 0 while its good
// siblings, before and after it, are extracted: beside the old tree, which a failed run never
// replaces, in out.partial.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "files.h"
#include "packfile_writer.h"
#include "process.h"

namespace vorc_test {

using namespace vorc::test_support;

namespace {

// Packed data of small files in every codec (the text "hello" and friends).
namespace packed {
const Bytes lzss_hello = {0x00, 'h', 'e', 'l', 'l', 'o'};           // 5 bytes
const Bytes huffman_ab = {0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0x88};  // "ab"
const Bytes lzw_ababab = {0x30, 0x98, 0xA0, 0x10, 0x00};            // "ababab"
const Bytes cipher_hello = {0x93, 0x90, 0x97, 0x97, 0x9A};          // "hello"
const Bytes lzss_world = {0x00, 'w', 'o', 'r', 'l', 'd'};           // 5 bytes
}  // namespace packed

enum class Outcome {
  rejected,     // the packfile is refused as a whole: status 1, old tree untouched
  entry_error,  // an entry is reported and left out: status 1, old tree untouched, the rest
                // extracted into out.partial
  extracted,    // nothing wrong: status 0
};

// The expected output tree: path -> content, directories as "path/" -> "".
using Tree = std::map<std::string, std::string>;

struct Case {
  std::string name;
  std::function<Bytes(const fs::path& base)> packfile;
  Outcome outcome;
  std::string message;  // a text the standard error must hold (an entry's name, the problem)
  Tree tree;            // for entry_error and extracted: exactly what is extracted
  std::string input;
  int frames = -1;  // error frames on standard error; -1: one, or none for an extracted packfile
};

Case make(std::string name, std::function<Bytes(const fs::path&)> packfile, Outcome outcome, std::string message,
          Tree tree = {}, std::string input = "") {
  return Case{std::move(name), std::move(packfile), outcome, std::move(message), std::move(tree), std::move(input)};
}

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Tree tree_of(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = read_file(entry.path());
    }
  }
  return tree;
}

// A valid packfile of three entries in three codecs: a.txt (LZSS), d/ with b.txt (cipher),
// and an empty file e.
Bytes valid_packfile() {
  PackfileWriter w;
  w.file("a.txt", 5, packed::lzss_hello, kLzss);
  w.dir("d").file("b.txt", 5, packed::cipher_hello, kCipher).end();
  w.record("e", 0, w.header_offset(), 1, kLzss);
  return w.bytes();
}
const Tree kValidTree = {{"a.txt", "hello"}, {"d/", ""}, {"d/b.txt", "hello"}, {"e", ""}};

// A packfile of a good file, a file record with the given data, size and flags, and another
// good file whose data follow the record's: a decoder that reads past its entry takes them.
Bytes beside_good(const std::string& name, std::uint32_t size, const Bytes& data, std::uint8_t flags) {
  PackfileWriter w;
  w.file("good.txt", 5, packed::lzss_hello, kLzss);
  w.file(name, size, data, flags);
  w.file("after.txt", 5, packed::lzss_world, kLzss);
  return w.bytes();
}
const Tree kGoodOnly = {{"good.txt", "hello"}, {"after.txt", "world"}};

Bytes with_header_offset(std::uint32_t offset) {
  PackfileWriter w;
  w.file("a.txt", 5, packed::lzss_hello, kLzss);
  return w.set_header_offset(offset).bytes();
}

std::vector<Case> cases() {
  std::vector<Case> list;
  auto add = [&](Case c) { list.push_back(std::move(c)); };

  add(make(
      "valid", [](const fs::path&) { return valid_packfile(); }, Outcome::extracted, "", kValidTree));

  // Every truncation of the valid packfile.
  const std::size_t full = valid_packfile().size();
  for (std::size_t n = 0; n < full; ++n) {
    const std::string message = n < 3 ? "Invalid File!" : n < 4 ? "Bad Version!" : "Damaged packfile";
    add(make(
        "truncated_to_" + std::to_string(n),
        [n](const fs::path&) {
          Bytes b = valid_packfile();
          b.resize(n);
          return b;
        },
        Outcome::rejected, message));
  }

  // A header that ends inside a record names the record.
  add(make(
      "truncated_inside_a_nested_record",
      [](const fs::path&) {
        Bytes b = valid_packfile();
        const Bytes name = {'b', '.', 't', 'x', 't', 0};
        const auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
        b.erase(at + static_cast<std::ptrdiff_t>(name.size()) + 2, b.end());  // inside its size field
        return b;
      },
      Outcome::rejected, "the header is truncated (in the record of d/b.txt)"));

  // Header offsets inside the prologue, at and past the end.
  for (std::uint32_t offset : {0u, 4u, 7u}) {
    add(make(
        "header_offset_" + std::to_string(offset), [offset](const fs::path&) { return with_header_offset(offset); },
        Outcome::rejected, "lies outside the file"));
  }
  add(make(
      "header_offset_at_end",
      [](const fs::path&) { return with_header_offset(static_cast<std::uint32_t>(with_header_offset(8).size())); },
      Outcome::rejected, "lies outside the file"));
  add(make(
      "header_offset_past_end", [](const fs::path&) { return with_header_offset(0xFFFFFFF0u); }, Outcome::rejected,
      "lies outside the file"));

  add(make(
      "nested_a_million_levels",
      [](const fs::path&) {
        PackfileWriter w;
        for (int i = 0; i < 1000000; ++i) w.dir("d");
        for (int i = 0; i < 1000000; ++i) w.end();
        return w.bytes();
      },
      Outcome::rejected, "nest deeper"));

  // An unknown tag ends its list after its name, as '*' does; what follows is read on.
  add(make("unknown_tag_ends_the_root_list",
           [](const fs::path&) {
             PackfileWriter w;
             w.file("a.txt", 5, packed::lzss_hello, kLzss);
             return w.raw({'X', 'z', 'z', 0}).stat(0).bytes_as_written();
           },
           Outcome::extracted, "", {{"a.txt", "hello"}}));
  add(make("unknown_tag_ends_a_directory_list",
           [](const fs::path&) {
             PackfileWriter w;
             w.dir("d").file("b.txt", 5, packed::cipher_hello, kCipher).raw({'Q', 0});
             w.file("a.txt", 5, packed::lzss_hello, kLzss);
             return w.bytes();
           },
           Outcome::extracted, "", {{"d/", ""}, {"d/b.txt", "hello"}, {"a.txt", "hello"}}));
  add(make(
      "unknown_tag_without_a_name_end",
      [](const fs::path&) {
        PackfileWriter w;
        w.file("a.txt", 5, packed::lzss_hello, kLzss);
        return w.raw({'X', 'a', 'b', 'c'}).bytes_as_written();
      },
      Outcome::rejected, "truncated"));

  // Names that are no single name: the entry, and everything below a directory, is left out.
  for (const std::string bad : {"", ".", "..", "../x", "../../fence", "/abs", "x//y", "a/b", "ABSOLUTE"}) {
    for (bool as_dir : {false, true}) {
      const std::string label = bad == "" ? "empty" : bad;
      std::string test_name = std::string(as_dir ? "directory_" : "file_") + "named_";
      for (char c : label) test_name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      add(make(
          test_name,
          [bad, as_dir](const fs::path& base) {
            // ABSOLUTE stands for an absolute path into the fenced area above the output.
            const std::string name = bad == "ABSOLUTE" ? (base / "outside" / "abs").string() : bad;
            PackfileWriter w;
            w.file("good.txt", 5, packed::lzss_hello, kLzss);
            if (as_dir) {
              w.dir(name).file("f", 5, packed::lzss_hello, kLzss).end();
            } else {
              w.file(name, 5, packed::lzss_hello, kLzss);
            }
            w.file("after.txt", 5, packed::lzss_world, kLzss);
            return w.bytes();
          },
          Outcome::entry_error, bad == "ABSOLUTE" ? "Invalid name" : "\"" + bad + "\"", kGoodOnly));
    }
  }
  add(make(
      "name_of_64_bytes_without_a_zero",
      [](const fs::path&) {
        PackfileWriter w;
        w.file("good.txt", 5, packed::lzss_hello, kLzss);
        w.raw({'F'}).raw(Bytes(64, 'n')).raw(Bytes(20, 0));
        return w.bytes();
      },
      Outcome::rejected, "64 bytes or more (in the root)"));
  add(make(
      "name_of_64_bytes_in_a_directory",
      [](const fs::path&) {
        PackfileWriter w;
        w.dir("d").raw({'D'}).raw(Bytes(70, 'n')).raw(Bytes(20, 0));
        return w.bytes();
      },
      Outcome::rejected, "64 bytes or more (in d)"));

  // Every bad name in one packfile, between good entries: one frame each, the run goes on.
  {
    Case c = make("every_bad_name_between_good_entries",
                  [](const fs::path&) {
                    PackfileWriter w;
                    w.file("good_before", 5, packed::lzss_hello, kLzss);
                    for (const char* name : {"", ".", "..", "a/b", "../escape", "/abs", "x//y"}) {
                      w.file(name, 5, packed::lzss_hello, kLzss);
                      w.dir(name).file("below", 5, packed::lzss_hello, kLzss).end();
                    }
                    w.file("good_after", 5, packed::lzss_world, kLzss);
                    return w.bytes();
                  },
                  Outcome::entry_error, "\"../escape\"", {{"good_before", "hello"}, {"good_after", "world"}});
    c.frames = 14;
    add(std::move(c));
  }
  // A backslash is an ordinary byte of a name.
  add(make("backslash_in_a_name",
           [](const fs::path&) {
             PackfileWriter w;
             w.file("a\\..\\b", 5, packed::lzss_hello, kLzss);
             return w.bytes();
           },
           Outcome::extracted, "", {{"a\\..\\b", "hello"}}));

  // Duplicate siblings: the first is extracted, the second reported.
  add(make("file_twice",
           [](const fs::path&) {
             PackfileWriter w;
             w.file("a.txt", 5, packed::lzss_hello, kLzss);
             w.file("a.txt", 5, packed::cipher_hello, kCipher);
             return w.bytes();
           },
           Outcome::entry_error, "a.txt", {{"a.txt", "hello"}}));
  add(make("file_then_directory",
           [](const fs::path&) {
             PackfileWriter w;
             w.file("x", 5, packed::lzss_hello, kLzss);
             w.dir("x").file("inner", 5, packed::lzss_hello, kLzss).end();
             return w.bytes();
           },
           Outcome::entry_error, "x", {{"x", "hello"}}));
  add(make("directory_then_file",
           [](const fs::path&) {
             PackfileWriter w;
             w.dir("x").file("inner", 5, packed::lzss_hello, kLzss).end();
             w.file("x", 5, packed::lzss_hello, kLzss);
             return w.bytes();
           },
           Outcome::entry_error, "x", {{"x/", ""}, {"x/inner", "hello"}}));
  add(make("directory_twice",
           [](const fs::path&) {
             PackfileWriter w;
             w.dir("z").file("f", 5, packed::lzss_hello, kLzss).end();
             w.dir("z").file("g", 5, packed::lzss_world, kLzss).end();
             return w.bytes();
           },
           Outcome::entry_error, "z", {{"z/", ""}, {"z/f", "hello"}}));
  add(make("same_name_in_another_directory",
           [](const fs::path&) {
             PackfileWriter w;
             w.file("x", 5, packed::lzss_hello, kLzss);
             w.dir("sub").file("x", 5, packed::lzss_world, kLzss).end();
             return w.bytes();
           },
           Outcome::extracted, "", {{"x", "hello"}, {"sub/", ""}, {"sub/x", "world"}}));

  // Records whose data are not where data may be.
  add(make(
      "record_in_the_prologue",
      [](const fs::path&) {
        PackfileWriter w;
        w.data(packed::lzss_hello);
        return w.record("a.txt", 5, 4, 6, kLzss).bytes();
      },
      Outcome::rejected, "a.txt"));
  add(make(
      "record_past_the_header_offset",
      [](const fs::path&) {
        PackfileWriter w;
        const std::uint32_t at = w.data(packed::lzss_hello);
        return w.record("a.txt", 5, at + 1, 7, kLzss).bytes();
      },
      Outcome::rejected, "a.txt"));
  add(make(
      "record_beyond_4_GiB",
      [](const fs::path&) {
        PackfileWriter w;
        w.data(packed::lzss_hello);
        return w.record("a.txt", 5, 0xFFFFFFF0u, 0xFFFFFFF0u, kLzss).bytes();
      },
      Outcome::rejected, "a.txt"));
  add(make(
      "overlapping_records",
      [](const fs::path&) {
        PackfileWriter w;
        const std::uint32_t at = w.data(packed::lzss_hello);
        w.data(packed::lzss_hello);
        return w.record("a.txt", 5, at, 7, kLzss).record("b.txt", 5, at + 3, 7, kLzss).bytes();
      },
      Outcome::rejected, "overlap"));
  add(make(
      "packed_size_0",
      [](const fs::path&) {
        PackfileWriter w;
        const std::uint32_t at = w.data(packed::lzss_hello);
        return w.record("a.txt", 5, at, 0, kLzss).bytes();
      },
      Outcome::rejected, "a.txt"));

  // A size of 4 GiB - 1 over a few bytes of data: the decoder stops at the data's end.
  const std::pair<const char*, std::pair<Bytes, std::uint8_t>> huge[] = {
      {"lzss", {packed::lzss_hello, kLzss}},
      {"huffman", {packed::huffman_ab, kHuffman}},
      {"lzw", {packed::lzw_ababab, kLzw}},
      {"cipher", {packed::cipher_hello, kCipher}},
  };
  for (const auto& [codec, data] : huge) {
    add(make(
        std::string("size_4GiB_less_1_over_") + codec,
        [d = data](const fs::path&) { return beside_good("big", 0xFFFFFFFFu, d.first, d.second); },
        Outcome::entry_error, "big", kGoodOnly));
  }

  // Codes without a decoder.
  for (std::uint8_t code : {0, 5, 6, 7}) {
    add(make(
        "algorithm_code_" + std::to_string(code),
        [code](const fs::path&) { return beside_good("coded", 5, packed::lzss_hello, code); }, Outcome::entry_error,
        "coded", kGoodOnly));
  }
  // Stray flag bits 3 to 5, and self-destruction without a lock, change nothing.
  for (std::uint8_t flags : {0x0A, 0x12, 0x22, 0x3A, 0x42}) {
    add(make("stray_flag_bits_" + std::to_string(flags),
             [flags](const fs::path&) { return beside_good("stray", 5, packed::lzss_hello, flags); },
             Outcome::extracted, "", {{"good.txt", "hello"}, {"stray", "hello"}, {"after.txt", "world"}}));
  }

  // Each codec's corrupt forms.
  struct Corrupt {
    const char* name;
    std::uint32_t size;
    Bytes data;
    std::uint8_t code;
  };
  const Corrupt corrupt[] = {
      {"lzss_match_of_length_0", 5, {0x02, 'a', 0x00, 0x01}, kLzss},
      {"lzss_distance_0", 5, {0x02, 'a', 0x30, 0x00}, kLzss},
      {"lzss_distance_beyond_the_output", 5, {0x02, 'a', 0x30, 0x05}, kLzss},
      {"lzss_match_past_the_size", 5, {0x02, 'a', 0xF0, 0x01}, kLzss},
      {"lzss_data_end_early", 10, packed::lzss_hello, kLzss},
      {"lzss_match_cut_in_half", 5, {0x02, 'a', 0x30}, kLzss},
      {"lzss_no_data_for_a_size_of_3", 3, {}, kLzss},
      {"huffman_leaf_count_0", 2, {0, 0, 0, 1, 0, 0, 0, 0, 0x88}, kHuffman},
      {"huffman_leaf_count_300", 2, {0, 0, 0, 1, 0, 0, 1, 0x2C, 'a', 'b', 0x88}, kHuffman},
      {"huffman_tree_never_closes", 2, {0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0xFF, 0xFF, 0xFF}, kHuffman},
      {"huffman_more_leaves_than_table", 2, {0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0xA0, 0x00}, kHuffman},
      {"huffman_header_cut", 2, {0, 0, 0, 1, 0}, kHuffman},
      {"huffman_table_cut", 2, {0, 0, 0, 1, 0, 0, 0, 2, 'a'}, kHuffman},
      {"huffman_codes_end_early", 40, packed::huffman_ab, kHuffman},
      {"lzw_first_code_above_255", 2, {0x80, 0x00, 0x00}, kLzw},
      {"lzw_code_above_the_next_free", 3, {0x30, 0xCB, 0x00}, kLzw},
      {"lzw_string_past_the_size", 2, {0x30, 0xC0, 0x00}, kLzw},
      {"lzw_data_end_early", 30, packed::lzw_ababab, kLzw},
      {"cipher_shorter_than_its_size", 9, packed::cipher_hello, kCipher},
      {"cipher_longer_than_its_size", 2, packed::cipher_hello, kCipher},
  };
  for (const auto& c : corrupt) {
    add(make(
        c.name, [c](const fs::path&) { return beside_good("broken", c.size, c.data, c.code); }, Outcome::entry_error,
        "broken", kGoodOnly));
  }

  // Self-destruction: a wrong password zeroes the entry's data, never the header. A record
  // that reaches into the header is refused before any password is asked for.
  add(make(
      "self_destructing_record_into_the_header",
      [](const fs::path&) {
        PackfileWriter w;
        w.file("good.txt", 5, packed::lzss_hello, kLzss);
        return w.record("boom", 5, w.header_offset(), 20, 0xC2, 0x1234).bytes();
      },
      Outcome::rejected, "boom", {}, "wrong\nwrong\n"));
  add(make(
      "self_destructing_record_at_the_header",
      [](const fs::path&) {
        PackfileWriter w;
        w.file("good.txt", 5, packed::lzss_hello, kLzss);
        return w.record("boom", 0, w.header_offset(), 1, 0xC2, 0x1234).bytes();
      },
      Outcome::entry_error, "boom", {{"good.txt", "hello"}}, "wrong\nwrong\n"));
  add(make(
      "self_destructing_record_just_before_the_header",
      [](const fs::path&) {
        PackfileWriter w;
        w.file("good.txt", 5, packed::lzss_hello, kLzss);
        const std::uint32_t at = w.data(packed::lzss_hello);
        return w.record("boom", 5, at, 7, 0xC2, 0x1234).bytes();
      },
      Outcome::entry_error, "boom", {{"good.txt", "hello"}}, "wrong\nwrong\n"));
  return list;
}

class HostilePackfile : public ::testing::TestWithParam<Case> {};

TEST_P(HostilePackfile, EndsCleanlyAndStaysInside) {
  const Case& c = GetParam();
  TempDir tmp{"vorc-hostile"};
  const fs::path base = tmp.path();
  const fs::path work = base / "up" / "run";
  fs::create_directories(work / "out" / "old");
  fs::create_directories(work / "a");  // a name "a/b" must not land in here
  fs::create_directories(base / "outside");
  write_file(base / "fence", "fence");
  write_file(base / "up" / "fence", "fence");
  write_file(work / "out" / "old" / "keep.txt", "the old tree");
  const Bytes packfile = c.packfile(base);
  write_file(work / "p.pack", packfile);

  const SnapshotOptions outside = {{"up/run/out", "up/run/out.partial", "up/run/p.pack"}, true};
  const Snapshot outside_before = snapshot(base, outside);
  const Tree old_tree = tree_of(work / "out");

  RunOptions options;
  options.input = c.input;
  options.timeout = std::chrono::seconds(60);
  const Result r = run_in(work, {"-i", "p.pack", "-o", "out"}, options);

  ASSERT_FALSE(r.timed_out) << "the run hung";
  ASSERT_FALSE(r.signalled()) << "the run died of signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(first_difference(outside_before, snapshot(base, outside)), "") << r.err;
  const bool set_aside = c.outcome == Outcome::entry_error && !c.tree.empty();
  EXPECT_EQ(names_in(work), set_aside ? (std::vector<std::string>{"a", "out", "out.partial", "p.pack"})
                                      : (std::vector<std::string>{"a", "out", "p.pack"}))
      << "a temporary entry stayed behind, or what was extracted was not set aside\n"
      << r.err;
  if (!c.message.empty()) {
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "no mention of " << c.message << "\n" << r.err;
  }
  // Nothing but the final newline goes to standard output, refused or not.
  if (c.input.empty()) {
    EXPECT_EQ(r.out, "\n");
  }
  const int frames = count_of(r.err, "==== Error ====");

  switch (c.outcome) {
    case Outcome::rejected:
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(frames, c.frames < 0 ? 1 : c.frames) << r.err;
      EXPECT_EQ(tree_of(work / "out"), old_tree) << "a refused packfile changed the old tree";
      EXPECT_EQ(read_bytes(work / "p.pack"), packfile) << "a refused packfile was written to";
      break;
    case Outcome::entry_error:
      EXPECT_EQ(r.status, 1) << r.err;
      if (c.input.empty()) {
        EXPECT_EQ(frames, c.frames < 0 ? 1 : c.frames) << r.err;
      } else {
        EXPECT_TRUE(frames > 0 || r.err.find("access denied: ") != std::string::npos) << r.err;
      }
      EXPECT_EQ(tree_of(work / "out"), old_tree) << "a failed run replaced the old tree";
      if (set_aside) {
        EXPECT_EQ(tree_of(work / "out.partial"), c.tree) << r.err;
        EXPECT_TRUE(r.err.ends_with("\nNot replaced: out keeps its old tree; what was extracted is in out.partial\n"))
            << r.err;
      } else {
        EXPECT_TRUE(r.err.ends_with("\nNot replaced: out keeps its old tree; nothing was extracted\n")) << r.err;
      }
      break;
    case Outcome::extracted:
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("==== Error"), std::string::npos) << r.err;
      EXPECT_EQ(tree_of(work / "out"), c.tree) << r.err;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePackfile, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// After a self-destruction the header written back still reads: the packfile lists with the
// destroyed entry under its new name, and the good entry still extracts.
TEST(HostileSelfDestruction, HeaderWrittenBackStillReads) {
  TempDir tmp{"vorc-hostile"};
  PackfileWriter w;
  w.file("good.txt", 5, packed::lzss_hello, kLzss);
  const std::uint32_t at = w.data(packed::lzss_hello);
  const Bytes original = w.record("boom", 5, at, 7, 0xC2, 0x1234).bytes();
  write_file(tmp.path() / "p.pack", original);
  RunOptions options;
  options.input = "wrong\nwrong\n";
  const Result first = run_in(tmp.path(), {"-i", "p.pack", "-o", "out"}, options);
  ASSERT_FALSE(first.timed_out || first.signalled()) << first.err;
  ASSERT_EQ(first.status, 1) << first.err;

  const Bytes after = read_bytes(tmp.path() / "p.pack");
  ASSERT_GE(after.size(), at + 6u);
  EXPECT_EQ(Bytes(after.begin() + at, after.begin() + at + 6), Bytes(6, 0)) << "the destroyed data were not zeroed";
  EXPECT_EQ(Bytes(after.begin(), after.begin() + at), Bytes(original.begin(), original.begin() + at))
      << "data before the destroyed entry changed";

  options.input.clear();
  const Result view = run_in(tmp.path(), {"-v", "-i", "p.pack"}, options);
  ASSERT_FALSE(view.timed_out || view.signalled()) << view.err;
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find("[destroyed]"), std::string::npos) << view.out;
  const Result again = run_in(tmp.path(), {"-i", "p.pack", "-o", "again"}, options);
  EXPECT_EQ(read_file(tmp.path() / "again" / "good.txt"), "hello") << again.err;
}

// A header as deep as a tree may be, with long names and many files at the bottom, is held
// in memory proportional to its size: here 10,000 files below 1,024 directories of 63-byte
// names, 0.7 MB of header, are listed under a limit a path per file (64 KiB each) would pass
// many times over.
TEST(HostileDeepHeader, IsListedWithinALimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
  TempDir tmp{"vorc-hostile"};
  constexpr int kFiles = 10000;
  PackfileWriter w;
  for (int d = 0; d < 1024; ++d) {
    std::string name = std::to_string(d);
    w.dir(name + std::string(63 - name.size(), 'd'));
  }
  for (int i = 0; i < kFiles; ++i) w.lzss_file(std::to_string(i), "x");
  for (int d = 0; d < 1024; ++d) w.end();
  write_file(tmp.path() / "deep.pack", w.bytes());

  RunOptions options;
  options.cwd = tmp.path();
  options.prefix = {"sh", "-c", "ulimit -v 100000 && exec \"$0\" \"$@\""};
  const Result r = run_binary({"-v", "-i", "deep.pack"}, options);
  ASSERT_FALSE(r.timed_out || r.signalled()) << r.err.substr(0, 2000);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '+'), kFiles);
  EXPECT_NE(r.out.find("\n + 9999 size: 1   ( 300.000000% )"), std::string::npos);
}

}  // namespace
}  // namespace vorc_test
