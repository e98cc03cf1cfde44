// mdrip_bench: one file fetched by an MDripTask and by a DripTask from 16
// drip_seed processes and by aria2c from 16 nginx servers on the same hosts,
// in one run. Each host sits in a namespace of its own behind a 40 Mbit/s tbf
// link; a router namespace holds every packet in the delay relay (10 ms each
// way). Prints M-Drip and Drip over aria2c, their waste ratios, Drip's time
// to Ready and to its first chunk and its network-thread CPU per GiB against
// curl's from nginx on loopback, and, with one downloading M-Drip seed
// throttled to a tenth of its link, the time from throttling to its fire in
// review periods. Drip runs over TCP and over zqp. Needs root; it makes a
// private network namespace first. The seeds solve each chunk's RaptorQ
// block on first use, so one warm-up pass of each task runs before the
// measured ones.
//
//   build/bin/mdrip_bench [MiB]   (default 64)
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/net/tests/net_lab_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/drip/drip_task.h"
#include "quendix/src/core/drip/mdrip_task.h"
#include "quendix/src/core/drip/tests/mdrip_fixture_helper.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace {

constexpr int kSeeds = 16;
// Sixteen such links carry about 640 Mbit/s together, so 64 MiB (about 537 Mbit) takes roughly
// 0.84 s at the very best.
constexpr int kLinkKbit = 40000;
constexpr int kDelayMs = 10;
// With kPpc this sets the M-Drip chunk at 1280 * 48 = 61440 bytes, and with kDripPpc the Drip
// chunk at 1280 * 12 = 15360 bytes. The seeds and the tracker answers must be given the same
// values.
constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 48;
constexpr uint16_t kCppc = 4;
// Drip deals chunk ranges to PPC + redundancy formal peers: 12 + 1 of 16.
constexpr uint16_t kDripPpc = 12;
constexpr int kDripPort = 7100;
constexpr int kDripZqpPort = 7101;
// A wider request than the default 8 chunks, for the window-bound comparison.
constexpr int32_t kWideRequest = 32;
const std::string kBin = VELUNAI_BINARY_DIR "/bin/";

int Sh(const std::string& cmd) { return system(cmd.c_str()); }

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Seed i owns the subnet 10.241.i.0/24, with the router at .1 and the seed at .2, so the index has
// to stay within one address byte.
std::string SeedIp(int i) { return "10.241." + std::to_string(i) + ".2"; }

// hosts and seed_ports are indexed by seed number, while procs holds three processes per seed: the
// M-Drip seed, nginx and the Drip seed. Members are destroyed in reverse order of declaration, so
// lab outlives the process handles it gave out.
struct Swarm {
  zq_lab::NetLab lab;
  std::string router;
  std::vector<std::string> hosts;
  std::vector<zq_lab::LabProcess> procs;
  std::vector<uint16_t> seed_ports;
  zq_lab::LabProcess relay;

  bool Build(const std::string& file, const std::string& www) {
    router = lab.AddNamespace("r");
    if (router.empty()) return false;
    // The bench's own namespace reaches the router over mb0, and one /16 route covers the subnets
    // of all the seeds. The route is added last because its gateway is reachable only once mb0 has
    // its address and is up.
    if (Sh("ip link add mb0 type veth peer name r0 netns " + router +
           " && ip addr add 10.240.0.1/24 dev mb0 && ip link set mb0 up"
           " && ip route add 10.241.0.0/16 via 10.240.0.2") != 0) {
      return false;
    }
    if (!lab.Addr(router, "r0", "10.240.0.2/24") || lab.Run(router, "ip link set r0 up") != 0 ||
        !lab.Forwarding(router, true)) {
      return false;
    }
    std::vector<std::string> ifaces = {"r0"};
    for (int i = 0; i < kSeeds; ++i) {
      const std::string ns = lab.AddNamespace("s" + std::to_string(i));
      const std::string h = "h" + std::to_string(i);
      // The router end of the pair is h and the seed end is e0. The default route sends the seed's
      // replies back through the router, and the rate limit sits on the seed's e0, so it shapes
      // what the seed sends, which is the download direction.
      if (ns.empty() || !lab.Link(router, h, ns, "e0") ||
          !lab.Addr(router, h, "10.241." + std::to_string(i) + ".1/24") ||
          !lab.Addr(ns, "e0", SeedIp(i) + "/24") ||
          !lab.Route(ns, "default via 10.241." + std::to_string(i) + ".1") ||
          !lab.RateLimit(ns, "e0", kLinkKbit)) {
        return false;
      }
      hosts.push_back(ns);
      ifaces.push_back(h);
      // No port is passed here, so the seed's own output has to tell which one it took; the loop
      // below reads it.
      procs.push_back(lab.Spawn(ns, {kBin + "drip_seed", "--file", file, "--piece-size",
                                     std::to_string(kPiece), "--ppc", std::to_string(kPpc),
                                     "--cppc", std::to_string(kCppc), "--seed-index",
                                     std::to_string(i), "--seed-count", std::to_string(kSeeds),
                                     "--bind", SeedIp(i), "--exit-after-ms", "900000"}));
      std::string line;
      uint16_t port = 0;
      // Lines are read until one such as "PORT 7100" appears, whose text from offset 5 is the
      // number. Other lines are skipped, and a failed ReadLine leaves port at 0, which makes the
      // whole set-up fail.
      while (port == 0 && procs.back().ReadLine(&line, 30000)) {
        if (line.rfind("PORT ", 0) == 0) port = static_cast<uint16_t>(std::stoi(line.substr(5)));
      }
      if (port == 0) return false;
      // One port is added per pass, after the matching entry in hosts, so that RunMDrip can look
      // up both by seed index.
      seed_ports.push_back(port);
      const std::string dir = www + "/ng" + std::to_string(i);
      mkdir(dir.c_str(), 0700);
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before nginx is started on the file. Each server keeps its pid, log and temporary paths in
      // its own directory, because all of them run on one filesystem.
      std::ofstream(dir + "/nginx.conf")
          << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir
          << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents { worker_connections 64; }\n"
          << "http {\n  access_log off;\n  client_body_temp_path " << dir << "/b;\n"
          << "  proxy_temp_path " << dir << "/p;\n  fastcgi_temp_path " << dir << "/f;\n"
          << "  uwsgi_temp_path " << dir << "/u;\n  scgi_temp_path " << dir << "/s;\n"
          << "  server {\n    listen " << SeedIp(i) << ":8080;\n    root " << www << ";\n  }\n}\n";
      procs.push_back(lab.Spawn(ns, {"/usr/sbin/nginx", "-p", dir + "/", "-c", dir + "/nginx.conf",
                                     "-e", dir + "/error.log"}));
      // The Drip seeds: the same file in Drip's geometry, over TCP and zqp.
      procs.push_back(lab.Spawn(ns, {kBin + "drip_seed", "--file", file, "--piece-size",
                                     std::to_string(kPiece), "--ppc", std::to_string(kDripPpc),
                                     "--cppc", std::to_string(kDripPpc), "--seed-index",
                                     std::to_string(i), "--seed-count", std::to_string(kSeeds),
                                     "--bind", SeedIp(i), "--port", std::to_string(kDripPort), "--zqp",
                                     "1", "--zqp-port", std::to_string(kDripZqpPort), "--exit-after-ms",
                                     "900000"}));
      // The ports of this seed are fixed by its arguments, so the PORT line serves only as a sign
      // that it has started and its number is not parsed.
      bool listening = false;
      while (!listening && procs.back().ReadLine(&line, 30000)) listening = line.rfind("PORT ", 0) == 0;
      if (!listening) return false;
    }
    // The relay comes last because it takes the complete list of router interfaces: r0 towards the
    // bench and one h link per seed.
    relay = lab.DelayPath(router, ifaces, kDelayMs);
    return relay.running();
  }
};

// The defaults carry meaning. main skips the throughput ratio of a run whose seconds stayed 0, as
// happens when a task never became ready, and a negative fire_periods means that the throttled
// seed was not dropped. RunAria2 fills only seconds and identical.
struct Fetch {
  double seconds = 0;
  bool identical = false;
  uint64_t received = 0;
  double fire_periods = -1;
  double ready_seconds = 0;
  double first_chunk_seconds = 0;
  double thread_cpu_seconds = 0;
};

// This counts the calling thread alone. RunDrip drives its loop on the same thread, so the
// difference of two readings is the CPU used by the loop and the callbacks.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// RUSAGE_CHILDREN covers only children that have ended and been waited for, together with the
// descendants they waited for. A process still running in the background adds nothing.
double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One Drip download of the whole file over the transports in `order`
// ("co"); the loop runs on this thread, the task's network thread.
Fetch RunDrip(zq_drip_test::FakeTrackerProc& tracker, const std::string& data, std::vector<int32_t> order,
              int32_t request_count = 0) {
  Fetch out;
  zq_conn_test::TestLoop loop;
  zq::Context context(loop.base());
  context.InitZqp();
  auto config = std::make_shared<zq::DripConfig>("drip");
  config->task_ready_timeout = 20000;
  config->chunk_receive_timeout = 20000;
  config->peer_verbose_log = false;
  config->task_verbose_log = false;
  config->connect_order = std::move(order);
  if (request_count != 0) {
    // "ric": the chunks asked per request, which with the in-flight ratios
    // bounds the chunks in flight.
    config->request_init_count = request_count;
  }
  zq::StatsCycle cycle(&context, "[Bench]", false);
  nlohmann::json peers = nlohmann::json::array();
  // Each peer carries both a TCP and a zqp address, so the transport is chosen by connect_order
  // alone: main passes {1} for the TCP runs and {5} for the zqp run.
  for (int i = 0; i < kSeeds; ++i) {
    peers.push_back({{"hostname", "seed-" + std::to_string(i)},
                     {"nt", 1},
                     {"cppc", kDripPpc},
                     {"t", SeedIp(i) + ":" + std::to_string(kDripPort)},
                     {"zqp", SeedIp(i) + ":" + std::to_string(kDripZqpPort)}});
  }
  const nlohmann::json answer = zq_drip_test::TrackerAnswer(data.size(), kPiece, kDripPpc, peers);
  tracker.Reset();
  tracker.Queue({answer, answer, answer});
  zq::DripTask task(&context, config, &cycle, "[Bench][Drip]");
  bool ready = false;
  int done = 0;
  int error = 0;
  // Chunks are compared in place, not kept: the owner's copy would count as
  // network-thread CPU, and curl's bytes go to /dev/null.
  size_t got = 0;
  // Starts true and can only turn false. The length test comes before memcmp, so a body that is
  // too long is a mismatch and not a read past the end of data. The comparison uses got as the
  // file offset, so bodies must arrive in file order.
  bool same = true;
  const auto open = std::chrono::steady_clock::now();
  // start is set again just before Request, and the body callback holds it by reference, so the
  // first-chunk time counts from Request and not from Open. The CPU reading below is taken before
  // Open and therefore includes the set-up.
  auto start = open;
  const double cpu0 = ThreadCpuSeconds();
  // The comma expression sets the flag and then yields 0 as the callback's result.
  task.onReadyCallback_ = [&](uint64_t, uint32_t) { return ready = true, 0; };
  task.onBodyCallback_ = [&](uint32_t, std::string& d) {
    if (got == 0) out.first_chunk_seconds = Seconds(start, std::chrono::steady_clock::now());
    same = same && got + d.size() <= data.size() && memcmp(data.data() + got, d.data(), d.size()) == 0;
    got += d.size();
    return 0;
  };
  task.onErrorCallback_ = [&](int32_t code) { error = code; };
  task.onDoneCallback_ = [&] { ++done; };
  task.Open("http://origin.example/bench.bin", 0, data.size());
  // The wait also ends on an error, so ready is tested again. The early return leaves seconds at
  // 0.
  if (!loop.RunUntil([&] { return ready || error != 0; }, 30000) || !ready) {
    fprintf(stderr, "mdrip_bench: Drip not ready (%d)\n", error);
    return out;
  }
  start = std::chrono::steady_clock::now();
  out.ready_seconds = Seconds(open, start);
  task.Request(0, task.total_chunks());
  if (!loop.RunUntil([&] { return done > 0 || error != 0; }, 600000)) {
    std::fprintf(stderr, "    (wait timed out)\n");
  }
  out.seconds = Seconds(start, std::chrono::steady_clock::now());
  out.thread_cpu_seconds = ThreadCpuSeconds() - cpu0;
  // A transfer that stopped early would still have same set, so the byte count and the done signal
  // are checked too.
  out.identical = done > 0 && same && got == data.size();
  // The cycle was created for this run alone, so its total needs no starting value subtracted.
  out.received = cycle.source2_total();
  if (error != 0) fprintf(stderr, "mdrip_bench: Drip error %d\n", error);
  // The callbacks refer to locals declared after the task, which are destroyed before it. Closing
  // here ends the task's work while those locals still exist.
  task.Close();
  return out;
}

// curl from nginx on loopback in the bench's own namespace: its CPU seconds.
double CurlLoopbackCpu(const std::string& www) {
  const std::string dir = www + "/nglo";
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir
      << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents { worker_connections 64; }\n"
      << "http {\n  access_log off;\n  client_body_temp_path " << dir << "/b;\n"
      << "  proxy_temp_path " << dir << "/p;\n  fastcgi_temp_path " << dir << "/f;\n"
      << "  uwsgi_temp_path " << dir << "/u;\n  scgi_temp_path " << dir << "/s;\n"
      << "  server {\n    listen 127.0.0.1:8090;\n    root " << www << ";\n  }\n}\n";
  Sh("/usr/sbin/nginx -p " + dir + "/ -c " + dir + "/nginx.conf -e " + dir + "/error.log &");
  // Tries up to 50 times, 0.1 s apart, until nginx answers. Without -f curl exits with 0 on an
  // HTTP error status as well, so any response counts as being up. The CPU reading is taken after
  // this loop, which keeps the probes out of the figure.
  Sh("for i in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8090/ && break; sleep 0.1; done");
  const double cpu0 = ChildrenCpuSeconds();
  Sh("curl -s -o /dev/null http://127.0.0.1:8090/bench.bin");
  // The shell and curl have been waited for by now and are counted. nginx was put in the
  // background and is still running, so the server's share is left out.
  const double cpu = ChildrenCpuSeconds() - cpu0;
  Sh("kill $(cat " + dir + "/nginx.pid) 2>/dev/null");
  return cpu;
}

// One M-Drip download of the whole file. With throttle, the first
// downloading seed's link drops to a tenth once the download runs.
Fetch RunMDrip(Swarm& swarm, zq_drip_test::FakeTrackerProc& tracker, const std::string& data,
               bool throttle) {
  Fetch out;
  zq_conn_test::TestLoop loop;
  zq::Context context(loop.base());
  auto config = std::make_shared<zq::DripConfig>("[Bench][MDrip]");
  config->task_ready_timeout = 20000;
  config->chunk_receive_timeout = 20000;
  config->peer_verbose_log = false;
  config->task_verbose_log = false;
  zq::StatsCycle cycle(&context, "[Bench]", false);
  nlohmann::json answer = zq_drip_test::TrackerAnswer(data.size(), kPiece, kPpc);
  for (int i = 0; i < kSeeds; ++i) {
    // The throttling code below recovers the index from this name by skipping four characters, so
    // "seed12" gives 12. A different prefix length would break that.
    zq_drip_test::AddTrackerPeer(&answer, "seed" + std::to_string(i), kCppc, SeedIp(i),
                                 swarm.seed_ports[i]);
  }
  tracker.Reset();
  tracker.Queue({answer, answer, answer});
  zq::MDripTask task(&context, config, &cycle, "[Bench]");
  bool ready = false;
  int done = 0;
  int error = 0;
  std::string got;
  got.reserve(data.size());
  task.onReadyCallback_ = [&](uint64_t, uint32_t) { return ready = true, 0; };
  task.onBodyCallback_ = [&](uint32_t, std::string& d) { return got += d, 0; };
  task.onErrorCallback_ = [&](int32_t code) { error = code; };
  task.onDoneCallback_ = [&] { ++done; };
  task.Open("http://origin.example/bench.bin", 0, data.size());
  if (!loop.RunUntil([&] { return ready || error != 0; }, 30000) || !ready) {
    fprintf(stderr, "mdrip_bench: not ready (%d)\n", error);
    return out;
  }
  // Rounds up so that a partial last chunk is requested too. For 64 MiB, 1092 full chunks of 61440
  // bytes cover 67092480 bytes and the remaining 16384 make chunk 1093.
  const uint32_t chunks = static_cast<uint32_t>((data.size() + kPiece * kPpc - 1) / (kPiece * kPpc));
  const auto start = std::chrono::steady_clock::now();
  task.Request(0, chunks);
  if (throttle) {
    // Both waits below depend on this being the pool's live container, whose content changes while
    // the loop runs.
    const auto& downloading = task.pool().downloading();
    if (!loop.RunUntil([&] { return !downloading.empty(); }, 5000)) {
      std::fprintf(stderr, "    (wait timed out)\n");
    }
    if (!downloading.empty()) {
      // The name is copied because the entry it comes from disappears when the seed is fired, and
      // the wait below still looks it up afterwards.
      const std::string host = downloading.begin()->first;
      const int index = std::stoi(host.substr(4));
      swarm.lab.RateLimit(swarm.hosts[index], "e0", kLinkKbit / 10);
      const auto throttled = std::chrono::steady_clock::now();
      // The wait ends when the seed leaves the downloading set or when the download finishes
      // first. The second count tells the two apart, so a finish with the seed still in place
      // keeps fire_periods at -1.
      if (loop.RunUntil([&] { return downloading.count(host) == 0 || done > 0; }, 60000) &&
          downloading.count(host) == 0) {
        // The elapsed time is turned into milliseconds and divided by the review interval: with an
        // interval of 2000, 5 s would give 2.5 periods.
        out.fire_periods = Seconds(throttled, std::chrono::steady_clock::now()) * 1000.0 /
                           static_cast<double>(config->m_performance_review_interval);
      }
    }
  }
  if (!loop.RunUntil([&] { return done > 0 || error != 0; }, 600000)) {
    std::fprintf(stderr, "    (wait timed out)\n");
  }
  out.seconds = Seconds(start, std::chrono::steady_clock::now());
  out.identical = done > 0 && got == data;
  out.received = task.received_bytes();
  if (error != 0) fprintf(stderr, "mdrip_bench: error %d\n", error);
  task.Close();
  return out;
}

Fetch RunAria2(const std::string& www, const std::string& data) {
  Fetch out;
  // With -x 1 and one URL per seed, aria2c opens at most one connection to each server, and -s
  // allows as many as there are seeds. Skipping file allocation keeps that step out of the
  // measured time.
  std::string cmd = "aria2c -q --allow-overwrite=true --file-allocation=none -d " + www +
                    " -o aria2.out -s " + std::to_string(kSeeds) + " -x 1 -j 1 -k 1M";
  for (int i = 0; i < kSeeds; ++i) cmd += " http://" + SeedIp(i) + ":8080/bench.bin";
  const auto start = std::chrono::steady_clock::now();
  const int rc = Sh(cmd);
  out.seconds = Seconds(start, std::chrono::steady_clock::now());
  std::ifstream in(www + "/aria2.out", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out.identical = rc == 0 && got == data;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 64;
  // The namespace is made before the tracker and the seeds start, so that they and the commands
  // run through Sh inherit it. A new network namespace has its loopback down, and the curl
  // comparison needs it up.
  if (getuid() != 0 || unshare(CLONE_NEWNET) != 0 || Sh("ip link set lo up") != 0) {
    fprintf(stderr, "mdrip_bench: needs root to make its own network namespace\n");
    return 1;
  }
  const std::string www = "/tmp/mdrip_bench_" + std::to_string(getpid());
  mkdir(www.c_str(), 0700);
  std::string data(mib << 20, '\0');
  std::mt19937_64 rng(42);
  // Fills the buffer eight bytes at a time; a whole number of MiB is a multiple of 8, so no tail
  // is left over. Varied content matters because a misplaced chunk of zeros would pass the
  // comparison.
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  const std::string file = www + "/bench.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before Build
  // starts the processes that serve it.
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

  zq_drip_test::FakeTrackerProc tracker;
  // Set before the first task is created, since the runs below take no tracker address of their
  // own.
  zq::TrackerConfig::Instance().TrackerFCPURL = tracker.Url();
  Swarm swarm;
  if (tracker.port() == 0 || !swarm.Build(file, www)) {
    fprintf(stderr, "mdrip_bench: set-up failed\n");
    Sh("rm -rf " + www);
    return 1;
  }
  printf("%d seeds, %d kbit/s tbf each, %d ms relay each way, %zu MiB, PPC %u, CPPC %u\n",
         kSeeds, kLinkKbit, kDelayMs, mib, kPpc, kCppc);
  lm::SetLevel(lm::kWarn);
  // The seeds solve each chunk's block once and keep it: a first pass makes
  // every later one measure the task, not the fixture.
  // MDRIP_BENCH_DRIP_ONLY=1: aria2c and Drip only (for profiling Drip).
  const bool drip_only = getenv("MDRIP_BENCH_DRIP_ONLY") != nullptr;
  if (!drip_only) {
    const Fetch warm = RunMDrip(swarm, tracker, data, false);
    printf("warm-up M-Drip pass: %.2f s%s\n", warm.seconds, warm.identical ? "" : " NOT IDENTICAL");
  }
  // The Drip seeds are processes separate from the M-Drip ones, so the pass above does not warm
  // them.
  const Fetch warm_drip = RunDrip(tracker, data, {1});
  printf("warm-up Drip pass: %.2f s%s\n", warm_drip.seconds, warm_drip.identical ? "" : " NOT IDENTICAL");
  const Fetch aria = RunAria2(www, data);
  const Fetch md = drip_only ? Fetch() : RunMDrip(swarm, tracker, data, false);
  const Fetch drip = RunDrip(tracker, data, {1});
  const Fetch drip_zqp = RunDrip(tracker, data, {5});
  const Fetch drip_wide = RunDrip(tracker, data, {1}, kWideRequest);
  printf("aria2c: %.2f s (%.1f Mbit/s)%s\n", aria.seconds, data.size() * 8 / aria.seconds / 1e6,
         aria.identical ? "" : " NOT IDENTICAL");
  printf("M-Drip: %.2f s (%.1f Mbit/s)%s\n", md.seconds, data.size() * 8 / md.seconds / 1e6,
         md.identical ? "" : " NOT IDENTICAL");
  printf("Drip (TCP): %.2f s (%.1f Mbit/s)%s\n", drip.seconds, data.size() * 8 / drip.seconds / 1e6,
         drip.identical ? "" : " NOT IDENTICAL");
  printf("Drip (zqp): %.2f s (%.1f Mbit/s)%s\n", drip_zqp.seconds, data.size() * 8 / drip_zqp.seconds / 1e6,
         drip_zqp.identical ? "" : " NOT IDENTICAL");
  // Both runs move the same bytes, so the inverse ratio of the times is the throughput ratio: 10 s
  // for aria2c against 12.5 s here gives 0.80.
  if (md.seconds > 0) printf("M-Drip / aria2c throughput: %.2f (goal >= 0.8)\n", aria.seconds / md.seconds);
  if (drip.seconds > 0) printf("Drip (TCP) / aria2c throughput: %.2f (goal >= 0.8)\n", aria.seconds / drip.seconds);
  if (drip_zqp.seconds > 0) printf("Drip (zqp) / aria2c throughput: %.2f\n", aria.seconds / drip_zqp.seconds);
  if (drip_wide.seconds > 0) {
    printf("Drip (TCP, \"ric\" %d) / aria2c throughput: %.2f%s\n", kWideRequest, aria.seconds / drip_wide.seconds,
           drip_wide.identical ? "" : " NOT IDENTICAL");
  }
  // For example, 72 MiB of pieces received for a 64 MiB file gives 0.125, and 0 means that no more
  // piece bytes came in than the file holds.
  printf("waste ratio (piece bytes received / file bytes - 1): M-Drip %.3f, Drip TCP %.3f, Drip zqp %.3f\n",
         static_cast<double>(md.received) / static_cast<double>(data.size()) - 1.0,
         static_cast<double>(drip.received) / static_cast<double>(data.size()) - 1.0,
         static_cast<double>(drip_zqp.received) / static_cast<double>(data.size()) - 1.0);
  printf("Drip time to Ready: TCP %.3f s, zqp %.3f s; first chunk after Request: TCP %.3f s, zqp %.3f s\n",
         drip.ready_seconds, drip_zqp.ready_seconds, drip.first_chunk_seconds, drip_zqp.first_chunk_seconds);
  // Scales CPU time to one GiB: 64 MiB is 0.0625 GiB, so the measured seconds are multiplied by
  // 16.
  const double gib = static_cast<double>(data.size()) / static_cast<double>(1u << 30);
  const double curl_cpu = CurlLoopbackCpu(www) / gib;
  printf("network-thread CPU-s per GiB: Drip TCP %.2f, Drip zqp %.2f; curl from nginx on loopback %.2f "
         "(ratios %.1f, %.1f)\n",
         drip.thread_cpu_seconds / gib, drip_zqp.thread_cpu_seconds / gib, curl_cpu,
         curl_cpu > 0 ? drip.thread_cpu_seconds / gib / curl_cpu : 0.0,
         curl_cpu > 0 ? drip_zqp.thread_cpu_seconds / gib / curl_cpu : 0.0);
  if (drip_only) {
    Sh("rm -rf " + www);
    return 0;
  }
  // This run comes last because it lowers one seed's link and never raises it again, which would
  // slow any later download from that host.
  const Fetch slow = RunMDrip(swarm, tracker, data, true);
  if (slow.fire_periods >= 0) {
    printf("throttled seed fired after %.1f review periods; whole run %.2f s%s\n", slow.fire_periods,
           slow.seconds, slow.identical ? "" : " NOT IDENTICAL");
  } else {
    printf("throttled seed not fired; whole run %.2f s%s\n", slow.seconds,
           slow.identical ? "" : " NOT IDENTICAL");
  }
  Sh("rm -rf " + www);
  return 0;
}
