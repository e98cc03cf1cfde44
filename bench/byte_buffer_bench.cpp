// ByteBuffer append + consume throughput against plain memcpy into a
// preallocated block, measured in the same run; prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quendix/netlib/base/byte_buffer.h"

namespace {

// Times a queue that already holds eight chunks while one chunk goes in and one comes out per
// iteration. The memcpy loop imitates this with a ring of nine slots. Both loops report their
// bytes to the library, RatioReporter picks the resulting rates out of the runs by benchmark name,
// and main divides them once all runs are over.
constexpr size_t kChunkBytes = 16 << 10;
constexpr size_t kHeldChunks = 8;  // a send queue a few chunks deep

void BM_ByteBufferAppendConsume(benchmark::State& state) {
  std::vector<char> chunk(kChunkBytes, 'q');
  zq::ByteBuffer buffer;
  for (size_t i = 0; i < kHeldChunks; ++i) buffer.Append(chunk.data(), chunk.size());
  std::vector<char> out(kChunkBytes);
  for (auto _ : state) {
    buffer.Append(chunk.data(), chunk.size());
    buffer.Read(out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkBytes);
}
BENCHMARK(BM_ByteBufferAppendConsume);

void BM_MemcpyPreallocated(benchmark::State& state) {
  std::vector<char> chunk(kChunkBytes, 'q');
  std::vector<char> block(kChunkBytes * (kHeldChunks + 1));
  std::vector<char> out(kChunkBytes);
  size_t slot = 0;
  for (auto _ : state) {
    // The same two copies as append + read, into memory that never moves.
    std::memcpy(block.data() + slot * kChunkBytes, chunk.data(), kChunkBytes);
    // Advancing before the read yields the slot filled eight iterations earlier: after writing
    // slot 0 it reads slot 1, so the distance equals kHeldChunks.
    slot = (slot + 1) % (kHeldChunks + 1);
    std::memcpy(out.data(), block.data() + slot * kChunkBytes, kChunkBytes);
    benchmark::DoNotOptimize(out.data());
  }
  // Each chunk counts once although it is copied twice, as in the other benchmark, so the ratio is
  // unaffected.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkBytes);
}
BENCHMARK(BM_MemcpyPreallocated);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double buffer = reporter.rates_["BM_ByteBufferAppendConsume"];
  double plain = reporter.rates_["BM_MemcpyPreallocated"];
  // A benchmark left out by a filter has no entry, operator[] yields 0, and no ratio is printed.
  if (buffer > 0 && plain > 0) {
    std::printf("ByteBuffer append+consume: %.0f MB/s, memcpy: %.0f MB/s, ratio %.2f\n",
                buffer / 1e6, plain / 1e6, buffer / plain);
  }
  return 0;
}
