#include "driver/command_line.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "fs/file_system.h"
#include "fs/metadata.h"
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
    "      -q           :  quiet: no per-file lines and no progress line; errors still shown\n"
    "      -k           :  extract into an existing directory, keeping the files already there\n"
    "      -K           :  as -k, but replacing the files already there\n"
    "      -e           :  seal every lock set in this run (-l, -x): its data are encrypted\n"
    "                        under a key derived from the password\n"
    "      -p           :  pack the format's own fields alone: no modes, times, links, long names\n"
    "      -P           :  restore permission bits as recorded, the umask aside\n"
    "      -a ENCODE_ZSTD[:<level>[:nodict]]\n"
    "                   :  zstd, level 1 to 19 [default: 3], with a dictionary trained\n"
    "                      on the tree's small files unless :nodict\n"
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
    if (i + 1 >= words.size()) usage(kUsageError);
    return word(++i);
  }
};

void option_i(Reader& r) { r.line.input_path = r.argument(); }
void option_o(Reader& r) { r.line.output_path = r.argument(); }

// The algorithm a word of -a names: a name, or a name, a colon and the settings its codec
// reads (AlgorithmRow::parse_settings); settings it refuses end the run as an unknown algorithm
// does.
Codec& named_algo(Reader& r, const std::string& word) {
  const std::size_t colon = word.find(':');
  if (colon != std::string::npos) {
    Codec* codec = r.registry.find(word.substr(0, colon));
    if (codec != nullptr && codec->row().parse_settings != nullptr) {
      const std::optional<CodecSettings> settings =
          codec->row().parse_settings(std::string_view(word).substr(colon + 1));
      if (!settings) {
        error_frame(std::string(codec->row().settings_problem) + word);
        usage(1);
      }
      r.line.coding.codec = *settings;
      return *codec;
    }
  }
  return select_algo(word, r.registry);
}

// The entries of an extension codec are described in the extension section, which the plain
// layout leaves out.
void refuse_extension_codec_in_plain_layout(const CommandLine& line) {
  const Codec* codec = line.action->codec();
  if (codec == nullptr || !codec->is_packing() || codec->algo_code() != AlgoCode::extension) return;
  const std::string name(codec->name());
  if (line.plain_layout) {
    error_frame(name + " needs the extension section, which -p leaves out");
    usage(1);
  }
  // A sealed file names one of the format's codecs in its sealed prefix.
  if (line.seal_locks) {
    error_frame(name + " can't be sealed: -e seals the format's own codecs");
    usage(1);
  }
}

// -a A, then any "+ B" pairs.
void option_a(Reader& r) {
  Codec& a = named_algo(r, r.argument());
  r.line.action = &a;
  while (r.i + 2 < r.words.size() && r.word(r.i + 1) == "+") {
    Codec& b = select_algo(r.word(r.i + 2), r.registry);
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

// A pattern of -n or -s, or "@FILE" for every pattern of a file; a bad one ends the run with
// its frame and the usage text.
void add_pattern(Reader& r, PatternSet& set) {
  const std::string& text = r.argument();
  const std::string problem = text.size() > 1 && text[0] == '@' ? set.add_file(text.substr(1)) : set.add(text);
  if (problem.empty()) return;
  error_frame(problem);
  usage(kUsageError);
}

void option_n(Reader& r) { add_pattern(r, r.line.exclusions); }
void option_s(Reader& r) { add_pattern(r, r.line.selections); }

void option_f(Reader& r) {
  r.line.full_listing = true;
  r.line.action = &r.view;
  r.line.output_path.assign(1, ' ');
}

void option_q(Reader& r) { r.line.quiet = true; }
void option_k(Reader& r) { r.line.merge = CommandLine::Merge::keep; }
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
    case 'e':
      return option_e;
    default:
      return nullptr;
  }
}

// Whether the word begins with one of the added letters (and has more after it).
bool added_letter(const std::string& word) {
  return word.size() > 2 && std::string_view("nsfqkKpPe").find(word[1]) != std::string_view::npos;
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& words, const Registry& registry, VIEW& view,
                              unsigned workers) {
  Reader r{words, registry, view, CommandLine{}};
  r.line.workers = workers;
  for (; r.i < words.size(); ++r.i) {
    const std::string& w = r.word(r.i);
    if (w.empty() || w[0] != '-') usage(kUsageError);
    if (w == "--help") help();
    if (w == "--version") {
      write_out("vorcastrine " VORC_VERSION "\n");
      end_process(0);
    }
    auto option = added_option_of(w);
    if (option == nullptr && !added_letter(w)) option = option_of(w.size() > 1 ? w[1] : '\0');
    if (option == nullptr) usage(kUsageError);
    option(r);
  }
  if (r.line.input_path.empty() || r.line.output_path.empty()) usage(kUsageError);
  // A run that tests writes nothing, whatever action follows -t on the line; -f lists.
  if (r.line.verify) r.line.action = r.line.verify.get();
  if (r.line.full_listing) r.line.action = &view;
  if (r.line.action == nullptr) r.line.action = &choose_action(r.line.input_path, registry);
  // Selecting and merging are for reading runs.
  if (r.line.action->is_packing() && (!r.line.selections.empty() || r.line.merge != CommandLine::Merge::none))
    usage(kUsageError);
  refuse_extension_codec_in_plain_layout(r.line);
  return std::move(r.line);
}

}  // namespace vorc
