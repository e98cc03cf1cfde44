// fcp piece intake and chunk naming against their references, in one run.
// Counters: ours_MBps / ref_MBps and ratio = ref time / our time (>= 1.0
// means at least as fast as the reference).
//   FcpPieceIntake: DecodeFrame + Decode of version-2 PieceResponse frames
//     (1280-byte pieces) over 64 MiB, against XXH32 of the same bytes.
//   ChunkName: TrackerManager::GetChunkName per call against std::regex_replace
//     with a precompiled pattern (ratio = time ratio; goal >= 1/1.2).
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "quendix/src/core/swarm/fcp_message.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kStreamBytes = 64u << 20;
constexpr uint16_t kPiece = 1280;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The stream is built once, on the first call, and later calls return the same vector. The fixed
// generator seed gives the same bytes in every run, and callers must copy them before decoding.
const std::vector<uint8_t>& Stream() {
  static const std::vector<uint8_t> stream = [] {
    std::mt19937 rng(7);
    std::vector<uint8_t> piece(kPiece);
    std::vector<uint8_t> out;
    // The loop stops only once the size has reached kStreamBytes, so the last frame may run past
    // it. The spare 2048 bytes leave room for that frame without a reallocation.
    out.reserve(kStreamBytes + 2048);
    uint32_t esid = 0;
    while (out.size() < kStreamBytes) {
      for (auto& b : piece) b = static_cast<uint8_t>(rng());
      zq::fcp::MessagePieceResponse m;
      m.set_version(2);
      // This reads esid before the next line increments it, so ids 0 to 15 go to chunk 0 and id 16
      // starts chunk 1. The ids run on across chunks and do not restart.
      m.ChunkIndex = esid / 16;
      m.PieceEsid = esid++;
      m.PieceData = piece.data();
      m.PieceLength = kPiece;
      const size_t at = out.size();
      out.resize(at + m.GetFrameSize());
      m.Encode(out.data() + at, m.GetFrameSize());
    }
    return out;
  }();
  return stream;
}

void FcpPieceIntake(benchmark::State& state) {
  const std::vector<uint8_t>& src = Stream();
  std::vector<uint8_t> work(src.size());
  double ours = 0, ref = 0;
  uint64_t sink = 0;
  for (auto _ : state) {
    // The copy sits before t0, so it is not timed. Each iteration needs still-scrambled input, and
    // src must stay intact because XXH32 reads it below.
    std::memcpy(work.data(), src.data(), src.size());  // decoding unscrambles in place
    auto t0 = Clock::now();
    size_t off = 0;
    while (off < work.size()) {
      zq::fcp::Message plain(1, 0);
      const int64_t n = plain.DecodeFrame(work.data() + off, work.size() - off, nullptr);
      // A result of zero would leave off unchanged and repeat the same frame forever, so it ends
      // the pass just as an error does.
      if (n <= 0) break;
      zq::fcp::MessagePieceResponse pr;
      if (pr.Decode(plain.body(), plain.body_length())) sink += pr.PieceEsid + pr.PieceLength;
      off += static_cast<size_t>(n);
    }
    auto t1 = Clock::now();
    sink += XXH32(src.data(), src.size(), 0);
    auto t2 = Clock::now();
    ours += Seconds(t0, t1);
    ref += Seconds(t1, t2);
  }
  benchmark::DoNotOptimize(sink);
  const double mb = static_cast<double>(src.size()) * state.iterations() / 1e6;
  state.counters["ours_MBps"] = mb / ours;
  state.counters["ref_MBps"] = mb / ref;
  state.counters["ratio"] = ref / ours;
}
BENCHMARK(FcpPieceIntake)->Unit(benchmark::kMillisecond)->Iterations(5);

void ChunkName(benchmark::State& state) {
  const std::string pattern = R"(^.*/(seg_[0-9]+)\.ts.*$)";
  const std::string fmt = "$1";
  zq::TrackerManager manager(nullptr);
  manager.UpdateChunkRegex(pattern, fmt);
  const std::regex re(pattern, std::regex::ECMAScript);
  std::vector<std::string> urls;
  for (int i = 0; i < 64; ++i) {
    // For i = 3 this gives "/live/channel3/seg_111.ts?token=abcdef3", which the pattern reduces to
    // "seg_111".
    urls.push_back("/live/channel" + std::to_string(i) + "/seg_" + std::to_string(i * 37) +
                   ".ts?token=abcdef" + std::to_string(i));
  }
  double ours = 0, ref = 0;
  size_t sink = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const std::string& u : urls) sink += manager.GetChunkName(u).size();
    auto t1 = Clock::now();
    for (const std::string& u : urls) sink += std::regex_replace(u, re, fmt).size();
    auto t2 = Clock::now();
    ours += Seconds(t0, t1);
    ref += Seconds(t1, t2);
  }
  benchmark::DoNotOptimize(sink);
  // The 64.0 is the number of URLs built above and must change with that loop.
  state.counters["ours_us_per_call"] = ours * 1e6 / (64.0 * state.iterations());
  state.counters["ref_us_per_call"] = ref * 1e6 / (64.0 * state.iterations());
  // Our time is the numerator here, so a value below 1 means GetChunkName is faster, the opposite
  // sense to the ratio in FcpPieceIntake.
  state.counters["time_ratio"] = ours / ref;
}
BENCHMARK(ChunkName)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
