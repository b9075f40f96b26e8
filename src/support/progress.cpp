// The progress line and the closing line. Sizes are rounded in integers (the remainder is
// scaled on its own, so no size overflows); the rate and the time left, which are estimates, in
// long double.
#include "support/progress.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace vorc {

namespace {

constexpr std::size_t kMaxHeld = 4096;  // a line in progress longer than this is written as it is

// Texts are built by appending pieces: g++ 12 warns wrongly on a literal + a temporary string.
void append(std::string& text, std::initializer_list<std::string_view> pieces) {
  for (const std::string_view piece : pieces) text.append(piece);
}

std::string two_digits(std::uint64_t n) {
  std::string text = n < 10 ? "0" : "";
  text += std::to_string(n);
  return text;
}

// "1:00" or "1:00:00" for whole seconds of a minute or more.
std::string clock_form(std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
  if (hours == 0) return std::to_string(minutes) + ":" + two_digits(rest);
  return std::to_string(hours) + ":" + two_digits(minutes) + ":" + two_digits(rest);
}

std::string time_left(long double seconds) {
  const long double capped = std::min(seconds, 1e12L);
  const auto whole = static_cast<std::uint64_t>(std::llround(capped));
  return (whole < 60 ? std::to_string(whole) + " s" : clock_form(whole)) + " left";
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  for (unsigned u = 0; u < 6; ++u) {
    const std::uint64_t unit = std::uint64_t{1} << (10 * (u + 1));
    const std::uint64_t whole = bytes / unit, rest = bytes % unit;
    const std::uint64_t tenths = whole * 10 + (rest * 10 + unit / 2) / unit;
    if (tenths < 10000) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[u];
    }
    const std::uint64_t rounded = whole + (rest >= unit / 2 ? 1 : 0);
    if (rounded < 1024 || u == 5) return std::to_string(rounded) + " " + kUnits[u];
  }
  return {};  // not reached: every size is below 16 EiB
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const std::int64_t ns = std::clamp<std::int64_t>(elapsed.count(), 0, std::int64_t{1} << 62);
  const auto tenths = static_cast<std::uint64_t>((ns + 50'000'000) / 100'000'000);
  if (tenths < 600) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
  return clock_form(static_cast<std::uint64_t>((ns + 500'000'000) / 1'000'000'000));
}

std::string progress_text(const ProgressCounts& counts, std::chrono::nanoseconds elapsed) {
  std::string text = std::to_string(counts.files_done);
  if (counts.files_total) append(text, {"/", std::to_string(*counts.files_total)});
  append(text, {" files, ", format_size(counts.bytes_done)});
  if (counts.bytes_total) append(text, {"/", format_size(*counts.bytes_total)});

  // The share done, by bytes when there are bytes to count, else by files.
  std::optional<long double> share;
  if (counts.bytes_total && *counts.bytes_total > 0) {
    share = static_cast<long double>(counts.bytes_done) / static_cast<long double>(*counts.bytes_total);
  } else if (counts.files_total && *counts.files_total > 0) {
    share = static_cast<long double>(counts.files_done) / static_cast<long double>(*counts.files_total);
  } else if (counts.bytes_total || counts.files_total) {
    share = 1;  // nothing to do
  }
  if (share) {
    *share = std::min(*share, 1.0L);
    const auto percent = static_cast<unsigned>(std::floor(*share * 100));
    append(text, {" (", std::to_string(percent), "%)"});
  }

  const long double seconds = std::chrono::duration<long double>(elapsed).count();
  if (seconds <= 0) return text;
  const long double rate = std::min(static_cast<long double>(counts.bytes_done) / seconds, 1e19L);
  append(text, {", ", format_size(static_cast<std::uint64_t>(rate)), "/s"});
  if (share && *share > 0) append(text, {", ", time_left(seconds * (1 - *share) / *share)});
  return text;
}

std::string closing_line(const RunTally& tally, std::chrono::nanoseconds elapsed) {
  return counted(tally.files_done, "file", "files") + " done, " + std::to_string(tally.left_out) + " left out, " +
         std::to_string(tally.failed) + " failed; " + format_size(tally.bytes_read) + " read, " +
         format_size(tally.bytes_written) + " written in " + format_elapsed(elapsed) + "\n";
}

LiveLine::LiveLine(ProgressClock::time_point start, std::chrono::milliseconds interval, std::size_t columns)
    : start_(start), last_draw_(start), interval_(interval), columns_(columns == 0 ? 80 : columns) {}

void LiveLine::set_columns(std::size_t columns) { columns_ = columns == 0 ? 80 : columns; }

std::string LiveLine::erased() {
  if (!shown_) return {};
  shown_ = false;
  last_text_.clear();
  return std::string(kEraseLine);
}

std::string LiveLine::on_err(std::string_view text) {
  if (text.empty()) return {};
  const std::size_t last_newline = text.rfind('\n');
  if (last_newline == std::string_view::npos && at_line_start_) {
    // A line begun at the start of a row: kept back, so the progress line may stay.
    held_.append(text);
    if (held_.size() <= kMaxHeld) return {};
    std::string out = erased();
    out += std::exchange(held_, {});
    at_line_start_ = false;
    return out;
  }
  std::string out = erased();
  out += std::exchange(held_, {});
  if (last_newline == std::string_view::npos) {
    out.append(text);  // the cursor is in a line already: nothing can be drawn until it ends
    return out;
  }
  out.append(text.substr(0, last_newline + 1));
  held_.assign(text.substr(last_newline + 1));
  at_line_start_ = true;
  return out;
}

std::string LiveLine::on_out(std::string_view text) {
  std::string out = erased();
  if (!held_.empty()) {
    out += std::exchange(held_, {});
    at_line_start_ = false;
  }
  if (!text.empty()) at_line_start_ = text.back() == '\n';
  return out;
}

std::string LiveLine::before_input() {
  std::string out = erased();
  if (!held_.empty()) {
    out += std::exchange(held_, {});
    at_line_start_ = false;
  }
  return out;
}

std::string LiveLine::update(const ProgressCounts& counts, ProgressClock::time_point now) {
  if (!at_line_start_ || now - last_draw_ < interval_) return {};
  last_draw_ = now;
  std::string text = progress_text(counts, now - start_);
  if (text.size() >= columns_) {
    // Whole parts first: the time left, then the rate, go before a part is cut.
    const std::size_t part_end = text.rfind(", ", columns_ - 1);
    text.resize(part_end == std::string::npos || part_end == 0 ? columns_ - 1 : part_end);
  }
  if (shown_ && text == last_text_) return {};
  last_text_ = text;
  shown_ = true;
  return "\r" + text + "\x1b[K";
}

std::string LiveLine::finish() { return before_input(); }

}  // namespace vorc
