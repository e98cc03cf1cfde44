// Opening the library and crossing from a host thread to the network thread,
// through libquendix.so loaded the way a host loads it. Prints medians, and
// the cross-thread path over a bare EventAsync round trip as a ratio.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "quendix/netlib/event/event_async.h"
#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Library {
  int (*open_sdk)(const char*) = nullptr;
  int (*close_sdk)() = nullptr;
  int (*set_log_level)(int) = nullptr;
  int (*set_ip_source)(const char*) = nullptr;
  const char* (*get_version)() = nullptr;
  bool ok = false;
};

// libquendix.so sits beside this program in build/bin; loaded once, never unloaded.
const Library& Lib() {
  static Library lib = [] {
    Library l;
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return l;
    std::string path(self, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/')) + "/libquendix.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return l;
    l.open_sdk = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "zq_open_sdk"));
    l.close_sdk = reinterpret_cast<int (*)()>(dlsym(handle, "zq_close_sdk"));
    l.set_log_level = reinterpret_cast<int (*)(int)>(dlsym(handle, "zq_set_log_level"));
    l.set_ip_source = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "zq_set_ip_source"));
    l.get_version = reinterpret_cast<const char* (*)()>(dlsym(handle, "zq_get_version"));
    l.ok = l.open_sdk && l.close_sdk && l.set_log_level && l.set_ip_source && l.get_version;
    if (l.ok) l.set_log_level(0);
    return l;
  }();
  return lib;
}

double MedianUs(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::atomic<double> g_bare_median_us{0};

// zq_open_sdk until the start result is published, then close (not timed).
void BM_OpenToStartResult(benchmark::State& state) {
  const Library& lib = Lib();
  if (!lib.ok) return state.SkipWithError("libquendix.so not found beside the benchmark");
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    int r = lib.open_sdk(nullptr);
    auto elapsed = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (r != 0) return state.SkipWithError("zq_open_sdk failed");
    samples.push_back(Us(elapsed));
    lib.close_sdk();
  }
  state.counters["median_us"] = MedianUs(samples);
}
BENCHMARK(BM_OpenToStartResult)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// A bare EventAsync: activate on this thread, callback on the loop thread.
void BM_BareAsyncRoundTrip(benchmark::State& state) {
  zq::EventBase base;
  zq::EventAsync async;
  std::atomic<uint64_t> fired{0};
  async.Init(base.base(), [&] { fired.fetch_add(1, std::memory_order_release); });
  async.Start();
  zq::EventTimer keepalive;  // a loop with no pending event ends at once
  keepalive.Init(base.base(), [] {});
  keepalive.Start(3600000, 3600000);
  std::thread loop([&] { base.Run(0); });
  std::vector<double> samples;
  for (auto _ : state) {
    uint64_t want = fired.load() + 1;
    auto start = Clock::now();
    async.Activate();
    while (fired.load(std::memory_order_acquire) < want) {
    }
    samples.push_back(Us(Clock::now() - start));
  }
  base.Break();
  loop.join();
  double median = MedianUs(samples);
  g_bare_median_us.store(median);
  state.counters["median_us"] = median;
}
BENCHMARK(BM_BareAsyncRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Through the library: zq_set_ip_source posts an event bit; the network
// thread's handler changes the version text that zq_get_version reads.
void BM_ActivateToCallback(benchmark::State& state) {
  const Library& lib = Lib();
  if (!lib.ok) return state.SkipWithError("libquendix.so not found beside the benchmark");
  if (lib.open_sdk(nullptr) != 0) return state.SkipWithError("zq_open_sdk failed");
  const char* sources[2] = {"bench_a", "bench_b"};
  const std::string want[2] = {"rv_3.0.36.7.bench_a", "rv_3.0.36.7.bench_b"};
  std::vector<double> samples;
  int i = 0;
  for (auto _ : state) {
    int k = i++ & 1;
    auto start = Clock::now();
    lib.set_ip_source(sources[k]);
    while (strcmp(lib.get_version(), want[k].c_str()) != 0) {
    }
    samples.push_back(Us(Clock::now() - start));
  }
  lib.close_sdk();
  double median = MedianUs(samples);
  state.counters["median_us"] = median;
  double bare = g_bare_median_us.load();
  if (bare > 0) state.counters["ratio_vs_bare_async"] = median / bare;
}
BENCHMARK(BM_ActivateToCallback)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
