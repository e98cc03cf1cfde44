// Lines per second through a FileSinker, and the cost against plain fprintf
// of a line of the same length to a FILE* in the same directory and run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "quendix/netlib/log/logger.h"

namespace {

constexpr uint64_t kMaxFileBytes = 64ull << 20;  // bounds disk use; rotation is part of the cost
constexpr int kLinesPerRound = 1000;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/logger_bench_XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

struct Setup {
  TempDir dir;
  std::shared_ptr<lm::FileSinker> sink = std::make_shared<lm::FileSinker>();
  std::unique_ptr<lm::Logger> logger;
  bool ok = false;
  Setup() {
    ok = !dir.path.empty() && sink->Open(dir.path, "bench.log", kMaxFileBytes, 1);
    logger = std::make_unique<lm::Logger>(lm::SinkerList{sink});
  }
};

void LogOne(lm::Logger* logger, int i) {
  lm::Logger::Log(logger, lm::kInfo, "", "logger_bench.cpp", 42, "[Bench] request %d done in %d ms",
                  i, i % 977);
}

void BM_FileSinkerLines(benchmark::State& state) {
  Setup s;
  if (!s.ok) {
    state.SkipWithError("cannot open log file");
    return;
  }
  int i = 0;
  for (auto _ : state) LogOne(s.logger.get(), i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileSinkerLines);

void BM_FileSinkerLinesThreads(benchmark::State& state) {
  static Setup* shared = nullptr;
  if (state.thread_index() == 0) shared = new Setup();
  // Google Benchmark starts all threads' loops together.
  int i = 0;
  for (auto _ : state) LogOne(shared->logger.get(), i++);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_FileSinkerLinesThreads)->Threads(4)->UseRealTime();

// Both writers run in the same iteration, so the ratio does not depend on
// the machine's speed at another moment.
void BM_LoggerOverFprintf(benchmark::State& state) {
  Setup s;
  std::string plain_path = s.dir.path + "/plain.log";
  FILE* plain = fopen(plain_path.c_str(), "ab");
  if (!s.ok || !plain) {
    state.SkipWithError("cannot open files");
    return;
  }
  // A line of the logger's length: format one and measure it.
  auto probe = std::make_shared<lm::HistorySinker>(1);
  probe->enabled_ = true;
  lm::Logger probe_logger({probe});
  LogOne(&probe_logger, 123456);
  size_t line_len = 0;
  probe->Dump([&](const lm::HistorySinker::Lines& lines) { line_len = lines.begin()->second.size(); });
  const std::string filler(line_len > 25 ? line_len - 25 : 0, 'x');  // + 26 characters + line end

  using Clock = std::chrono::steady_clock;
  Clock::duration logger_time{}, fprintf_time{};
  int64_t lines = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kLinesPerRound; ++i) LogOne(s.logger.get(), 123456 + i);
    auto t1 = Clock::now();
    for (int i = 0; i < kLinesPerRound; ++i) {
      fprintf(plain, "%s request %6d done %5d\n", filler.c_str(), 123456 + i, i % 977);
    }
    auto t2 = Clock::now();
    logger_time += t1 - t0;
    fprintf_time += t2 - t1;
    lines += kLinesPerRound;
    if (ftell(plain) > static_cast<long>(kMaxFileBytes)) {
      fclose(plain);
      plain = fopen(plain_path.c_str(), "wb");
    }
  }
  fclose(plain);
  double logger_s = std::chrono::duration<double>(logger_time).count();
  double fprintf_s = std::chrono::duration<double>(fprintf_time).count();
  state.counters["logger_lines_per_s"] = logger_s > 0 ? lines / logger_s : 0;
  state.counters["fprintf_lines_per_s"] = fprintf_s > 0 ? lines / fprintf_s : 0;
  state.counters["logger_time_over_fprintf"] = fprintf_s > 0 ? logger_s / fprintf_s : 0;
  state.counters["line_bytes"] = static_cast<double>(line_len + 1);
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_LoggerOverFprintf);

}  // namespace

BENCHMARK_MAIN();
