// Micro benchmarks of each codec's encoder and decoder over the shared test data: text-like,
// skewed, constant and random bytes at the large sizes of test_data.h. The bytes processed
// are the unpacked ones both ways, so that encoder and decoder figures compare in MB/s. Each
// benchmark runs on one thread and is timed by the wall clock; a codec codes one stream on one
// thread, as in the program.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/algo.h"
#include "codecs/algorithms.h"
#include "streams/stream.h"
#include "test_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// A pair of the algorithm table, by its code.
struct Codec {
  const char* name;
  vorc::AlgoCode code;
  std::unique_ptr<vorc::Codec> encoder() const { return vorc::make_codec(code, vorc::Direction::packing); }
  std::unique_ptr<vorc::Codec> decoder() const { return vorc::make_codec(code, vorc::Direction::unpacking); }
};

const Codec kCodecs[] = {
    {"lzss", vorc::AlgoCode::lzss},
    {"huffman", vorc::AlgoCode::huffman},
    {"lzw", vorc::AlgoCode::lzw},
    {"cipher", vorc::AlgoCode::cipher},
};

constexpr vorc::testdata::Kind kKinds[] = {vorc::testdata::Kind::kText, vorc::testdata::Kind::kSkewed,
                                           vorc::testdata::Kind::kConstant, vorc::testdata::Kind::kRandom};

// One codec run from memory to memory; the output keeps its capacity from run to run.
bool run(vorc::Codec& codec, const Bytes& in, std::uint32_t size, Bytes& out) {
  out.clear();
  vorc::STREAM_READ reader(in);
  vorc::STREAM_WRITE writer(out);
  const bool ok = codec.run_on(reader, writer, size).ok();
  return writer.flush() && ok;
}

void encode(benchmark::State& state, const Codec* codec, const Bytes* input) {
  const Bytes& data = *input;
  const std::unique_ptr<vorc::Codec> encoder = codec->encoder();
  Bytes out;
  for (auto _ : state) {
    if (!run(*encoder, data, static_cast<std::uint32_t>(data.size()), out)) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
  state.counters["ratio"] = data.empty() ? 0.0 : static_cast<double>(out.size()) / static_cast<double>(data.size());
}

void decode(benchmark::State& state, const Codec* codec, const Bytes* input) {
  const Bytes& data = *input;
  Bytes packed;
  if (!run(*codec->encoder(), data, static_cast<std::uint32_t>(data.size()), packed)) {
    state.SkipWithError("encoding failed");
    return;
  }
  const std::unique_ptr<vorc::Codec> decoder = codec->decoder();
  Bytes out;
  for (auto _ : state) {
    if (!run(*decoder, packed, static_cast<std::uint32_t>(data.size()), out)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != data) state.SkipWithError("decoding did not give the data back");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Named codec/direction/kind/size, e.g. "lzss/encode/text/1048576": --benchmark_filter
  // picks by any part.
  std::vector<std::unique_ptr<Bytes>> inputs;
  for (const vorc::testdata::Kind kind : kKinds) {
    for (const std::size_t size : vorc::testdata::kBenchSizes) {
      inputs.push_back(std::make_unique<Bytes>(vorc::testdata::make_data(kind, size)));
      const Bytes& data = *inputs.back();
      const std::string tail = std::string(vorc::testdata::kind_name(kind)) + "/" + std::to_string(size);
      for (const Codec& codec : kCodecs) {
        benchmark::RegisterBenchmark((std::string(codec.name) + "/encode/" + tail).c_str(), encode, &codec, &data)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string(codec.name) + "/decode/" + tail).c_str(), decode, &codec, &data)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
