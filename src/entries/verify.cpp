// -t decodes exactly as an extraction does, through the same codecs and the same stream of
// the entry's data, into a sink that only feeds the checksum.
#include "entries/verify.h"

#include "support/channels.h"
#include "support/report.h"

namespace vorc {

// Decodes the entry into a sink that feeds sum, then fills the verdict. A codec fault is reported
// ahead of a read error, and the checksum is compared only when neither occurred. Without a stored
// checksum, checked is not set and the content counts as decoded only.
Verdict check_entry(const HUFF_FILE& source, Codec* codec, const FileSettings& settings, const STREAM_RW& packfile) {
  Verdict verdict;
  if (codec == nullptr) {
    verdict.problem = "Unknown algorithm (code " + std::to_string(flag_bits(source.algo_code())) + ")";
    return verdict;
  }
  STREAM_READ in = packfile.reader(data_offset(source), data_length(source));
  Checksum sum;
  STREAM_WRITE out = STREAM_WRITE::sink();
  out.add_to(sum);
  const CodecResult result = codec->code(in, out, source.size, settings);
  out.flush();
  // Taken before the result is examined, so a damaged entry also tells how far its data were read.
  verdict.taken = in.current_offset();
  if (!result.ok()) {
    verdict.problem = result.fault;
  } else if (in.failed()) {
    verdict.problem = "Read error" + reason(in.errno_value());
  } else {
    // Set only after a complete decode, even if the comparison below fails; verdict_of_copy relies
    // on it to tell whether there is content to compare.
    verdict.content = sum.value();
    if (source.checksum) {
      verdict.checked = true;
      if (sum.value() != *source.checksum) verdict.problem = "Checksum mismatch";
    }
  }
  return verdict;
}

// Judges a copy from the first entry's decode, without decoding again. If that decode failed, its
// problem is passed on. Otherwise the content is compared with the copy's own checksum, so a
// mismatch on the first entry does not by itself condemn the copy.
Verdict verdict_of_copy(const Verdict& first, const HUFF_FILE& copy) {
  Verdict verdict;
  if (!first.content) {
    verdict.problem = first.problem;
    return verdict;
  }
  if (copy.checksum) {
    verdict.checked = true;
    if (*first.content != *copy.checksum) verdict.problem = "Checksum mismatch";
  }
  return verdict;
}

void report_entry(const HUFF_FILE& source, const Verdict& verdict, const std::string& path, RunState& run) {
  // Moves only when packed bytes were read; a verdict with none leaves the last read position
  // where it was.
  if (verdict.taken > 0) run.reading.last_read_end = data_offset(source) + verdict.taken;
  std::string line(1, '\n');
  line.append(listed_on_out(path)).append(": ");
  // Tested before checked, because a checksum mismatch sets both and must count as damaged. Each
  // entry raises exactly one of the three counters that verify_summary prints.
  if (!verdict.problem.empty()) {
    line.append(verdict.problem);
    ++run.reading.tested.damaged;
    mark_run_failed();
  } else if (verdict.checked) {
    // The content matches its own checksum, but only the header gives the name it has here.
    line.append(run.reading.integrity == Integrity::header_damaged ? "content OK, the header is damaged"
                : verdict.sealed                                   ? "OK (sealed, not decrypted)"
                                                                   : "OK");
    ++run.reading.tested.verified;
  } else {
    line.append("decoded, no checksum");
    ++run.reading.tested.unchecked;
  }
  write_out(line);
}

// Prints the counters report_entry has gathered, so it belongs after the last entry. With 3
// verified, 1 damaged and 0 unchecked under a damaged header, the line reads "3 files verified by
// content, 1 damaged, 0 without checksum; the header is damaged".
void verify_summary(const RunState& run) {
  std::string line(1, '\n');
  const bool header_damaged = run.reading.integrity == Integrity::header_damaged;
  line.append(std::to_string(run.reading.tested.verified))
      .append(header_damaged ? " files verified by content, " : " files verified, ");
  line.append(std::to_string(run.reading.tested.damaged)).append(" damaged, ");
  line.append(std::to_string(run.reading.tested.unchecked)).append(" without checksum");
  if (header_damaged) {
    line.append("; the header is damaged");
  } else if (run.reading.integrity == Integrity::unverified || run.reading.integrity == Integrity::tail_damaged) {
    line.append("; the header is not verified");
  }
  write_out(line);
}

}  // namespace vorc
