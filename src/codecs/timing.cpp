/*
 * Formats elapsed seconds as text.
 */
#include "codecs/timing.h"

namespace vorc {

std::string timing_suffix(std::int64_t e) {
  std::string text = " => ";
  // 125 becomes 2 minutes and 5; 90 stays 90.
  if (e > 119) {
    text += std::to_string(e / 60);
    text += " minutes, ";
    e %= 60;
  }
  text += std::to_string(e);
  text += " second(s).\n";
  return text;
}

}  // namespace vorc
