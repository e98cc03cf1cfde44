// The statistics path: AddRecord (sampling + render + queue) per record over
// rendering the same object with cJSON alone, and records per second uploaded
// (merged, gzipped, AES-encrypted, over TLS) to a loopback receiver in a
// bounded run. Prints the ratio measured in this run.
#include <cjson/cJSON.h>
#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/report/report_checker.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_first_time.h"

namespace {

using Clock = std::chrono::steady_clock;

// Cost per record in nanoseconds, written by BM_AddRecordRender and read by main after all runs.
// Zero means that benchmark did not run, for instance because a filter left it out, and main then
// prints no ratio.
double g_add_ns = 0;
double g_cjson_ns = 0;

// One settings object serves the whole process, so a value set by one benchmark is still in force
// in the next. Each benchmark therefore sets the fields it depends on before its records go in.
zq::ReportConfig& Settings() { return LocalStaticConfig<zq::ReportConfig>::Instance(); }

// Fixed values, so both render benchmarks print the same strings. The fields not set here, such as
// r, fb and rc, keep their defaults in both.
zq::StatsFirstTime SampleRecord() {
  zq::StatsFirstTime r;
  r.u = "http://media.example/vod/2024/episode-17/index.m3u8?token=abcdef0123456789";
  r.ft = 734;
  r.dt = 12;
  r.ct = 34;
  r.rt = 56;
  r.hc = 200;
  r.ci = "203.0.113.9";
  return r;
}

// A Context whose loop is driven by the benchmark itself.
struct Bed {
  Bed() {
    base = event_base_new();
    context = std::make_unique<zq::Context>(base);
  }
  // The context was built on the loop base, so it has to go first. The explicit reset is needed
  // because members are destroyed only after the destructor body, which would be after
  // event_base_free.
  ~Bed() {
    context.reset();
    event_base_free(base);
  }
  struct event_base* base;
  std::unique_ptr<zq::Context> context;
};

// The event loop is never turned here, so the time covers only what AddRecord does inside the
// call, and no upload work. The benchmark library may call this function several times with
// growing iteration counts; each call overwrites g_add_ns, and the last one stays.
void BM_AddRecordRender(benchmark::State& state) {
  lm::SetLevel(0);
  zq::Platform::Instance().device_id_ = "bench-device-0001";
  Settings().DisableSample = true;
  Bed bed;
  zq::ReportManager manager(bed.context.get());
  zq::StatsFirstTime record = SampleRecord();
  auto start = Clock::now();
  for (auto _ : state) {
    manager.AddRecord(&record, "[B]", false);
  }
  // Total time over iterations: 500000 records in 1 s give 2000 ns per record. Bed, manager and
  // record are made before the clock starts and so stay out of the figure.
  g_add_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
             static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  // Put back because the upload benchmarks use the same settings object.
  Settings().DisableSample = false;
}
BENCHMARK(BM_AddRecordRender);

// The same object built and printed with cJSON directly.
void BM_CjsonOnly(benchmark::State& state) {
  zq::StatsFirstTime r = SampleRecord();
  const zq::Platform& p = zq::Platform::Instance();
  auto start = Clock::now();
  for (auto _ : state) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "act", "fb");
    cJSON_AddStringToObject(o, "v", p.GetVersionCString());
    cJSON_AddStringToObject(o, "pi", p.device_id_.c_str());
    cJSON_AddNumberToObject(o, "nt", p.GetNetworkType());
    // A constant in place of a clock reading, so this side measures building and printing alone.
    cJSON_AddNumberToObject(o, "upts", 1765600000000.0);
    cJSON_AddStringToObject(o, "u", r.u.c_str());
    cJSON_AddNumberToObject(o, "ft", r.ft);
    cJSON_AddNumberToObject(o, "r", r.r);
    cJSON_AddNumberToObject(o, "fb", r.fb);
    cJSON_AddNumberToObject(o, "dt", static_cast<double>(r.dt));
    cJSON_AddNumberToObject(o, "ct", static_cast<double>(r.ct));
    cJSON_AddNumberToObject(o, "rt", static_cast<double>(r.rt));
    cJSON_AddNumberToObject(o, "rc", r.rc);
    cJSON_AddNumberToObject(o, "hc", r.hc);
    cJSON_AddStringToObject(o, "ci", r.ci.c_str());
    char* text = cJSON_PrintUnformatted(o);
    // The copy into a string is part of the measured cost. DoNotOptimize then keeps the compiler
    // from dropping a payload that nobody reads.
    std::string payload(text);
    benchmark::DoNotOptimize(payload);
    // The printed text is a separate allocation owned by the caller, while cJSON_Delete frees the
    // object with all its children. Both have to be released in each iteration, and both count in
    // the time.
    cJSON_free(text);
    cJSON_Delete(o);
  }
  g_cjson_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
               static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CjsonOnly);

// The python receiver of the tests.
struct Receiver {
  // Starts the script in a child whose stdout goes to a file, then polls that file for the line
  // with the port. It gives up after 500 tries of 10 ms, about 5 s; port is then still 0, which
  // callers must check before they build a URL from it.
  Receiver(const zq_test::TestCa& ca, const zq_test::ScratchDir& dir, const std::string& plan = "200") {
    std::string out = dir.File("receiver.out");
    std::string capture = dir.File("capture.jsonl");
    pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      std::string script = std::string(VELUNAI_SOURCE_DIR) +
                           "/quendix/src/core/report/tests/report_capture_server.py";
      execlp("python3", "python3", script.c_str(), ca.cert_file("report").c_str(),
             ca.key_file("report").c_str(), capture.c_str(), plan.c_str(), nullptr);
      // Reached only if execlp failed. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it inherited from the benchmark process.
      _exit(127);
    }
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream in(out);
      std::string word;
      if (in >> word >> port && word == "PORT") break;
      // A number that followed some other word must not count as the port, and a non-zero value
      // would end the loop, so it is cleared before the next try.
      port = 0;
      usleep(10000);
    }
  }
  ~Receiver() {
    // A failed fork leaves pid at -1, and kill(-1, ...) would signal every process this user may
    // signal, hence the test. The waitpid reaps the child so that no zombie is left between
    // benchmarks.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  int port = 0;
};

// Bounded: a fixed batch of records, the loop runs until every one is
// uploaded (or 30 s pass).
void BM_SustainedUpload(benchmark::State& state) {
  lm::SetLevel(0);
  zq_test::ScratchDir dir("zqreportbench");
  zq_test::TestCa ca(dir.path());
  if (!ca.ok() || !ca.IssueServerCert("report")) {
    state.SkipWithError("test CA");
    return;
  }
  // OpenSSL takes its default trusted roots from this variable, so the receiver's certificate
  // verifies against the test CA. It is set before the Context is made.
  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  Receiver receiver(ca, dir);
  if (receiver.port == 0) {
    state.SkipWithError("receiver did not start");
    return;
  }
  zq::ReportConfig& c = Settings();
  c.URL = "https://127.0.0.1:" + std::to_string(receiver.port) + "/o_live_p2p_mobilesdk";
  c.Interval = 20;
  c.MergeCount = static_cast<uint64_t>(state.range(0));
  c.MaxWorkers = 3;
  const int kRecords = 20000;
  double seconds = 0;
  for (auto _ : state) {
    Bed bed;
    // This is the context's own manager, not a separate one as in the render benchmark. The
    // pointer is valid only as long as bed lives.
    zq::ReportManager* manager = bed.context->report_manager_.get();
    zq::StatsFirstTime record = SampleRecord();
    auto start = Clock::now();
    for (int i = 0; i < kRecords; ++i) manager->AddRecord(&record, "[B]", false);
    auto deadline = start + std::chrono::seconds(30);
    // An empty queue alone is not the end: records already taken out may still be on their way in
    // a worker, so both conditions are needed.
    while ((!manager->records().empty() || manager->worker_count() > 0) && Clock::now() < deadline) {
      // EVLOOP_ONCE blocks until some event is ready, runs what is ready and returns, so the
      // deadline is looked at only between such rounds.
      event_base_loop(bed.base, EVLOOP_ONCE);
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!manager->records().empty()) state.SkipWithError("upload did not finish in 30 s");
  }
  // The time covers filling the queue as well as draining it: 20000 records in 0.5 s give 40000
  // records/s.
  state.counters["records_per_s"] = kRecords / seconds;
  unsetenv("SSL_CERT_FILE");
  std::printf("sustained upload, merge %lld: %.0f records/s (%d records in %.2f s)\n",
              static_cast<long long>(state.range(0)), kRecords / seconds, kRecords, seconds);
}
// One iteration per argument, since the body is a whole bounded run and `seconds` holds only the
// last iteration's time.
BENCHMARK(BM_SustainedUpload)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);


// 40000 records drained from the queue to a receiver that refuses one upload
// in ten, with the failed-report store on (refused bodies written every 50 ms,
// handed back after the drain and re-sent until none is left) and off; and
// the worst lateness of a 10 ms timer on the same loop while it drains and
// re-sends, where file work must not show. As with the default intervals
// (a hand-over every two minutes), the re-sends come after the drain: the
// ratio is the store's own cost, not the receiver's extra load.
double g_store_rate[2] = {0, 0};
// Indexed like the rates by the store flag: 0 is the run without the store, 1 the run with it.
int64_t g_store_late_ms[2] = {0, 0};

void BM_FailedStore(benchmark::State& state) {
  const bool store = state.range(0) != 0;
  lm::SetLevel(0);
  zq_test::ScratchDir dir("zqstorebench");
  zq_test::TestCa ca(dir.path());
  if (!ca.ok() || !ca.IssueServerCert("report")) {
    state.SkipWithError("test CA");
    return;
  }
  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  std::string plan;
  // Entries 9, 19, 29 and so on are refusals. At 100 records a body, 40000 records make 400
  // uploads, of which about 40 are refused, well under the MaxSaveCount of 100 set below.
  for (int i = 0; i < 1000; ++i) plan += i % 10 == 9 ? "500," : "200,";
  plan += "200";
  Receiver receiver(ca, dir, plan);
  if (receiver.port == 0) {
    state.SkipWithError("receiver did not start");
    return;
  }
  zq::ReportConfig& c = Settings();
  c.URL = "https://127.0.0.1:" + std::to_string(receiver.port) + "/o_live_p2p_mobilesdk";
  c.Interval = 20;
  c.MergeCount = 100;
  c.MaxWorkers = 3;
  c.LocalEnable = store;
  c.WriteInterval = 50;
  // Much longer than the write interval, which keeps the hand-over of stored bodies out of the
  // timed drain as long as the drain is shorter than this. The 60 s deadline below has to leave
  // room for it.
  c.CheckInterval = 20000;
  c.FailReportInterval = 50;  // 100 bodies per hand-over: all of them
  c.MaxSaveCount = 100;
  zq::LocalPaths::SetConfigPath(dir.path());
  zq::LocalPaths::SetReportPath();
  const int kRecords = 40000;
  double seconds = 0;
  int64_t worst_late_ms = 0;
  for (auto _ : state) {
    Bed bed;
    zq::ReportManager* manager = bed.context->report_manager_.get();
    zq::EventTimer tick;
    // The moment the next tick is expected; the callback measures its lateness against it. A tick
    // at 13 ms that was due at 10 ms is 3 ms late, and the next is then expected at 23 ms, so one
    // delay is not counted again in later ticks. An early tick gives a negative value, which the
    // max ignores.
    auto due = Clock::now() + std::chrono::milliseconds(10);
    tick.Init(bed.base, [&] {
      auto now = Clock::now();
      worst_late_ms = std::max<int64_t>(
          worst_late_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now - due).count());
      due = now + std::chrono::milliseconds(10);
    });
    tick.Start(10, 10);
    zq::StatsFirstTime record = SampleRecord();
    auto start = Clock::now();
    for (int i = 0; i < kRecords; ++i) manager->AddRecord(&record, "[B]", false);
    auto deadline = start + std::chrono::seconds(60);
    // With the store off, the queue and the workers decide. With it on, the run also waits for
    // pending checker requests, a running fail worker and bodies still in the fail buffer. The
    // checker pointer may be null and is tested before use.
    auto busy = [&] {
      if (!manager->records().empty() || manager->worker_count() > 0) return true;
      if (!store) return false;
      const zq::ReportChecker* checker = manager->checker();
      return manager->checker_request_count() > 0 || manager->fail_worker() != nullptr ||
             (checker != nullptr && !checker->fail_buffer().empty());
    };
    // The queue's drain is timed; the store's re-sends then run to the end
    // untimed, the timer still watching the loop.
    auto queued = [&] { return !manager->records().empty() || manager->worker_count() > 0; };
    // Filling the queue keeps the thread away from the loop, so the tick is overdue by now through
    // no fault of the drain. Moving the due time and clearing the maximum keeps that delay out of
    // the result.
    due = Clock::now() + std::chrono::milliseconds(10);
    worst_late_ms = 0;
    while (queued() && Clock::now() < deadline) event_base_loop(bed.base, EVLOOP_ONCE);
    // Taken between the two loops, so the re-sends do not count in the rate; the fill does, since
    // start lies before it.
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    while (busy() && Clock::now() < deadline) event_base_loop(bed.base, EVLOOP_ONCE);
    // busy covers all that queued covers, so this one test catches a time-out in either loop.
    if (busy()) state.SkipWithError("did not drain in 60 s");
    tick.Stop();
  }
  // The settings and the report path outlive this run, so the store is switched off and its path
  // cleared for whatever runs next.
  c.LocalEnable = false;
  zq::LocalPaths::ClearReportPath();
  unsetenv("SSL_CERT_FILE");
  g_store_rate[store] = kRecords / seconds;
  g_store_late_ms[store] = worst_late_ms;
  state.counters["records_per_s"] = kRecords / seconds;
  std::printf("failed-report store %s: %.0f records/s (%.2f s), worst 10 ms timer lateness %lld ms\n",
              store ? "on" : "off", kRecords / seconds, seconds, static_cast<long long>(worst_late_ms));
}
BENCHMARK(BM_FailedStore)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Both figures are needed for a ratio; a benchmark that was filtered out leaves its zero and the
  // line is skipped.
  if (g_add_ns > 0 && g_cjson_ns > 0) {
    std::printf("AddRecord + render: %.0f ns/record, cJSON alone: %.0f ns/record, ratio %.2f\n",
                g_add_ns, g_cjson_ns, g_add_ns / g_cjson_ns);
  }
  // A ratio of 1.00 means the store costs nothing; 38000 records/s with it against 40000 without
  // gives 0.95. The lateness figures follow the same order, on before off.
  if (g_store_rate[0] > 0 && g_store_rate[1] > 0) {
    std::printf("failed-report store on / off: %.2f (records/s); worst timer lateness %lld / %lld ms\n",
                g_store_rate[1] / g_store_rate[0], static_cast<long long>(g_store_late_ms[1]),
                static_cast<long long>(g_store_late_ms[0]));
  }
  benchmark::Shutdown();
  return 0;
}
