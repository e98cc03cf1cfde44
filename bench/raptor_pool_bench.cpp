// Decode thread pool: chunks per second with 1, 2 and 4 workers (ratio to one
// worker), and the network thread's CPU time per delivered chunk with the
// chunk layout and XXH32 done on the workers (detached) or by the task on the
// network thread, as a task does when detaching is off.
//
// Chunks are K = 160 pieces of 1280 bytes, each decoded from its 160 source
// symbols, which runs the whole solver (results are not checked here; the
// decoder tests check them against an independent encoder).
#include <event2/event.h>
#include <time.h>
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/raptor_decoder.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"

namespace {

constexpr int kK = 160;
constexpr int kT = 1280;

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class BenchTask : public zq::ChunkTask {
 public:
  explicit BenchTask(bool layout_here) : layout_here_(layout_here) { status_ = Status::Request; }
  int32_t Open(std::string, uint32_t, uint64_t) override { return 0; }
  void Close() override {}
  int32_t Request(uint32_t, uint32_t) override { return 0; }
  int32_t OnDecodeSuccess(zq::ChunkRequest& r) override {
    if (layout_here_) {  // what a task does itself when workers do not lay out
      r.chunk_data.assign(static_cast<size_t>(kK) * kT, '\0');
      for (int i = 0; i < kK; ++i) {
        r.decoder->GetSymbol(i, reinterpret_cast<uint8_t*>(&r.chunk_data[i * kT]), kT);
      }
      r.data_hash = XXH32(r.chunk_data.data(), r.chunk_data.size(), 0);
    }
    checksum_ ^= r.data_hash;
    ++delivered;
    return 0;
  }
  int32_t OnDecodeFailure(zq::ChunkRequest&) override {
    ++delivered;
    return 0;
  }
  uint64_t GetRecvSpeed() override { return 0; }
  uint64_t GetSendSpeed() override { return 0; }
  int32_t GetKind() override { return 0; }
  int delivered = 0;

 private:
  bool layout_here_;
  uint32_t checksum_ = 0;
};

struct Result {
  double chunks_per_s;
  double net_cpu_us_per_chunk;
};

Result Run(zq::EventBase& loop, zq::Context& context, int workers, bool detach, int chunks,
           const std::vector<std::vector<uint8_t>>& pieces) {
  zq::RaptorDecoder pool(&context);
  bool ready = false;
  pool.Initialize([&] { ready = true; }, 0, workers, 2, 100, 3);
  zq::EventTimer tick;
  tick.Init(loop.base(), [&] {
    if (ready) loop.Break();
  });
  tick.Start(1, 1);
  loop.Run(0);
  pool.set_detach_get_symbol(detach);
  pool.set_detach_xxh32(detach);
  BenchTask task(!detach);
  pool.SetTask(1, &task);
  zq::FileInfo info;
  info.PieceSize = kT;
  info.PPC = kK;
  pool.SetFileInfo(1, info);
  // Jobs are built (pieces collected) before timing: only decoding and
  // delivery are measured.
  std::vector<zq::RaptorDecoder::ChunkMap> batches;
  for (int c = 0; c < chunks; c += 8) {
    zq::RaptorDecoder::ChunkMap jobs;
    for (int j = c; j < c + 8 && j < chunks; ++j) {
      zq::ChunkRequest r;
      r.chunk_index = j;
      r.decoder = std::make_shared<zq::raptorq::Decoder>(kK, static_cast<size_t>(kK) * kT);
      for (int i = 0; i < kK; ++i) r.decoder->AddSymbol(i, pieces[(i + j) % pieces.size()].data(), kT);
      jobs.emplace(j, std::move(r));
    }
    batches.push_back(std::move(jobs));
  }
  auto start = std::chrono::steady_clock::now();
  double cpu0 = ThreadCpuMs();
  // The pool keeps its own copies; like a task, drop ours so each chunk's
  // decoder goes once its result is delivered.
  for (auto& jobs : batches) {
    pool.PostDecodeTask(1, jobs);
    jobs.clear();
  }
  tick.Stop();
  zq::EventTimer done;
  done.Init(loop.base(), [&] {
    if (task.delivered >= chunks) loop.Break();
  });
  done.Start(1, 1);
  loop.Run(0);
  double cpu = ThreadCpuMs() - cpu0;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pool.CleanUp();
  return {chunks / s, cpu * 1e3 / chunks};
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? atoi(argv[1]) : 400;
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> pieces(kK + 7, std::vector<uint8_t>(kT));
  for (auto& p : pieces) {
    for (auto& b : p) b = static_cast<uint8_t>(rng());
  }
  zq::EventBase loop;
  zq::Context context(loop.base());
  printf("decode pool, %d chunks of %d x %d bytes\n", chunks, kK, kT);
  Result one = Run(loop, context, 1, true, chunks, pieces);
  printf("%-10s %12s %10s\n", "workers", "chunks/s", "x 1 worker");
  printf("%-10d %12.0f %10.2f\n", 1, one.chunks_per_s, 1.0);
  for (int w : {2, 4}) {
    Result r = Run(loop, context, w, true, chunks, pieces);
    printf("%-10d %12.0f %10.2f\n", w, r.chunks_per_s, r.chunks_per_s / one.chunks_per_s);
  }
  Result on = Run(loop, context, 4, true, chunks, pieces);
  Result off = Run(loop, context, 4, false, chunks, pieces);
  printf("network-thread CPU per delivered chunk: detached %.1f us, on the network thread %.1f us "
         "(ratio %.2f)\n",
         on.net_cpu_us_per_chunk, off.net_cpu_us_per_chunk,
         on.net_cpu_us_per_chunk / off.net_cpu_us_per_chunk);
  return 0;
}
