// Send rate achieved by a server stream over the configured limit, at
// 100 kB/s and 50 MB/s, over a socketpair drained by a reader thread. Each
// run lasts a fixed two seconds.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_stream.h"

namespace {

// Drives an http::Stream on one end of a socketpair from this thread's event loop, while a reader
// thread empties the other end and adds to an atomic byte count. The loop runs twice per
// iteration: 20 ms to let the stream establish, then the timed run under the send rate. The drain
// and sent handlers top up the queue, so the limit rather than the supply of data should set the
// pace.
constexpr int kRunMs = 2000;
constexpr uint64_t kIntervalMs = 100;
constexpr size_t kChunkBytes = 256 << 10;

void BM_StreamSendRate(benchmark::State& state) {
  const uint64_t rate = static_cast<uint64_t>(state.range(0));
  // Has to come before event_base_new: libevent gives locks only to bases created after this call.
  evthread_use_pthreads();
  for (auto _ : state) {
    struct event_base* base = event_base_new();
    auto context = std::make_unique<zq::HttpContext>(base, "", true, "");
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // The reader's end stays blocking, so its read waits for data instead of spinning.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buf[1 << 16];
      while (!stop) {
        ssize_t n = read(fds[1], buf, sizeof(buf));
        if (n <= 0) break;
        received += static_cast<uint64_t>(n);
      }
    });
    auto stream = std::make_unique<http::Stream>(context.get(), true);
    stream->SetDataHandler([](const char*, size_t) { return 0; });
    stream->Open(fds[0], "local", 0);
    write(fds[1], "G", 1);  // a plain first byte establishes the stream
    timeval settle{0, 20000};
    event_base_loopexit(base, &settle);
    event_base_loop(base, 0);

    const std::string chunk(kChunkBytes, 's');
    http::Stream* s = stream.get();
    // Tops the queue up to at least 4 x 256 KiB = 1,048,576 bytes. At 50 MB/s, 100 ms takes
    // 5,000,000 bytes, so one fill does not last that long.
    auto refill = [s, &chunk] {
      while (s->GetPendingBytes() < 4 * kChunkBytes) s->Write(chunk);
    };
    stream->SetDrainHandler(4 * kChunkBytes, refill);
    stream->SetSentHandler(refill);
    stream->SetSendRate(rate, kIntervalMs);
    refill();
    uint64_t start_bytes = received;
    auto start = std::chrono::steady_clock::now();
    timeval run{kRunMs / 1000, (kRunMs % 1000) * 1000};
    event_base_loopexit(base, &run);
    event_base_loop(base, 0);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double achieved = static_cast<double>(received - start_bytes) / seconds;
    state.counters["configured_Bps"] = static_cast<double>(rate);
    state.counters["achieved_Bps"] = achieved;
    state.counters["ratio"] = achieved / static_cast<double>(rate);

    // The handlers refer to chunk, so the stream goes while chunk is still alive. The reader tests
    // stop only between reads; the shutdown wakes a blocked read so that join can return.
    stream.reset();
    stop = true;
    shutdown(fds[1], SHUT_RDWR);
    reader.join();
    close(fds[1]);
    context.reset();
    event_base_free(base);
  }
}
BENCHMARK(BM_StreamSendRate)->Arg(100000)->Arg(50000000)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
