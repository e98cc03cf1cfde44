// The parallel edge-node source against aria2: one file from four nginx
// nodes on loopback (one of them capped by an htb class), DuzMultiHttpTask
// with "hmcm" 4 vs `aria2c -x4 -s4` given the same four URLs, both writing
// to tmpfs; SHA-256 of both outputs checked. Prints the throughput ratio
// ours / aria2 (goal >= 1.0), CPU seconds per GiB and peak RSS of each,
// then the same without the cap; each several times, alternating which side
// goes first. Each side runs in a child process so its CPU and RSS are its
// own.
//
// Usage: edge_multi_bench [size MiB, default 512] [cap Mbit/s, default 400]
//                         [runs, default 3]
// Needs root: it runs itself in a private network namespace (htb on lo).
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/http/duz_multi_http_task.h"
#include "quendix/src/core/report/report_config.h"

namespace {

using zq_test::FreeLoopbackPort;
using zq_test::NginxServer;
using zq_test::ScratchDir;
using zq_test::ShellOutput;

// Builds a small test network on loopback, then times two downloaders fetching the same random
// file from the same nodes. main prepares the file, the four servers, the tracker replies and the
// traffic classes in that order, since the replies contain the servers' ports. Each download runs
// through Measure in a forked child, so results come back only as an exit status, resource usage
// and the output file, which the parent hashes. The capped round comes first, and removing the
// queue discipline then gives the uncapped one.
constexpr uint64_t kMiB = 1048576;

// Reads the file in 1 MiB blocks. A file that cannot be opened gives the word missing, which can
// never equal a hex digest, so the comparison in main fails as it should.
std::string FileSha256(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "missing";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx, buf.data(), n);
  fclose(f);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  char hex[65];
  // Each step writes two digits and a terminator that the next step overwrites. The last one ends
  // at index 64, which is why hex has 65 bytes.
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

struct Run {
  double seconds = 0, cpu = 0;
  long rss_kib = 0;
  bool ok = false;
};

// Forks, runs body in the child and measures it from the parent.
Run Measure(const std::function<bool()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // _exit skips exit handlers and stdio flushing, so the child does not print output that the
  // parent had buffered before the fork. Whatever body changes in memory, such as the tracker URL
  // or log level, is lost with the child.
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  rusage ru{};
  // The usage covers the child and the descendants it has waited for. That is how aria2c, started
  // one level deeper, is included.
  wait4(pid, &status, 0, &ru);
  Run r;
  // Wall time runs from before the fork to the child's end, so it includes start-up and
  // connecting, not just the transfer.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
          ru.ru_stime.tv_usec / 1e6;
  // Linux gives this in KiB; main divides by 1024 to print MiB.
  r.rss_kib = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool OursDownload(const std::string& tracker_url, const std::string& out, uint64_t size) {
  lm::SetLevel(1);
  LocalStaticConfig<zq::ReportConfig>::Instance().DisableSample = true;
  zq::TrackerConfig::Instance().TrackerURL = tracker_url;
  zq_conn_test::TestLoop loop;
  zq::Context context(loop.base());
  auto config = std::make_shared<zq::HttpConfig>("[BENCH]");
  config->http_multi_conn_max = 4;
  zq::DuzMultiHttpTask task(&context, config, nullptr, "[BENCH]");
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool ready = false, done = false, failed = false;
  task.onReadyCallback_ = [&] { ready = true; };
  task.onHeadCallback_ = [](const zq::RangeHead&) { return 0; };
  task.onBodyCallback_ = [&](const zq::RangeBody& b) {
    // Writes go to the current file position without seeking, so the output is right only if
    // bodies arrive in file order; the hash in main would show otherwise. A short write is
    // reported to the task as -1.
    return write(fd, b.data, b.length) == static_cast<ssize_t>(b.length) ? 0 : -1;
  };
  task.onErrorCallback_ = [&](int) { failed = true; };
  task.onDoneCallback_ = [&] { done = true; };
  if (task.Open("http://origin.example/file.bin", 0) != 0) return false;
  // The task must be ready before Request is called. An error or ten seconds without readiness
  // ends the child as failed.
  if (!loop.RunUntil([&] { return ready || failed; }, 10000) || failed) return false;
  loop.RunFor(100);  // the rest of the pool connects
  const auto t0 = std::chrono::steady_clock::now();
  // The range includes both ends, hence size - 1 for the whole file.
  if (task.Request(0, size - 1) != 0) return false;
  if (!loop.RunUntil([&] { return done || failed; }, 600000)) std::fprintf(stderr, "    (wait timed out)\n");
  fprintf(stderr, "    (ours: %.2f s from Request to done)\n",
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  close(fd);
  return done;
}

bool AriaDownload(const std::vector<std::string>& urls, const std::string& dir) {
  std::vector<std::string> args = {"aria2c", "-q", "-x4", "-s4", "--allow-overwrite=true",
                                   "--file-allocation=none", "-d", dir, "-o", "aria.bin"};
  args.insert(args.end(), urls.begin(), urls.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until execvp. The
  // array has to end with a null pointer.
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp("aria2c", argv.data());
    // Reached only when aria2c could not be started. The parent sees a nonzero status and returns
    // false.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The environment variable marks the second start, which would otherwise start itself again
  // without end. Without root this step is skipped and the program goes on in the current
  // namespace.
  if (getenv("ZQ_EDGE_BENCH_NS") == nullptr && getuid() == 0) {
    setenv("ZQ_EDGE_BENCH_NS", "1", 1);
    // A new network namespace has its loopback interface down, so a shell brings it up first. The
    // shell then replaces itself with this program: argv[0] arrives as $0 and the remaining
    // arguments as $@.
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"),
                               const_cast<char*>("sh"), const_cast<char*>("-c"),
                               const_cast<char*>("ip link set lo up; exec \"$0\" \"$@\"")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
  }
  const uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 512) * kMiB;
  const int cap_mbit = argc > 2 ? atoi(argv[2]) : 400;
  // At least one run, so that ratios is not empty when its minimum and median are taken.
  const int runs = std::max(1, argc > 3 ? atoi(argv[3]) : 3);
  // Set before the scratch directory is created, because the served file and both outputs are
  // meant to live in memory. If /dev/shm is not writable, TMPDIR stays as it was.
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  ScratchDir dir("zqedgebench");
  mkdir(dir.File("www").c_str(), 0755);
  {
    FILE* f = fopen(dir.File("www/file.bin").c_str(), "wb");
    // The fixed seed gives the same content every time. One block is 131072 values of 8 bytes, or
    // 1 MiB.
    std::mt19937_64 gen(7);
    std::vector<uint64_t> block(kMiB / 8);
    for (uint64_t done = 0; done < size; done += kMiB) {
      for (auto& v : block) v = gen();
      fwrite(block.data(), 1, kMiB, f);
    }
    fclose(f);
  }
  // Lets nginx workers running as another user read the file. The capital X adds the execute bit
  // to directories without making plain files executable.
  ShellOutput("chmod -R a+rX '" + dir.path() + "'");
  const std::string want = FileSha256(dir.File("www/file.bin"));

  std::vector<std::unique_ptr<NginxServer>> nodes;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    const std::string ip = "127.0.0." + std::to_string(2 + i);
    const int port = FreeLoopbackPort();
    std::ostringstream c;
    c << "  server {\n    listen " << ip << ":" << port << ";\n    root " << dir.File("www")
      << ";\n    access_log off;\n  }\n";
    NginxServer::Options o;
    o.root_dir = dir.File("www");
    o.http_port = -1;
    o.extra_http_config = c.str();
    nodes.push_back(std::make_unique<NginxServer>());
    if (!nodes.back()->Start(o)) {
      fprintf(stderr, "nginx did not start\n");
      return 1;
    }
    urls.push_back("http://" + ip + ":" + std::to_string(port) + "/file.bin");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The fake seeds tracker of the tests answers every query with the nodes.
  FILE* tracker = popen((std::string("python3 -u ") + VELUNAI_SOURCE_DIR +
                         "/quendix/src/core/tracker/tests/fake_tracker.py & echo PID $!; wait")
                            .c_str(),
                        "r");
  int tracker_pid = -1, tracker_port = 0;
  char line[128];
  // The shell prints the script's process number and the script its port, both into this pipe.
  // Reading stops at the port line, since the script keeps running and the pipe would not reach
  // its end.
  while (fgets(line, sizeof(line), tracker) != nullptr) {
    std::string s(line);
    if (s.rfind("PID ", 0) == 0) tracker_pid = std::stoi(s.substr(4));
    if (s.rfind("PORT ", 0) == 0) {
      tracker_port = std::stoi(s.substr(5));
      break;
    }
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(tracker_port);
  std::ostringstream replies;
  replies << "[";
  // Fifty identical replies, each listing all four nodes under the same URLs that aria2 gets, so
  // both sides draw on the same servers.
  for (int k = 0; k < 50; ++k) {
    replies << (k ? "," : "") << R"({"gzip":true,"encrypt":true,"json":{"cd":0,"rg":"r","md":1,"num":4,"fSize":)"
            << size << R"(,"pl":[)";
    for (int i = 0; i < 4; ++i) {
      replies << (i ? "," : "") << R"({"hn":"node)" << i << R"(","typ":"ss","ru":")" << urls[i]
              << R"("})";
    }
    replies << "]}}";
  }
  replies << "]";
  dir.Write("replies.json", replies.str());

  const bool capped_ok =
      system(("tc qdisc replace dev lo root handle 1: htb default 99 && "
              "tc class add dev lo parent 1: classid 1:10 htb rate " + std::to_string(cap_mbit) +
              "mbit && tc class add dev lo parent 1: classid 1:99 htb rate 100gbit && "
              "nft add table inet zqbench && nft add chain inet zqbench out "
              "'{ type filter hook postrouting priority 0; }' && "
              "nft add rule inet zqbench out ip saddr 127.0.0.5 meta priority set 1:10")
                 .c_str()) == 0;
  printf("edge_multi_bench: %llu MiB from 4 nginx nodes, files on %s\n",
         static_cast<unsigned long long>(size / kMiB), dir.path().c_str());
  for (int round = 0; round < 2; ++round) {
    const bool capped = round == 0;
    // Deleting the root discipline removes both classes, and with them the cap.
    if (!capped) (void)system("tc qdisc del dev lo root 2>/dev/null");
    if (capped && !capped_ok) {
      printf("  (no htb cap available: skipping the capped round)\n");
      continue;
    }
    ShellOutput("curl -s -X POST --data x " + base + "/control/reset");
    ShellOutput("curl -s -X POST --data-binary @" + dir.File("replies.json") + " " + base +
                "/control/replies");
    const std::string ours_out = dir.File("ours.bin");
    // Used to scale CPU time: 512 MiB is 0.5 GiB, so 3 CPU seconds are printed as 6 per GiB.
    const double gib = static_cast<double>(size) / (1024.0 * kMiB);
    printf("  %s:\n", capped ? ("one node capped at " + std::to_string(cap_mbit) + " Mbit/s").c_str()
                             : "no cap");
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) {
      // Alternating who goes first evens out page-cache and CPU-frequency luck.
      const bool ours_first = run % 2 == 0;
      Run ours, aria;
      bool ours_sha = false, aria_sha = false;
      auto run_ours = [&] {
        // The tracker is reset and given its replies again before each of our runs, so that
        // queries from an earlier run do not affect this one.
        ShellOutput("curl -s -X POST --data x " + base + "/control/reset");
        ShellOutput("curl -s -X POST --data-binary @" + dir.File("replies.json") + " " + base +
                    "/control/replies");
        ours = Measure([&] { return OursDownload(base + "/api/sdk/get_seeds", ours_out, size); });
        // Hashing happens in the parent after Measure has returned, so it adds nothing to the time
        // or CPU of either side. The output is then deleted, which frees its space before the next
        // download.
        ours_sha = FileSha256(ours_out) == want;
        unlink(ours_out.c_str());
      };
      auto run_aria = [&] {
        aria = Measure([&] { return AriaDownload(urls, dir.path()); });
        aria_sha = FileSha256(dir.File("aria.bin")) == want;
        unlink(dir.File("aria.bin").c_str());
      };
      if (ours_first) {
        run_ours();
        run_aria();
      } else {
        run_aria();
        run_ours();
      }
      // Both sides move the same number of bytes, so the throughput ratio is the inverse ratio of
      // times: 12 s for aria2 against 10 s for ours gives 1.2.
      ratios.push_back(aria.seconds / ours.seconds);
      printf("    run %d (%s first): ours %.2f s (%s, sha %s), aria2 %.2f s (%s, sha %s)\n", run + 1,
             ours_first ? "ours" : "aria2", ours.seconds, ours.ok ? "ok" : "FAILED",
             ours_sha ? "ok" : "BAD", aria.seconds, aria.ok ? "ok" : "FAILED",
             aria_sha ? "ok" : "BAD");
      printf("      throughput ours/aria2 = %.2f (goal >= 1.0); CPU s/GiB: ours %.2f, aria2 %.2f; "
             "peak RSS: ours %ld MiB, aria2 %ld MiB\n",
             aria.seconds / ours.seconds, ours.cpu / gib, aria.cpu / gib, ours.rss_kib / 1024,
             aria.rss_kib / 1024);
    }
    std::sort(ratios.begin(), ratios.end());
    // With three runs the index is 1, the middle value. With an even number it is the upper of the
    // two middle ones, for example index 2 of four.
    printf("    throughput ours/aria2 over %d runs: min %.2f, median %.2f\n", runs, ratios.front(),
           ratios[ratios.size() / 2]);
  }
  (void)system("nft delete table inet zqbench 2>/dev/null");
  // The script has to be stopped first: pclose waits for the shell, and the shell waits for the
  // script.
  if (tracker_pid > 0) kill(tracker_pid, SIGTERM);
  pclose(tracker);
  return 0;
}
