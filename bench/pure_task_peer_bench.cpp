// The default task on its peer sources, in one run:
//   - mode 4: a file through the local proxy from three nginx edge nodes
//     (127.0.0.2-4, named by the fake seeds tracker) against `curl` straight
//     from one node (goal >= 0.8);
//   - mode 0: a file through the local proxy from a swarm of drip_seed
//     processes against a bare DripTask driven on the same seeds (goal >= 0.9).
// Prints throughput, the ratio, CPU seconds per GiB of this process (the
// proxy or the bare task; curl's own for the direct download) and the offload
// ratio (peer bytes / all bytes) from the task's "ti" record. Every download
// is checked by SHA-256. Nothing passes or fails on time.
//
// Usage: pure_task_peer_bench [edge MiB, default 1024] [swarm MiB, default 32] [runs, default 3]
// Run it in the tests' loopback namespace: cmake/isolated_net.sh build/bin/pure_task_peer_bench
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"

namespace {

using zq_test::FreeLoopbackPort;
using zq_test::NginxServer;
using zq_test::ScratchDir;
using zq_test::ShellOutput;

constexpr uint64_t kMiB = 1048576;
constexpr double kGiB = 1073741824.0;
constexpr uint16_t kPiece = 1280;
// Both numbers go to the Swarm and to the tracker answer alike, so the seeds and the task cut the
// file in the same way. Change them only together for both uses.
constexpr uint16_t kPpc = 16;
constexpr size_t kSeeds = 24;

// User plus system time in seconds. RUSAGE_SELF covers all threads of this process;
// RUSAGE_CHILDREN covers only children that have ended and been waited for. Callers take the
// difference of two readings.
double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string Sha256(const std::string& data) {
  return zq_drip_test::Sha256Hex(data.data(), data.size());
}

// sha256sum prints the hash, a space and the file name, so the text before the first space is the
// hash. The path stands in single quotes and must not contain one itself.
std::string FileSha256(const std::string& path) {
  std::string out = ShellOutput("sha256sum '" + path + "'");
  return out.substr(0, out.find(' '));
}

// Pseudo-random bytes in large blocks.
bool WriteRandomFile(const std::string& path, uint64_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint64_t> block((8 << 20) / sizeof(uint64_t));
  // The fixed start value gives the same bytes on every run. It must not be 0: the shifts and XORs
  // below would then produce zeros for ever.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (uint64_t written = 0; ok && written < size;) {
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    // The last block is cut to what is left. With 32 MiB + 777 bytes, four full 8 MiB blocks are
    // followed by a write of 777 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - written, block.size() * 8));
    ok = fwrite(block.data(), 1, n, f) == n;
    written += n;
  }
  // fclose stands first so that the file is closed even after a short write; it also reports
  // errors that only show when buffered data is flushed.
  return fclose(f) == 0 && ok;
}

struct Node {
  std::unique_ptr<NginxServer> nginx;
  // Without a trailing slash: callers append paths that begin with one.
  std::string url;
};

// Starts an nginx with one extra server block on the given address and a free port, then polls it
// until it answers. The Node keeps the server object, so it has to live as long as its url is
// used.
bool StartNode(const std::string& ip, const std::string& root, Node* node) {
  const int port = FreeLoopbackPort();
  std::ostringstream c;
  c << "  server {\n    listen " << ip << ":" << port << ";\n    root " << root
    << ";\n    access_log off;\n  }\n";
  NginxServer::Options options;
  options.root_dir = root;
  options.http_port = -1;
  options.extra_http_config = c.str();
  node->nginx = std::make_unique<NginxServer>();
  if (!node->nginx->Start(options)) return false;
  node->url = "http://" + ip + ":" + std::to_string(port);
  for (int i = 0; i < 500; ++i) {
    // /none does not exist under the root, so 404 shows that nginx itself answered; curl prints
    // 000 while nothing accepts the connection. 500 tries with 10 ms pauses give it at least 5
    // seconds.
    if (ShellOutput("curl -s -o /dev/null -w '%{http_code}' " + node->url + "/none") == "404") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Result {
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
  bool ok = false;
  // Stays -1 when no "ti" record arrived or the record counted no bytes, which keeps it apart from
  // a true ratio of 0.
  double offload = -1;
  // Decimal megabytes, while CpuPerGiB uses 2^30 bytes: 1 GiB in 2 s is about 537 MB/s, and 1.5
  // CPU seconds for 512 MiB are 3.0 s/GiB. Both give 0 instead of dividing by zero.
  double MBps() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
  double CpuPerGiB() const { return bytes > 0 ? cpu * kGiB / bytes : 0; }
};

// The local proxy of the default task on a loop of this thread.
class Proxy {
 public:
  Proxy() {
    zq::ReportConfig& report = LocalStaticConfig<zq::ReportConfig>::Instance();
    report.DisableSample = true;
    report.Interval = 3600000;
    context_ = std::make_unique<zq::Context>(loop_.base());
    context_->proxy_manager_ = std::make_unique<zq::ProxyManager>(context_.get());
    config_ = context_->config_manager_->GetPlayConfig("", false);
    // Fetch relies on this being short: it ends with a brief run of the loop in which the idle
    // task has to go.
    config_->delete_task_time = 100;
    server_ = std::make_unique<zq::HttpServer>(context_->http_context_.get(), "[PLAYER]", true);
    // The path curl asks for does not matter, as target and key are replaced by what Fetch stored.
    // They are read when the request arrives, so Fetch sets them before it starts curl and only
    // one download can run at a time.
    server_->AddHandler("*", [this](http::Request&& request, http::Responder* responder) {
      request.target = origin_url_;
      request.path_key = task_id_;
      context_->proxy_manager_->CreatePureTask(std::move(request), responder, -1, zq::MediaInfo());
    });
    // Port 0 lets the system choose a free port; Fetch asks the server for the number.
    server_->Listen(0, "127.0.0.1");
  }
  ~Proxy() {
    // The manager and the server were both built on parts of the context, so they go before it.
    // The loop is the first member declared and is therefore destroyed last, after everything that
    // was attached to it.
    context_->proxy_manager_.reset();
    server_.reset();
    config_.reset();
    context_.reset();
  }
  zq::PlayConfig& config() { return *config_; }
  zq::Context* context() { return context_.get(); }
  zq_conn_test::TestLoop& loop() { return loop_; }

  // curl through the proxy to `out`; the loop turns meanwhile.
  Result Fetch(const std::string& origin_url, const std::string& task_id, const std::string& out,
               const std::function<void()>& each_turn) {
    origin_url_ = origin_url;
    task_id_ = task_id;
    // The number of records so far; a higher count later means that this download's task has
    // written its own.
    const size_t ti0 = Records("ti").size();
    std::atomic<bool> done{false};
    std::string answer;
    const std::string cmd = "curl -s -o '" + out + "' -w '%{http_code} %{size_download}' http://127.0.0.1:" +
                            std::to_string(server_->port()) + "/x";
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    // ShellOutput blocks until curl ends, but the proxy that serves curl runs on this thread's
    // loop, so curl needs a thread of its own. The answer is written before done is set and read
    // only after the join.
    std::thread client([&] {
      answer = ShellOutput(cmd);
      done = true;
    });
    if (!loop_.RunUntil(
            [&] {
              // Empty for the edge nodes; for the swarm it pumps the seeds, which have to be
              // served on this same thread.
              if (each_turn) each_turn();
              return done.load();
            },
            600000))
      std::fprintf(stderr, "    (wait timed out)\n");
    client.join();
    Result r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    // The answer looks like "200 1048576": four characters are skipped and the rest is the size.
    // The min keeps the pointer inside a shorter or empty answer, which then counts as 0 bytes.
    r.bytes = std::strtoull(answer.c_str() + std::min<size_t>(answer.size(), 4), nullptr, 10);
    r.ok = answer.rfind("200 ", 0) == 0;
    if (!loop_.RunUntil([&] { return Records("ti").size() > ti0; }, 5000)) {
      std::fprintf(stderr, "    (wait timed out)\n");
    }
    // Let the idle task and its warm source go before the next run.
    loop_.RunFor(300);
    std::vector<nlohmann::json> ti = Records("ti");
    if (ti.size() > ti0) {
      const double peer = ti.back().value("dskj", 0.0);
      const double cdn = ti.back().value("dc", 0.0);
      // For example, 900 peer bytes and 100 from the CDN give 0.9.
      if (peer + cdn > 0) r.offload = peer / (peer + cdn);
    }
    return r;
  }

 private:
  std::vector<nlohmann::json> Records(const std::string& act) const {
    std::vector<nlohmann::json> out;
    for (const zq::ReportRecord& r : context_->report_manager_->records()) {
      // With exceptions turned off, a payload that is not JSON yields a discarded value, which
      // is_object then filters out.
      nlohmann::json j = nlohmann::json::parse(r.payload, nullptr, false);
      if (j.is_object() && j.value("act", "") == act) out.push_back(j);
    }
    return out;
  }

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<zq::Context> context_;
  std::shared_ptr<zq::PlayConfig> config_;
  std::unique_ptr<zq::HttpServer> server_;
  std::string origin_url_, task_id_;
};

Result CurlDirect(const std::string& url, const std::string& out) {
  // Only curl and its shell end inside this window, so the difference is the client's cost; the
  // nginx processes keep running and are not counted.
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string answer = ShellOutput("curl -s -o '" + out + "' -w '%{http_code} %{size_download}' " + url);
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  r.bytes = std::strtoull(answer.c_str() + std::min<size_t>(answer.size(), 4), nullptr, 10);
  r.ok = answer.rfind("200 ", 0) == 0;
  return r;
}

// A bare DripTask made by the factory, asked for the whole file in requests
// of 128 chunks, as the default task asks it.
Result BareDrip(Proxy* proxy, zq_drip_test::Swarm* swarm, const std::string& url, uint64_t size,
                std::string* expected) {
  zq::PeerSourceArgs args;
  args.context = proxy->context();
  args.p2p_mode = 0;
  args.owner_tag = "[Bare]";
  args.drip_config = proxy->config().drip_config();
  std::unique_ptr<zq::ChunkTask> task = proxy->context()->peer_source_factory_->CreateChunkTask(args);
  Result r;
  // An untouched Result has ok false, and main leaves that run out of the medians.
  if (!task) return r;
  std::map<uint32_t, std::string> chunks;
  uint32_t chunk_size = 0, count = 0, next = 0;
  bool failed = false, ready = false;
  int done = 0;
  task->onReadyCallback_ = [&](uint64_t, uint32_t cs) {
    chunk_size = cs;
    ready = true;
    return 0;
  };
  // The size is added before the move empties the string. The map sorts by chunk index, so chunks
  // may arrive in any order and still be joined correctly below.
  task->onBodyCallback_ = [&](uint32_t i, std::string& d) {
    r.bytes += d.size();
    chunks[i] = std::move(d);
    return 0;
  };
  task->onErrorCallback_ = [&](int32_t) { failed = true; };
  // A counter rather than a flag, because each request of 128 chunks waits for one more completion
  // than it saw before.
  task->onDoneCallback_ = [&] { ++done; };
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  task->Open(url, 0, 0);
  // Every wait on the loop goes through this: it keeps the seeds working and ends the wait early
  // once the task reports an error.
  auto pump = [&] {
    swarm->Pump();
    return failed;
  };
  if (!proxy->loop().RunUntil([&] { return pump() || ready; }, 30000)) std::fprintf(stderr, "    (wait timed out)\n");
  if (ready && chunk_size != 0) {
    // Rounded up so that a short last chunk counts. With chunks of 20480 bytes, 33555209 bytes
    // make 1639 chunks, asked for in 12 requests of 128 and one of 103.
    count = static_cast<uint32_t>((size + chunk_size - 1) / chunk_size);
    while (!failed && next < count) {
      const uint32_t n = std::min<uint32_t>(128, count - next);
      const int before = done;
      if (task->Request(next, n) != 0) break;
      if (!proxy->loop().RunUntil([&] { return pump() || done > before; }, 120000)) {
        std::fprintf(stderr, "    (wait timed out)\n");
      }
      // Advances even after a timeout; chunks still absent at the end then show up as a wrong
      // hash.
      next += n;
    }
  }
  // Taken before the chunks are joined and hashed, so that work is not charged to the task.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  std::string all;
  all.reserve(size);
  for (auto& c : chunks) all += c.second;
  // If the task never became ready, next and count are both 0 and match; the hash of the empty
  // string is what makes the run fail then.
  r.ok = !failed && next == count && Sha256(all) == Sha256(*expected);
  // The callbacks refer to local variables, so the task must be closed and destroyed before this
  // function returns.
  task->Close();
  task.reset();
  proxy->loop().RunFor(50);
  return r;
}

// Builds one tracker reply that lists the same file once per node, with "num" equal to the length
// of the list. The flags beside "json" are instructions to the fake tracker, not part of the body.
nlohmann::json EdgeAnswer(const std::vector<Node>& nodes, const std::string& path, uint64_t size) {
  nlohmann::json pl = nlohmann::json::array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    pl.push_back({{"hn", "node" + std::to_string(i)}, {"typ", "ss"}, {"ru", nodes[i].url + path}});
  }
  return {{"json", {{"cd", 0}, {"rg", "r"}, {"md", 1}, {"num", pl.size()}, {"fSize", size}, {"pl", pl}}},
          {"gzip", true},
          {"encrypt", true}};
}

// Sorts its own copy. For an even count it takes the upper middle value, so 1, 2, 3, 4 gives 3;
// with no successful run it gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t edge_size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
  // The extra 777 makes the size odd for every argument, so the file never ends on a full piece of
  // 1280 bytes.
  const uint64_t swarm_size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32) * kMiB + 777;
  const int runs = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
  lm::SetLevel(lm::kError);

  ScratchDir dir("zqptbench");
  const std::string www = dir.File("www");
  mkdir(www.c_str(), 0755);
  if (!WriteRandomFile(www + "/edge.bin", edge_size) || !WriteRandomFile(www + "/swarm.bin", swarm_size)) {
    fprintf(stderr, "cannot write the files\n");
    return 1;
  }
  // nginx workers may run as another user and need to read the files and enter the directories.
  // This comes after writing, since it only affects what already exists.
  ShellOutput("chmod -R a+rX '" + dir.path() + "'");
  const std::string edge_sha = FileSha256(www + "/edge.bin");
  std::string swarm_bytes;
  {
    FILE* f = fopen((www + "/swarm.bin").c_str(), "rb");
    swarm_bytes.resize(swarm_size);
    if (f == nullptr || fread(&swarm_bytes[0], 1, swarm_size, f) != swarm_size) return 1;
    fclose(f);
  }
  std::vector<Node> nodes(3);
  for (int i = 0; i < 3; ++i) {
    if (!StartNode("127.0.0." + std::to_string(2 + i), www, &nodes[i])) {
      fprintf(stderr, "node %d did not start\n", i);
      return 1;
    }
  }
  Node origin;
  if (!StartNode("127.0.0.1", www, &origin)) return 1;
  zq_drip_test::FakeTrackerProc tracker;
  if (tracker.port() == 0) return 1;
  zq::TrackerConfig::Instance().TrackerURL = tracker.Url("/api/sdk/get_seeds");
  zq::TrackerConfig::Instance().TrackerFCPURL = tracker.Url();
  const std::string out = dir.File("out.bin");

  // Declared after the servers and the tracker, so it is destroyed while they are still running.
  Proxy proxy;
  // Mode 4 against curl from one node, alternating.
  std::vector<double> ratio4, proxy4, direct4, cpu4, curl_cpu4, offload4;
  proxy.config().chunk_type = 4;
  for (int i = 0; i < runs; ++i) {
    tracker.Reset();
    tracker.Queue({EdgeAnswer(nodes, "/edge.bin", edge_size), EdgeAnswer(nodes, "/edge.bin", edge_size)});
    // A fresh key per run keeps the download apart from the task of the run before.
    Result p = proxy.Fetch(origin.url + "/edge.bin", "bench/edge-" + std::to_string(i), out, nullptr);
    // Checked before the direct download, which writes to the same output file.
    const bool p_ok = p.ok && p.bytes == edge_size && FileSha256(out) == edge_sha;
    Result d = CurlDirect(nodes[0].url + "/edge.bin", out);
    const bool d_ok = d.ok && d.bytes == edge_size && FileSha256(out) == edge_sha;
    printf("mode 4 run %d: proxy %.0f MB/s%s, direct %.0f MB/s%s, offload %.4f\n", i + 1, p.MBps(),
           p_ok ? "" : " (FAILED)", d.MBps(), d_ok ? "" : " (FAILED)", p.offload);
    // A failed run is left out of all six lists, so each median covers the same set of runs.
    if (!p_ok || !d_ok) continue;
    ratio4.push_back(p.MBps() / d.MBps());
    proxy4.push_back(p.MBps());
    direct4.push_back(d.MBps());
    cpu4.push_back(p.CpuPerGiB());
    curl_cpu4.push_back(d.CpuPerGiB());
    offload4.push_back(p.offload);
  }
  // The ratio is the median of the per-run ratios and can differ from the quotient of the two
  // speeds shown. Runs of 90/100, 100/200 and 120/125 give 0.90, while the median speeds are 100
  // and 125.
  printf("mode 4, %llu MiB from three edge nodes: proxy/direct %.2f (%.0f vs %.0f MB/s, goal >= 0.8); "
         "CPU %.2f s/GiB (curl %.2f); offload %.4f\n",
         static_cast<unsigned long long>(edge_size / kMiB), Median(ratio4), Median(proxy4), Median(direct4),
         Median(cpu4), Median(curl_cpu4), Median(offload4));

  // Mode 0 against a bare DripTask on the same seeds, alternating.
  zq_drip_test::Swarm swarm(www + "/swarm.bin", kPiece, kPpc, kSeeds);
  const nlohmann::json answer =
      zq_drip_test::TrackerAnswer(swarm_size, kPiece, kPpc, swarm.PeerList(0, kSeeds));
  std::vector<double> ratio0, proxy0, bare0, cpu0, bare_cpu0, offload0;
  // Changes the shared play configuration, so it must come after the last mode 4 download.
  proxy.config().chunk_type = 0;
  const std::string swarm_url = origin.url + "/swarm.bin";
  for (int i = 0; i < runs; ++i) {
    tracker.Reset();
    tracker.Queue(nlohmann::json::array({answer, answer, answer, answer, answer, answer}));
    Result b = BareDrip(&proxy, &swarm, swarm_url, swarm_size, &swarm_bytes);
    // The bare task has drawn on the queue, so it is filled again and the proxy starts with the
    // same six answers.
    tracker.Reset();
    tracker.Queue(nlohmann::json::array({answer, answer, answer, answer, answer, answer}));
    Result p = proxy.Fetch(swarm_url, "bench/swarm-" + std::to_string(i), out, [&] { swarm.Pump(); });
    const bool p_ok = p.ok && p.bytes == swarm_size && FileSha256(out) == Sha256(swarm_bytes);
    printf("mode 0 run %d: proxy %.1f MB/s%s, bare %.1f MB/s%s, offload %.4f\n", i + 1, p.MBps(),
           p_ok ? "" : " (FAILED)", b.MBps(), b.ok ? "" : " (FAILED)", p.offload);
    if (!p_ok || !b.ok) continue;
    ratio0.push_back(p.MBps() / b.MBps());
    proxy0.push_back(p.MBps());
    bare0.push_back(b.MBps());
    cpu0.push_back(p.CpuPerGiB());
    bare_cpu0.push_back(b.CpuPerGiB());
    offload0.push_back(p.offload);
  }
  // The integer division drops the extra 777 bytes, so the default prints as 32 MiB.
  printf("mode 0, %llu MiB from %zu seeds: proxy/bare DripTask %.2f (%.1f vs %.1f MB/s, goal >= 0.9); "
         "CPU %.2f s/GiB (bare %.2f); offload %.4f\n",
         static_cast<unsigned long long>(swarm_size / kMiB), kSeeds, Median(ratio0), Median(proxy0),
         Median(bare0), Median(cpu0), Median(bare_cpu0), Median(offload0));
  return 0;
}
