#include "entries/view.h"

#include <cmath>
#include <cstdio>

#include "support/channels.h"

namespace vorc {

std::string ratio_text(std::uint64_t packed_size, std::uint64_t size) {
  if (size == 0) return "empty";
  const double r = static_cast<double>(packed_size) * 100.0 / static_cast<double>(size);
  // The ratio is never negative; its whole part is at most 429496729500, exact in a double.
  const double whole = std::trunc(r);
  const auto fraction = static_cast<std::uint64_t>((r - whole) * 1000000.0);
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(whole),
                static_cast<unsigned long long>(fraction));
  return text;
}

void view_line(const HUFF_FILE& file, const std::string& name) {
  std::string ratio = ratio_text(data_length(file) + 1, file.size);
  if (file.size != 0) ratio += '%';  // an empty file has a word, not a percentage
  write_out("\n + " + shown_on_out(name) + " size: " + std::to_string(file.size) + "   ( " + ratio + " )");
  if (file.locked()) write_err(" [locked]");
}

}  // namespace vorc
