#include "driver/command_line.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/algorithms.h"
#include "fs/file_system.h"
#include "fs/metadata.h"
#include "fs/path_list.h"
#include "support/channels.h"
#include "support/report.h"

// The project's version, given by the build (src/driver/CMakeLists.txt).
#ifndef VORC_VERSION
#error "VORC_VERSION is not defined"
#endif

namespace vorc {

namespace {

constexpr std::string_view kUsage =
    "Usage:   vorcastrine -i <input> -o <output> [Options]\n"
    "\n"
    "   * For packing algorithms:\n"
    "         <input>   :  input directory\n"
    "         <output>  :  name of packfile\n"
    "   * For unpacking algorithms:\n"
    "         <input>   :  name of packfile\n"
    "         <output>  :  path of extracting directory\n"
    "Options:\n"
    "      -a <algo>    :  <algo> is one of {ENCODE_HUFFMAN, DECODE_HUFFMAN,\n"
    "                                        ENCODE_LZSS, DECODE_LZSS,\n"
    "                                        ENCODE_LZW, DECODE_LZW,\n"
    "                                        CRYPT,DECRYPT}\n"
    "                        [default: choose the most appropriate]\n"
    "      -x           :  interactive mode (add passwords,change algorithms...)\n"
    "      -v           :  view archive content\n"
    "      -l           :  lock archive\n"
    "\n";

// What --help adds after the usage text: the options this program has beside the format's.
constexpr std::string_view kAddedOptions =
    "Added options:\n"
    "      -t           :  test the packfile: decode every file and check it, writing nothing\n"
    "      -n <pattern> :  leave out what it matches (packing, reading); -n @<file>: a pattern file\n"
    "      -s <pattern> :  take only the entries it matches, and what lies below them (reading)\n"
    "      -f           :  full listing: type, mode, size, packed size, time, codec, lock, path\n"
    "      -q           :  quiet: no banner, no per-file lines, no progress line; errors still shown\n"
    "      -k           :  extract into an existing directory, keeping the files already there\n"
    "      -K           :  as -k, but replacing the files already there\n"
    "      -e           :  seal every lock set in this run (-l, -x): its data are encrypted\n"
    "                        under a key derived from the password; without -l or -x\n"
    "                        the root is sealed\n"
    "      -A <path>    :  put the file or directory in the root under its own name (packing;\n"
    "                        repeatable, beside -i or without it)\n"
    "      -T <file>    :  as -A, for each path of the file, one a line; -T -: standard input\n"
    "      -p           :  pack the format's own fields alone: no modes, times, links, long names\n"
    "      -P           :  restore permission bits as recorded, the umask aside\n"
    "      -L           :  refuse links that lead out of the output, and device nodes\n"
    "                        (for a packfile from elsewhere)\n"
    "      -O           :  as root, leave what is made to root: no recorded owners\n"
    "      -F           :  extract even when the files take more than the free space there\n"
    "      -o -         :  packing: the packfile to standard output; reading: the contents of\n"
    "                        the files chosen with -s to standard output, one after the other\n"
    "      -i -         :  read the packfile from standard input (spooled in $TMPDIR)\n"
    "      -u           :  update the packfile -o names in place: add the files of -i that are\n"
    "                        new or changed (size, time, mode), keep the others\n"
    "      -d <pattern> :  delete the entries it matches from the packfile -i names, in place\n"
    "                        (repeatable)\n"
    "      -c           :  compact the packfile -i names: copy it without its dead bytes\n"
    "      -a ENCODE_ZSTD[:<level>[:nodict]]\n"
    "                   :  zstd, level 1 to 19 [default: 3], with a dictionary trained\n"
    "                      on the tree's small files unless :nodict\n"
    "      -a zstd[:<level>[:nodict]], -a lzss, -a huffman, -a lzw\n"
    "                   :  the encoders by their short names\n"
    "      -h, --help   :  this text (--version: the version)\n"
    "\n";

// An unknown name ends the run: the "Unknown algorithm" frame, then the usage text.
Codec& select_algo(const std::string& name, const Registry& registry) {
  Codec* codec = registry.get(name);
  if (codec == nullptr) usage(1);
  return *codec;
}

// "+ B" after -a A: recorded as A's next when both go the same way and A has none yet.
void combine(ALGO& a, ALGO& b) {
  error_frame("Not yet implemented");
  if (a.is_packing() != b.is_packing()) {
    error_frame("Can't combine these types of algorithm");
  } else if (a.next == nullptr) {
    a.next = &b;
  } else {
    error_frame("Current version: Can't combine more than 2 algo");
  }
}

}  // namespace

void usage(int status) {
  write_err(kUsage);
  end_process(status);
}

void usage_error(const std::string& what) {
  error_frame(what);
  usage(kUsageError);
}

void help() {
  write_out(kUsage);
  write_out(kAddedOptions);
  end_process(0);
}

Codec& choose_action(const std::string& input_path, const Registry& registry) {
  // -i -: a packfile on standard input.
  if (input_path == "-") return *registry.find("DECODE_LZSS");
  const std::string path = FILE_SYSTEM::resolve(input_path);
  const auto entry = FILE_SYSTEM::get_entry(path);
  if (!entry) {
    error_frame("no input!!");
    usage(1);
  }
  // A symbolic link to a directory given as the input is the directory.
  const bool listable = is_directory_following(path) && FILE_SYSTEM::list(path).has_value();
  return *registry.find(listable ? "ENCODE_LZSS" : "DECODE_LZSS");
}

namespace {

// The words being read, and what they have set so far. Each word is checked as it is reached,
// so that the options before it have acted.
struct Reader {
  const std::vector<std::string>& words;
  const Registry& registry;
  VIEW& view;
  CommandLine line;
  std::size_t i = 1;  // the word being read

  const std::string& word(std::size_t at) const {
    if (words[at].size() > kMaxWordLength) {
      error_frame("A command-line word is longer than 1025 bytes");
      end_process(1);
    }
    return words[at];
  }
  // The option's argument: the next word, whatever it holds.
  const std::string& argument() {
    if (i + 1 >= words.size()) usage_error(words[i] + ": its argument is missing (it is the last word)");
    return word(++i);
  }
};

void option_i(Reader& r) { r.line.input_path = r.argument(); }
void option_o(Reader& r) { r.line.output_path = r.argument(); }

// The encoder a short name stands for (in any case), beside the format's names: the name of an
// encoder's row after its "ENCODE_" ("zstd", "lzss", "huffman", "lzw"). Any other word is as it
// is.
std::string long_name(const std::string& word) {
  const std::size_t colon = word.find(':');
  std::string name = word.substr(0, colon);
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  constexpr std::string_view kEncoder = "ENCODE_";
  const auto stands_for = [&](const AlgorithmRow& row) {
    if (row.direction != Direction::packing || !row.name.starts_with(kEncoder)) return false;
    const std::string_view rest = row.name.substr(kEncoder.size());
    return std::equal(rest.begin(), rest.end(), name.begin(), name.end(),
                      [](char upper, char lower) { return upper == lower - 'a' + 'A' || upper == lower; });
  };
  const auto long_of = [&](const AlgorithmRow& row) {
    return std::string(row.name) + (colon == std::string::npos ? std::string() : word.substr(colon));
  };
  for (const AlgorithmRow& row : kAlgorithms) {
    if (stands_for(row)) return long_of(row);
  }
  for (const AlgorithmRow& row : kExtensionAlgorithms) {
    if (stands_for(row)) return long_of(row);
  }
  return word;
}

// The algorithm a word of -a names: a name, or a name, a colon and the settings its codec
// reads (AlgorithmRow::parse_settings); settings it refuses end the run as an unknown algorithm
// does.
Codec& named_algo(Reader& r, const std::string& typed) {
  const std::string word = long_name(typed);
  const std::size_t colon = word.find(':');
  if (colon != std::string::npos) {
    Codec* codec = r.registry.find(word.substr(0, colon));
    if (codec != nullptr && codec->row().parse_settings != nullptr) {
      const std::optional<CodecSettings> settings =
          codec->row().parse_settings(std::string_view(word).substr(colon + 1));
      if (!settings) {
        error_frame(std::string(codec->row().settings_problem) + typed);
        usage(1);
      }
      r.line.coding.codec = *settings;
      return *codec;
    }
  }
  return select_algo(word, r.registry);
}

// The codec of the action, once chosen (named or the default), through the one check of a
// codec's choice.
void refuse_codec_of_layout(const CommandLine& line) {
  if (line.action->codec() == nullptr) return;
  const std::string why = codec_refusal(*line.action->codec(), line.plain_layout, line.seal_locks);
  if (why.empty()) return;
  error_frame(why);
  usage(1);
}

// -a A, then any "+ B" pairs.
void option_a(Reader& r) {
  Codec& a = named_algo(r, r.argument());
  r.line.action = &a;
  while (r.i + 2 < r.words.size() && r.word(r.i + 1) == "+") {
    Codec& b = select_algo(long_name(r.word(r.i + 2)), r.registry);
    r.i += 2;
    combine(a, b);
  }
}

void option_x(Reader& r) {
  const bool packs = choose_action(r.line.input_path, r.registry).is_packing();
  r.line.users.push_back(std::make_unique<USER>(packs));
  r.line.action = r.line.users.back().get();
}

void option_v(Reader& r) {
  r.line.action = &r.view;
  r.line.output_path.assign(1, ' ');
}

void option_t(Reader& r) {
  if (!r.line.verify) r.line.verify = std::make_unique<Verify>();
  r.line.action = r.line.verify.get();
  r.line.output_path.assign(1, ' ');
}

void option_l(Reader& r) { r.line.lock_archive = true; }
void option_e(Reader& r) { r.line.seal_locks = true; }
void option_p(Reader& r) { r.line.plain_layout = true; }
void option_P(Reader& r) { r.line.exact_modes = true; }
void option_L(Reader& r) { r.line.contained = true; }
void option_O(Reader& r) { r.line.no_owners = true; }
void option_F(Reader& r) { r.line.past_free_space = true; }

// A pattern of -n or -s, or "@FILE" for every pattern of a file; a bad one ends the run with
// its frame and the usage text.
void add_pattern(Reader& r, PatternSet& set) {
  const std::string& text = r.argument();
  const std::string problem = text.size() > 1 && text[0] == '@' ? set.add_file(text.substr(1)) : set.add(text);
  if (problem.empty()) return;
  usage_error(problem);
}

void option_n(Reader& r) { add_pattern(r, r.line.exclusions); }
void option_s(Reader& r) { add_pattern(r, r.line.selections); }
void option_d(Reader& r) { add_pattern(r, r.line.deletions); }

void option_f(Reader& r) {
  r.line.full_listing = true;
  r.line.action = &r.view;
  r.line.output_path.assign(1, ' ');
}

void option_q(Reader& r) { r.line.quiet = true; }
void option_A(Reader& r) { r.line.inputs.push_back(r.argument()); }

// -T FILE: the paths of a list ("-": standard input), each as -A takes it.
void option_T(Reader& r) {
  const std::string& file = r.argument();
  const std::optional<std::vector<std::string>> paths = read_path_list(file);
  if (!paths) usage_error(with_reason("Can't read the list of inputs", file, errno));
  for (const std::string& path : *paths) {
    if (path.size() > kMaxWordLength) {
      error_frame("A path of the list " + file + " is longer than 1025 bytes");
      end_process(1);
    }
    r.line.inputs.push_back(path);
  }
}
void option_k(Reader& r) { r.line.merge = CommandLine::Merge::keep; }
void option_u(Reader& r) { r.line.update = true; }
void option_c(Reader& r) { r.line.compact = true; }
void option_K(Reader& r) { r.line.merge = CommandLine::Merge::replace; }
void option_h(Reader&) { help(); }

void option_g(Reader& r) {
  if (r.argument() == "WINDOW") {
    write_out("Sorry, Some Feature is Not Yet Implemented.\n");
    end_process(1);
  }
}

// The option a letter names; none for a letter that names none.
void (*option_of(char letter))(Reader&) {
  switch (letter) {
    case 'i':
      return option_i;
    case 'o':
      return option_o;
    case 'a':
      return option_a;
    case 'x':
      return option_x;
    case 'v':
      return option_v;
    case 't':
      return option_t;
    case 'l':
      return option_l;
    case 'g':
      return option_g;
    case 'h':
      return option_h;
    default:
      return nullptr;
  }
}

// The options this program adds: named by the whole word.
void (*added_option_of(const std::string& word))(Reader&) {
  if (word.size() != 2) return nullptr;
  switch (word[1]) {
    case 'n':
      return option_n;
    case 's':
      return option_s;
    case 'f':
      return option_f;
    case 'q':
      return option_q;
    case 'k':
      return option_k;
    case 'K':
      return option_K;
    case 'p':
      return option_p;
    case 'P':
      return option_P;
    case 'L':
      return option_L;
    case 'O':
      return option_O;
    case 'F':
      return option_F;
    case 'e':
      return option_e;
    case 'A':
      return option_A;
    case 'T':
      return option_T;
    case 'u':
      return option_u;
    case 'd':
      return option_d;
    case 'c':
      return option_c;
    default:
      return nullptr;
  }
}

// What an update does not take: it packs one input directory into the packfile as it is.
void refuse_with_update(const CommandLine& line) {
  if (!line.action->is_packing()) usage_error("-u: only a packing run updates (-i <directory> -o <packfile>)");
  if (!line.inputs.empty()) usage_error("-u: -A and -T are not taken by an update");
  if (line.action->asks_user()) usage_error("-u: the interactive mode does not update");
  if (line.lock_archive || line.seal_locks) usage_error("-u: an update sets no lock (-l, -e)");
}

// Why a word that does not begin with "-" stands where an option is read.
std::string not_an_option(const std::string& word) {
  if (word.empty()) return "An empty word is not an option";
  return word + ": not an option (a path goes after -i or -o)";
}

// Whether the word begins with one of the added letters (and has more after it).
bool added_letter(const std::string& word) {
  return word.size() > 2 && std::string_view("nsfqkKpPeFATLOudc").find(word[1]) != std::string_view::npos;
}

}  // namespace

bool asks_quiet(const std::vector<std::string>& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-q") return true;
    if (w == "--help" || w == "--version" || w.size() < 2 || w[0] != '-') continue;
    const bool added = w.size() == 2 && std::string_view("nsfqkKpPeFATLOudc").find(w[1]) != std::string_view::npos;
    const bool takes_argument = added
                                    ? std::string_view("nsATd").find(w[1]) != std::string_view::npos
                                    : !added_letter(w) && std::string_view("ioag").find(w[1]) != std::string_view::npos;
    if (takes_argument) ++i;
    // The "+ NAME" pairs after -a.
    while (!added && w[1] == 'a' && i + 2 < words.size() && words[i + 1] == "+") i += 2;
  }
  return false;
}

CommandLine read_command_line(const std::vector<std::string>& words, const Registry& registry, VIEW& view,
                              unsigned workers) {
  Reader r{words, registry, view, CommandLine{}};
  r.line.workers = workers;
  for (; r.i < words.size(); ++r.i) {
    const std::string& w = r.word(r.i);
    if (w.empty() || w[0] != '-') usage_error(not_an_option(w));
    if (w == "--help") help();
    if (w == "--version") {
      write_out("vorcastrine " VORC_VERSION "\n");
      end_process(0);
    }
    auto option = added_option_of(w);
    if (option == nullptr && !added_letter(w)) option = option_of(w.size() > 1 ? w[1] : '\0');
    if (option == nullptr) {
      usage_error(added_letter(w) ? w + ": an added option is a whole word (-" + w[1] + " alone)"
                                  : "Unknown option: " + w);
    }
    option(r);
  }
  if (words.size() <= 1) usage(kUsageError);  // nothing asked: the usage alone
  if (r.line.input_path.empty() && r.line.inputs.empty()) usage_error("No input: -i <input> is missing");
  if (r.line.output_path.empty() && r.line.deletions.empty() && !r.line.compact)
    usage_error("No output: -o <output> is missing");
  // A run that tests writes nothing, whatever action follows -t on the line; -f lists.
  if (r.line.verify) r.line.action = r.line.verify.get();
  if (r.line.full_listing) r.line.action = &view;
  // Inputs named one by one are packed.
  if (r.line.action == nullptr && !r.line.inputs.empty()) r.line.action = registry.find("ENCODE_LZSS");
  if (r.line.action == nullptr) r.line.action = &choose_action(r.line.input_path, registry);
  if (!r.line.inputs.empty() && !r.line.action->is_packing()) usage_error("-A, -T: only a packing run takes inputs");
  // Selecting and merging are for reading runs.
  if (r.line.action->is_packing() && !r.line.selections.empty()) usage_error("-s: only a reading run selects");
  if (r.line.action->is_packing() && r.line.merge != CommandLine::Merge::none) {
    usage_error(std::string(r.line.merge == CommandLine::Merge::keep ? "-k" : "-K") +
                ": only a reading run extracts into a directory");
  }
  if (r.line.update) refuse_with_update(r.line);
  if (!r.line.deletions.empty() && (r.line.action->is_packing() || !r.line.output_path.empty())) {
    usage_error("-d: deletes entries of the packfile -i names, and takes no -o");
  }
  if (r.line.compact && (r.line.action->is_packing() || !r.line.output_path.empty() || !r.line.deletions.empty())) {
    usage_error("-c: compacts the packfile -i names, and takes no -o or -d");
  }
  refuse_codec_of_layout(r.line);
  // Encryption asked for is never a packfile in the clear: -e without a lock seals the root.
  // The user mode sets its own locks (and a packing run refuses to finish with none).
  if (r.line.seal_locks && r.line.action->is_packing() && !r.line.action->asks_user()) r.line.lock_archive = true;
  return std::move(r.line);
}

}  // namespace vorc
