// The zstd codec over a tree, each file on its own as the packing walk codes it: the files are
// read into memory first, then coded on every thread (each with a codec of its own), then
// decoded and compared. Prints the coded size (files stored where coding would grow them, the
// dictionary counted once) and the coding and decoding times, without reading or writing
// files; and, with --classes, the sizes with and without the dictionary by file size.
//
//   zstd_corpus DIR [--level L] [--dict] [--threads N] [--classes]
//               [--dict-size KIB] [--sample KIB] [--up-to KIB]   (the training's limits)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "codecs/stored.h"
#include "codecs/zstd_codec.h"
#include "streams/stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The row is filled in by hand with the code none, so the zstd coder is made through the row
// itself. Its make_codec() hands back a plain vorc::Codec pointer; main casts that to ZstdCodec to
// reach the level and dictionary setters, so the factory named here must go on making that type.
const vorc::AlgorithmRow kEncode{"ENCODE_ZSTD", "zstd", vorc::AlgoCode::none, vorc::Direction::packing,
                                 vorc::make_encode_zstd};
const vorc::AlgorithmRow kDecode{"DECODE_ZSTD", "zstd", vorc::AlgoCode::none, vorc::Direction::unpacking,
                                 vorc::make_decode_zstd};

// The clock is steady, so a change of the system time during a run cannot bend a figure.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs job(i) for every i below n on threads threads.
template <class Job>
void on_threads(unsigned threads, std::size_t n, Job job) {
  // The shared counter hands out the indexes, so a thread that drew small files simply takes more
  // of them. The order in which jobs run is therefore not fixed, and a job may only write to what
  // belongs to its index i or its thread t.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // The post-increment is one atomic step, so no index is given out twice. A thread stops at
      // its first index past the end: with n = 3 and 2 threads the counter finishes at 5.
      for (std::size_t i = next++; i < n; i = next++) job(t, i);
    });
  }
  // The threads hold references to next, n and job in this frame, so they must be joined before it
  // returns. Joining also makes their results visible to the caller.
  for (auto& thread : pool) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zstd_corpus DIR [--level L] [--dict] [--threads N] [--classes]\n");
    return 2;
  }
  int level = vorc::kZstdDefaultLevel;
  bool dict = false, classes = false;
  vorc::ZstdTraining training;
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // An option that takes a value is recognised only when another argument follows; otherwise it
  // falls through the chain and is passed over like an unknown one. The training limits are given
  // in KiB and shifted to bytes: 64 becomes 65536.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--level" && i + 1 < argc)
      level = std::atoi(argv[++i]);
    else if (a == "--dict")
      dict = true;
    else if (a == "--classes")
      classes = true;
    else if (a == "--dict-size" && i + 1 < argc)
      training.dictionary_size = std::strtoull(argv[++i], nullptr, 10) << 10;
    else if (a == "--sample" && i + 1 < argc)
      training.sample_bytes = std::strtoull(argv[++i], nullptr, 10) << 10;
    else if (a == "--up-to" && i + 1 < argc)
      training.up_to = std::strtoull(argv[++i], nullptr, 10) << 10;
    else if (a == "--threads" && i + 1 < argc)
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
  }

  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1])) {
    // is_regular_file() follows links, so a link to a file would pass without the second test and
    // its target's bytes could be counted twice.
    if (e.is_regular_file() && !e.is_symlink()) paths.push_back(e.path());
  }
  // Directory iteration has no promised order. Sorting gives the same file indexes from run to
  // run, and so the same input to the choice of samples.
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> files(paths.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::ifstream f(paths[i], std::ios::binary);
    files[i].assign(std::istreambuf_iterator<char>(f), {});
    total += files[i].size();
  }

  // The packing clock starts once the files are in memory and before the training, so the packing
  // time includes the dictionary's cost but no disk reads.
  const Clock::time_point pack_begin = Clock::now();
  std::shared_ptr<const vorc::ZstdDictionary> cdict, ddict;
  Bytes dictionary;
  double train_seconds = 0;
  if (dict || classes) {
    std::vector<std::uint64_t> sizes;
    for (const auto& f : files) sizes.push_back(f.size());
    std::vector<std::span<const std::uint8_t>> samples;
    // The picked values are indexes into files, and the samples are views of those buffers, not
    // copies: files must not be changed before the training is done.
    for (const std::size_t i : vorc::pick_zstd_samples(sizes, training)) samples.emplace_back(files[i]);
    dictionary = vorc::train_zstd_dictionary(samples, training);
    train_seconds = seconds_since(pack_begin);
    // The same dictionary bytes are prepared twice, since the packing form depends on the level
    // and the unpacking form does not.
    cdict = vorc::ZstdDictionary::for_packing(dictionary, level);
    ddict = vorc::ZstdDictionary::for_unpacking(dictionary);
    std::fprintf(stderr, "dictionary: %zu bytes from %zu samples in %.3f s\n", dictionary.size(), samples.size(),
                 train_seconds);
  }
  // With --classes alone the dictionary is trained, but the main pass codes without it; its sizes
  // then serve as the plain column of the class table. A null packing dictionary also turns it
  // off.
  const bool with_dict = dict && cdict != nullptr;

  // Coding: one codec per thread, the dictionary shared.
  std::vector<std::unique_ptr<vorc::Codec>> encoders(threads), decoders(threads);
  for (unsigned t = 0; t < threads; ++t) {
    encoders[t] = kEncode.make_codec();
    decoders[t] = kDecode.make_codec();
    // Both codecs of a thread get the same calls, and the pointer comparison picks the matching
    // dictionary form. Without --dict or --classes both pointers are null.
    for (auto* c : {encoders[t].get(), decoders[t].get()}) {
      auto& z = static_cast<vorc::ZstdCodec&>(*c);
      z.set_level(level);
      z.set_dictionary(c == encoders[t].get() ? cdict : ddict);
    }
  }
  // Sized before the threads start, so that a job touches only its own element and needs no lock.
  std::vector<Bytes> coded(files.size());
  // Plain char and not bool: vector<bool> packs its flags into shared words, and threads setting
  // neighbouring flags would race.
  std::vector<char> used_dict(files.size(), 0);
  on_threads(threads, files.size(), [&](unsigned t, std::size_t i) {
    auto& z = static_cast<vorc::ZstdCodec&>(*encoders[t]);
    // The choice is kept for the decoding pass, which must set its decoder the same way. Files
    // above the size limit are coded without the dictionary even under --dict.
    used_dict[i] = with_dict && files[i].size() <= vorc::kZstdDictionaryUpTo;
    // Set before each run, in both directions, because the codec is reused and would otherwise
    // keep the choice of the thread's previous file.
    z.use_dictionary(used_dict[i] != 0);
    vorc::STREAM_READ in(files[i]);
    vorc::STREAM_WRITE out(coded[i]);
    z.run_on(in, out, static_cast<std::uint32_t>(files[i].size()));
  });
  const double pack_seconds = seconds_since(pack_begin);
  // The dictionary is charged once to the total, and only if the main pass could use it.
  std::uint64_t packed = with_dict ? dictionary.size() : 0;
  std::size_t stored = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Gives back the spare capacity of the output buffers after the packing time has been taken,
    // so the cost stays out of the figure.
    coded[i].shrink_to_fit();
    if (vorc::store_instead(files[i].size(), coded[i].size())) {
      ++stored;
      packed += files[i].size();
    } else {
      packed += coded[i].size();
    }
  }

  std::atomic<std::size_t> wrong{0};
  const Clock::time_point unpack_begin = Clock::now();
  on_threads(threads, files.size(), [&](unsigned t, std::size_t i) {
    // The same test as in the count above, so the files skipped here are those counted as stored.
    if (vorc::store_instead(files[i].size(), coded[i].size())) return;  // a copy
    auto& z = static_cast<vorc::ZstdCodec&>(*decoders[t]);
    z.use_dictionary(used_dict[i] != 0);
    Bytes back;
    back.reserve(files[i].size());
    vorc::STREAM_READ in(coded[i]);
    vorc::STREAM_WRITE out(back);
    const vorc::CodecResult r = z.run_on(in, out, static_cast<std::uint32_t>(files[i].size()));
    // Flushed before the comparison, so that bytes still held by the writer are not missed in
    // back.
    out.flush();
    // A file counts as wrong once, whether the decoder reports a fault or gives back other bytes.
    if (!r.ok() || back != files[i]) ++wrong;
  });
  const double unpack_seconds = seconds_since(unpack_begin);

  std::printf(
      "files %zu, %llu bytes; level %d%s, %u threads: %llu bytes (%.2f %%), %zu stored; pack %.3f s "
      "(training %.3f s), unpack %.3f s; %zu wrong\n",
      files.size(), static_cast<unsigned long long>(total), level, with_dict ? " with dictionary" : "", threads,
      static_cast<unsigned long long>(packed), 100.0 * static_cast<double>(packed) / total, stored, pack_seconds,
      train_seconds, unpack_seconds, wrong.load());

  // Runs after both times were taken, so this extra coding does not show in them.
  if (classes && cdict) {
    // Each file again with and without the dictionary, by size class.
    const std::uint64_t bounds[] = {1 << 10, 4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20, ~0ull};
    std::uint64_t raw[7] = {}, plain[7] = {}, with[7] = {};
    std::size_t count[7] = {};
    std::vector<std::uint64_t> sizes_with(files.size());
    on_threads(threads, files.size(), [&](unsigned t, std::size_t i) {
      auto& z = static_cast<vorc::ZstdCodec&>(*encoders[t]);
      // Here the dictionary is used at any size, also above the limit that the main pass keeps to,
      // so that the table can show where it stops paying off.
      z.use_dictionary(true);
      Bytes out_bytes;
      vorc::STREAM_READ in(files[i]);
      {
        // The writer lives in a scope of its own, so it is finished before the size of its output
        // is read.
        vorc::STREAM_WRITE out(out_bytes);
        z.run_on(in, out, static_cast<std::uint32_t>(files[i].size()));
      }
      sizes_with[i] = out_bytes.size();
    });
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Finds the first bound that the size does not exceed; the last bound is the largest 64-bit
      // value, so the search always ends. A file of 5000 bytes passes 1024 and 4096, stops at
      // 16384 and lands in class 2, "<=16K".
      std::size_t c = 0;
      while (files[i].size() > bounds[c]) ++c;
      ++count[c];
      raw[c] += files[i].size();
      // Plain: as coded above when no file used the dictionary.
      plain[c] += used_dict[i] ? 0 : std::min<std::uint64_t>(coded[i].size(), files[i].size());
      // A file that coding would grow counts with its raw size, as if stored.
      with[c] += std::min<std::uint64_t>(sizes_with[i], files[i].size());
    }
    const char* names[] = {"<=1K", "<=4K", "<=16K", "<=64K", "<=256K", "<=1M", ">1M"};
    std::printf("class   files   bytes   plain %%   with dictionary %%\n");
    for (int c = 0; c < 7; ++c) {
      if (count[c] == 0) continue;
      std::printf("%-7s %6zu %10llu %6.2f %6.2f\n", names[c], count[c], static_cast<unsigned long long>(raw[c]),
                  100.0 * plain[c] / raw[c], 100.0 * with[c] / raw[c]);
    }
  }
  // The exit status reports the round trip only: 1 when some file did not come back as it was.
  return wrong.load() == 0 ? 0 : 1;
}
