// river_bench: a River task against a bulk TCP transfer through the same
// link, in one run. 30 drip_seed processes and one nginx share a namespace
// behind one veth limited by a 40 Mbit/s tbf towards the client. Prints
// River goodput over curl's (from that nginx), over TCP peers and over zqp
// peers with the rate controller ("prc" 0) and redundancy 0, the waste
// ("wb1" + "wb3" over delivered bytes), the default-redundancy and "prc" 100
// runs beside it, and two River tasks at once: min/max of their goodputs and
// their sum over curl's. Needs root; it makes a private network namespace
// first. The seeds solve each chunk's RaptorQ block on first use, so one
// warm-up pass runs before the measured ones.
//
//   build/bin/river_bench [MiB]   (default 64)
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/net/tests/net_lab_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"

namespace {

constexpr int kSeeds = 30;
constexpr int kLinkKbit = 40000;
// This and kPpc go both to every drip_seed and into the tracker's answer, so the seeds and the
// tasks cut the file the same way. Changing them in one place only would break that.
constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 20;
constexpr char kSeedIp[] = "10.250.0.2";
const std::string kBin = VELUNAI_BINARY_DIR "/bin/";

// Returns the raw status of system(): 0 only if the shell ran and the command succeeded. Callers
// compare it with 0 and nothing else.
int Sh(const std::string& cmd) { return system(cmd.c_str()); }

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Members are destroyed in reverse order, so the processes go before the lab that holds their
// namespace. The drain thread reads procs and must have ended before that, which the destructor
// body sees to.
struct Lab {
  zq_lab::NetLab lab;
  std::string ns;
  std::vector<zq_lab::LabProcess> procs;
  nlohmann::json tcp_peers = nlohmann::json::array();
  nlohmann::json zqp_peers = nlohmann::json::array();
  std::atomic<bool> stop{false};
  std::thread drain;

  ~Lab() {
    // The flag comes before the join, or the thread would never leave its loop. joinable() is
    // false when Build failed before starting the thread; destroying a thread that is still
    // joinable would end the program.
    stop = true;
    if (drain.joinable()) drain.join();
  }

  // Builds the link, then the seeds, then nginx, and returns false at the first step that fails.
  // What was started by then is left to the destructors.
  bool Build(const std::string& file, const std::string& www) {
    ns = lab.AddNamespace("seeds");
    if (ns.empty()) return false;
    // rb0 stays in this process's own namespace as the client end, and s0 is created directly in
    // the seeds' namespace.
    if (Sh("ip link add rb0 type veth peer name s0 netns " + ns +
           " && ip addr add 10.250.0.1/24 dev rb0 && ip link set rb0 up") != 0) {
      return false;
    }
    // A tbf shapes what leaves its device, so on s0 it limits the data sent by the seeds and nginx
    // towards the client, while requests and acknowledgements the other way are not held back by
    // it.
    if (!lab.Addr(ns, "s0", std::string(kSeedIp) + "/24") || lab.Run(ns, "ip link set s0 up") != 0 ||
        !lab.RateLimit(ns, "s0", kLinkKbit)) {
      return false;
    }
    for (int i = 0; i < kSeeds; ++i) {
      const std::string name = "seed-" + std::to_string(i);
      procs.push_back(lab.Spawn(ns, {kBin + "drip_seed", "--file", file, "--piece-size", std::to_string(kPiece),
                                     "--ppc", std::to_string(kPpc), "--cppc", "4", "--seed-index",
                                     std::to_string(i), "--seed-count", std::to_string(kSeeds), "--bind", kSeedIp,
                                     "--zqp", "1", "--zqp-id", name, "--exit-after-ms", "900000"}));
      std::string line;
      int port = 0, zqp_port = 0;
      // Reading stops at the PORT line, so a seed has to print its ZQP line first; otherwise
      // zqp_port stays 0 and the set-up fails. "PORT 40001" gives 40001 after the five characters
      // of the prefix are cut off.
      while (port == 0 && procs.back().ReadLine(&line, 5000)) {
        if (line.rfind("ZQP ", 0) == 0) zqp_port = std::stoi(line.substr(4));
        if (line.rfind("PORT ", 0) == 0) port = std::stoi(line.substr(5));
      }
      if (port == 0 || zqp_port == 0) return false;
      const std::string ip = kSeedIp;
      // Each seed goes into two lists, once with its TCP address and once with its zqp address. A
      // run hands out only one of them, which decides the transport that can be used.
      tcp_peers.push_back({{"hostname", name}, {"nt", 1}, {"cppc", 4}, {"t", ip + ":" + std::to_string(port)}});
      zqp_peers.push_back({{"hostname", name}, {"nt", 1}, {"cppc", 4}, {"zqp", ip + ":" + std::to_string(zqp_port)}});
    }
    const std::string dir = www + "/ng";
    mkdir(dir.c_str(), 0700);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx is started on it. The pid, log and temp paths all lie in the scratch directory,
    // and "daemon off" keeps nginx the very process that was spawned.
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir
        << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << dir << "/b;\n"
        << "  proxy_temp_path " << dir << "/p;\n  fastcgi_temp_path " << dir << "/f;\n"
        << "  uwsgi_temp_path " << dir << "/u;\n  scgi_temp_path " << dir << "/s;\n"
        << "  server {\n    listen " << kSeedIp << ":8080;\n    root " << www << ";\n  }\n}\n";
    procs.push_back(
        lab.Spawn(ns, {"/usr/sbin/nginx", "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"}));
    // The seeds log every request on stdout: keep their pipes from filling.
    drain = std::thread([this] {
      // Started last, because procs is shared without a lock: nothing may be added to the vector
      // once this thread walks it.
      std::string line;
      while (!stop) {
        for (auto& p : procs) {
          while (p.ReadLine(&line, 2)) {
          }
        }
      }
    });
    return true;
  }
};

// seconds stays 0 for a task that did not finish, and the printing code takes 0 as "no result"
// instead of dividing by it. The waste fields are byte counts.
struct Run {
  double seconds = 0;
  bool identical = false;
  uint64_t waste = 0;  // "wb1" + "wb3"
  uint64_t wb3 = 0;
};

// main fills this by position, so the order of the fields matters: {true, 0, false} is zqp with
// the rate controller and without redundancy.
struct Options {
  bool zqp = false;
  int prc = 0;          // "prc"; 0: the rate controller
  bool redundancy = false;  // the default small-file redundancy, else "sfr" 0
};

// `tasks` River tasks fetch the whole file at once on one Context.
std::vector<Run> RunRiver(Lab& lab, zq_drip_test::FakeTrackerProc& tracker, const std::string& data,
                          const Options& o, int tasks) {
  // Sized up front, so even an early return hands back one Run per task and the callers may index
  // it without a check.
  std::vector<Run> out(tasks);
  zq_conn_test::TestLoop loop;
  zq::Context context(loop.base());
  if (o.zqp) context.InitZqp();
  auto config = std::make_shared<zq::RiverConfig>("[Bench][river]");
  config->per_request_count = o.prc;
  if (!o.redundancy) config->small_file_redundancy = 0;
  // A single entry that has to match the peer list chosen below: 5 goes with the zqp peers, 1 with
  // the TCP peers.
  config->connect_order = {o.zqp ? 5 : 1};
  config->task_ready_timeout = 20000;
  config->chunk_receive_timeout = 20000;
  const nlohmann::json answer = zq_drip_test::TrackerAnswer(data.size(), kPiece, kPpc,
                                                            o.zqp ? lab.zqp_peers : lab.tcp_peers, "bench");
  // Drops what the run before left in the queue, so that an answer with the other transport's
  // peers cannot reach this run. Several copies are then queued, as more than one request may come
  // when two tasks run.
  tracker.Reset();
  tracker.Queue(nlohmann::json::array({answer, answer, answer, answer, answer, answer, answer, answer}));
  struct One {
    // Declared before the task, which keeps a raw pointer to it; the reverse order of destruction
    // then removes the task first.
    std::unique_ptr<zq::StatsCycle> cycle;
    std::unique_ptr<zq::RiverTask> task;
    bool ready = false;
    int done = 0;
    int error = 0;
    std::string got;
    std::chrono::steady_clock::time_point end;
  };
  // The callbacks hold references to the elements, so the vector gets its full size here and must
  // not grow afterwards.
  std::vector<One> ones(tasks);
  for (int i = 0; i < tasks; ++i) {
    One& t = ones[i];
    t.cycle = std::make_unique<zq::StatsCycle>(&context, "[Bench]", false);
    t.task = std::make_unique<zq::RiverTask>(&context, config, t.cycle.get(), "[Bench" + std::to_string(i) + "]");
    // Room for the whole file up front keeps reallocation and copying out of the measured time.
    t.got.reserve(data.size());
    t.task->onReadyCallback_ = [&t](uint64_t, uint32_t) { return t.ready = true, 0; };
    t.task->onBodyCallback_ = [&t](uint32_t, std::string& d) { return t.got += d, 0; };
    t.task->onErrorCallback_ = [&t](int32_t code) { t.error = code; };
    t.task->onDoneCallback_ = [&t] {
      ++t.done;
      t.end = std::chrono::steady_clock::now();
    };
    // Each task gets its own URL, so two tasks count as two files although the same seeds serve
    // both.
    t.task->Open("http://origin.example/bench" + std::to_string(i) + ".bin", 0, data.size());
  }
  auto all = [&](auto pred) {
    return std::all_of(ones.begin(), ones.end(), pred);
  };
  // The wait ends as soon as each task is either ready or failed, so an error does not cost the
  // full time-out. The second test then lets the run go on only if all are ready.
  if (!loop.RunUntil([&] { return all([](const One& t) { return t.ready || t.error != 0; }); }, 30000) ||
      !all([](const One& t) { return t.ready; })) {
    fprintf(stderr, "river_bench: not ready\n");
    return out;
  }
  // The clock starts once every task is ready, so the tracker request and the first connections
  // are not timed. All tasks share this start, and each has its own end.
  const auto start = std::chrono::steady_clock::now();
  for (One& t : ones) t.task->Request(0, t.task->chunk_count());
  // A time-out is only reported. Tasks that finished keep their figures, and the others come out
  // with 0 seconds and not identical.
  if (!loop.RunUntil([&] { return all([](const One& t) { return t.done > 0 || t.error != 0; }); }, 600000)) {
    std::fprintf(stderr, "    (wait timed out)\n");
  }
  for (int i = 0; i < tasks; ++i) {
    One& t = ones[i];
    if (t.error != 0) {
      fprintf(stderr, "river_bench: task %d error %d (peers formal %zu, backup %zu, completed %zu, prepare %zu)\n", i,
              t.error, t.task->formal_count(), t.task->backup_count(), t.task->completed_count(),
              t.task->prepare_count());
    }
    out[i].seconds = t.done > 0 ? Seconds(start, t.end) : 0;
    // The whole body is compared with the source, so lost, repeated or misplaced bytes show up in
    // the output and not just in the byte count.
    out[i].identical = t.done > 0 && t.got == data;
    out[i].waste = t.cycle->waste_total(1) + t.cycle->waste_total(3);
    out[i].wb3 = t.cycle->waste_total(3);
    t.task->Close();
  }
  // The tasks go while loop and context still stand, and the short run after it lets work they
  // left on the loop finish before the context is destroyed.
  for (One& t : ones) t.task.reset();
  loop.RunFor(50);
  return out;
}

// The time is that of the whole command, with the start of the shell and of curl; reading the file
// back comes after the clock has stopped. Without -f curl exits with 0 even on an HTTP error page,
// so the comparison of the content is what proves the transfer.
Run RunCurl(const std::string& www, const std::string& data) {
  Run out;
  const std::string dest = www + "/curl.out";
  const auto start = std::chrono::steady_clock::now();
  const int rc = Sh("curl -s -o " + dest + " http://" + kSeedIp + ":8080/bench.bin");
  out.seconds = Seconds(start, std::chrono::steady_clock::now());
  std::ifstream in(dest, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out.identical = rc == 0 && got == data;
  return out;
}

// 64 MiB are 536.9 Mbit, so on the 40 Mbit/s link a transfer cannot take much less than 13.4 s. A
// time of 0 gives 0.
double Mbit(size_t bytes, double s) { return s > 0 ? bytes * 8 / s / 1e6 : 0; }

// Both transfers move the same bytes, so the ratio of goodputs is the inverse ratio of times: curl
// in 14 s against River in 15 s gives 0.933. Waste is given as a percentage of the file size.
void Print(const char* name, const Run& r, const Run& curl, size_t size) {
  printf("%-52s %6.2f s %6.1f Mbit/s  goodput/curl %.3f  waste %.2f %% (wb3 %.2f %%)%s\n", name, r.seconds,
         Mbit(size, r.seconds), r.seconds > 0 ? curl.seconds / r.seconds : 0.0,
         100.0 * static_cast<double>(r.waste) / size, 100.0 * static_cast<double>(r.wb3) / size,
         r.identical ? "" : "  NOT IDENTICAL");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 64;
  // unshare moves only the calling thread, so it comes before any thread or child is started;
  // those then inherit the new namespace. Loopback starts out down in a new namespace and has to
  // be brought up for local connections.
  if (getuid() != 0 || unshare(CLONE_NEWNET) != 0 || Sh("ip link set lo up") != 0) {
    fprintf(stderr, "river_bench: needs root to make its own network namespace\n");
    return 1;
  }
  const std::string www = "/tmp/river_bench_" + std::to_string(getpid());
  mkdir(www.c_str(), 0755);
  std::string data(mib << 20, '\0');
  // The fixed seed gives the same bytes in every run, and random content makes misplaced pieces
  // visible in the comparison.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  const std::string file = www + "/bench.bin";
  // The temporary stream closes the file at the end of the statement, so it is complete before the
  // seeds open it.
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

  zq_drip_test::FakeTrackerProc tracker;
  // Set before the first Context is made, so that every run asks the local tracker.
  zq::TrackerConfig::Instance().TrackerFCPURL = tracker.Url();
  Lab lab;
  if (tracker.port() == 0 || !lab.Build(file, www)) {
    fprintf(stderr, "river_bench: set-up failed\n");
    Sh("rm -rf " + www);
    return 1;
  }
  printf("%d seeds and nginx behind one %d kbit/s tbf link, %zu MiB, PPC %u\n", kSeeds, kLinkKbit, mib, kPpc);
  lm::SetLevel(lm::kWarn);
  const Run warm = RunRiver(lab, tracker, data, Options{false, 100, true}, 1)[0];
  printf("warm-up River pass: %.2f s%s\n", warm.seconds, warm.identical ? "" : " NOT IDENTICAL");
  // The single baseline for all the ratios below.
  const Run curl = RunCurl(www, data);
  printf("%-52s %6.2f s %6.1f Mbit/s%s\n", "curl from nginx (bulk TCP)", curl.seconds, Mbit(data.size(), curl.seconds),
         curl.identical ? "" : "  NOT IDENTICAL");
  Print("River TCP, prc 0, redundancy 0 (goal >= 0.9, < 1 %)",
        RunRiver(lab, tracker, data, Options{false, 0, false}, 1)[0], curl, data.size());
  Print("River zqp, prc 0, redundancy 0 (goal >= 0.9, < 1 %)",
        RunRiver(lab, tracker, data, Options{true, 0, false}, 1)[0], curl, data.size());
  Print("River TCP, prc 0, default redundancy", RunRiver(lab, tracker, data, Options{false, 0, true}, 1)[0], curl,
        data.size());
  Print("River TCP, prc 100, redundancy 0", RunRiver(lab, tracker, data, Options{false, 100, false}, 1)[0], curl,
        data.size());
  const std::vector<Run> two = RunRiver(lab, tracker, data, Options{false, 0, false}, 2);
  // A task that did not finish has 0 seconds, and the divisions below would be meaningless.
  if (two[0].seconds > 0 && two[1].seconds > 0) {
    // Goodput in files per second, enough for ratios since all sizes are equal. With 28 s and 30 s
    // against 14 s for curl, min/max is 28/30 = 0.933 and the sum over curl is 14/28 + 14/30 =
    // 0.967.
    const double g0 = 1 / two[0].seconds, g1 = 1 / two[1].seconds;
    printf("two River tasks at once (TCP, prc 0): %.2f s and %.2f s; min/max goodput %.3f (goal >= 0.8); "
           "sum/curl %.3f%s\n",
           two[0].seconds, two[1].seconds, std::min(g0, g1) / std::max(g0, g1), (g0 + g1) * curl.seconds,
           two[0].identical && two[1].identical ? "" : "  NOT IDENTICAL");
  }
  Sh("rm -rf " + www);
  return 0;
}
