#include "driver/command_line.h"

#include "fs/file_system.h"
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

Codec& choose_action(const std::string& input_path, const Registry& registry) {
  const std::string path = FILE_SYSTEM::resolve(input_path);
  const auto entry = FILE_SYSTEM::get_entry(path);
  if (!entry) {
    error_frame("no input!!");
    usage(1);
  }
  const bool listable = entry->is_directory() && FILE_SYSTEM::list(path).has_value();
  return *registry.find(listable ? "ENCODE_LZSS" : "DECODE_LZSS");
}

CommandLine read_command_line(const std::vector<std::string>& words, const Registry& registry, VIEW& view) {
  CommandLine line;
  // Each word is checked as it is reached, so that the options before it have acted.
  auto word = [&](std::size_t i) -> const std::string& {
    if (words[i].size() > kMaxWordLength) {
      error_frame("A command-line word is longer than 1025 bytes");
      end_process(1);
    }
    return words[i];
  };
  auto argument = [&](std::size_t& i) -> const std::string& {
    if (i + 1 >= words.size()) usage(kUsageError);
    return word(++i);
  };
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = word(i);
    if (w.empty() || w[0] != '-') continue;
    if (w == "--help") {
      write_out(kUsage);
      end_process(0);
    }
    if (w == "--version") {
      write_out("vorcastrine " VORC_VERSION "\n");
      end_process(0);
    }
    const char letter = w.size() > 1 ? w[1] : '\0';
    switch (letter) {
      case 'i':
        line.input_path = argument(i);
        break;
      case 'o':
        line.output_path = argument(i);
        break;
      case 'a': {
        Codec& a = select_algo(argument(i), registry);
        line.action = &a;
        while (i + 2 < words.size() && word(i + 1) == "+") {
          Codec& b = select_algo(word(i + 2), registry);
          i += 2;
          combine(a, b);
        }
        break;
      }
      case 'x': {
        const bool packs = choose_action(line.input_path, registry).is_packing();
        line.users.push_back(std::make_unique<USER>(packs));
        line.action = line.users.back().get();
        break;
      }
      case 'v':
        line.action = &view;
        line.output_path.assign(1, ' ');
        break;
      case 't':
        if (!line.verify) line.verify = std::make_unique<Verify>();
        line.action = line.verify.get();
        line.output_path.assign(1, ' ');
        break;
      case 'l':
        line.lock_archive = true;
        break;
      case 'g':
        if (argument(i) == "WINDOW") {
          write_out("Sorry, Some Feature is Not Yet Implemented.\n");
          end_process(1);
        }
        break;
      default:
        usage(0);
    }
  }
  if (line.input_path.empty() || line.output_path.empty()) usage(kUsageError);
  // A run that tests writes nothing, whatever action follows -t on the line.
  if (line.verify) line.action = line.verify.get();
  if (line.action == nullptr) line.action = &choose_action(line.input_path, registry);
  return line;
}

}  // namespace vorc
