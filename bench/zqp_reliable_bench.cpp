// zqp reliable delivery: goodput of a 32 MiB transfer A->B against Linux TCP
// (BBR) over the same lab path in the same run (20 Mbit/s tbf, 25 ms each
// way from the delay relay, random loss 0, 1 and 5 % on the data
// direction), at the transport defaults, at the library's shipped values
// (FlowRcvBuf 160, AckMode 2) and with a 1 MiB send buffer, saying which
// limit bound each run; CPU-seconds per GB of both endpoints against TCP on
// the unshaped link; DataAck processing time against the in-flight size;
// and pacing accuracy with option 102. Prints figures measured in one run.
// Needs root (the network lab) and iperf3.
// Environment: ZQP_BENCH_ONLY=PREFIX runs one variant; ZQP_BENCH_TRACE=1
// adds the sender's trace every 100 ms; ZQP_BENCH_SENDER_LOG=1 puts the
// sender's transport log on stderr; ZQP_BENCH_BIN=DIR/ runs another
// build's endpoint program.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/net/tests/net_lab_helper.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/connection.h"
#include "quendix/zqp/context.h"
#include "quendix/zqp/random.h"
#include "quendix/zqp/reliable_sender.h"
#include "quendix/zqp/rtt_stats.h"

namespace {

// Another build's endpoint program, for a before and after in one session.
const std::string kBin =
    std::getenv("ZQP_BENCH_BIN") ? std::getenv("ZQP_BENCH_BIN") : std::string(VELUNAI_BINARY_DIR) + "/bin/";

// CPU-seconds a process has used so far (user + system).
double ProcCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  // Fields after the command: state is field 3; utime and stime are 14, 15.
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = at + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += stat[i];
    }
  }
  if (fields.size() < 13) return 0;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- DataAck cost against in-flight size -----------------------------------

void AckCost() {
  std::printf("DataAck processing against in-flight chunks:\n");
  double first_per_chunk = 0;
  for (size_t n : {256u, 1024u, 4096u, 16384u}) {
    zqp::SenderSettings s;
    s.flow_snd_buf = 1u << 30;
    s.cc.init_wnd = n + 10;
    zqp::SeededRandom random(1);
    zqp::RttStats rtt;
    uint64_t now = 1000000;
    zqp::ReliableSender sender(s, random, &rtt, "[b]", [](zqp::Chunk&) { return 0; }, now);
    std::string m(1337, 'b');
    for (size_t i = 0; i < n + 200; ++i) sender.Write(m.data(), m.size(), now);
    sender.OnTimer(now);
    // Acks in order, one chunk each, with a sample every time: each runs both
    // loss walks over what is still in flight.
    const int kAcks = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= kAcks; ++i) {
      zqp::proto::PayloadDataAck a;
      a.cum = static_cast<uint32_t>(i);
      a.latest = static_cast<uint32_t>(i);
      a.flow_ctr = 1u << 30;
      now += 10;
      sender.OnAck(a, now);
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                    .count() / kAcks;
    double per_chunk = ns / static_cast<double>(n);
    if (first_per_chunk == 0) first_per_chunk = per_chunk;
    std::printf("  in flight %6zu: %9.0f ns per DataAck, %.2f ns per chunk in flight "
                "(%.2fx the smallest)\n",
                n, ns, per_chunk, per_chunk / first_per_chunk);
  }
}

// ---- Pacing accuracy -------------------------------------------------------

void PacingAccuracy() {
  // On loopback every ack empties the pipe, and each time the sender may
  // burst PaceBurst packets unpaced: the cap is exceeded here.
  std::printf("Pacing with option 102 (loopback, 8 MB):\n");
  for (int rate : {1000000, 4000000}) {
    zq::EventBase loop;
    zqp::Context a(loop.base(), "pace-a"), b(loop.base(), "pace-b");
    a.Bind("127.0.0.1", 0);
    b.Bind("127.0.0.1", 0);
    std::unique_ptr<zqp::Connection> in, out;
    uint64_t got = 0, total = 8000000;
    double first = 0, last = 0;
    std::vector<char> buf(300 * 1024);
    b.SetSignalHandler([&](zqp::Context::Signal s) {
      if (s != zqp::Context::kAccept) return;
      while (auto c = b.Accept()) {
        in = std::move(c);
        in->SetSignalHandler([&](zqp::Connection::Signal sig) {
          if (sig != zqp::Connection::kReadable) return;
          for (int n; (n = in->Read(buf.data(), buf.size())) > 0;) {
            if (first == 0) first = NowMs();
            got += static_cast<uint64_t>(n);
            last = NowMs();
          }
          if (got >= total) loop.ExitAfter(0);
        });
      }
    });
    zqp::ConnectParams p;
    p.pid = "pace-b";
    p.destinations = {"127.0.0.1:" + std::to_string(b.GetLocalPort())};
    p.mode = 2;
    out = a.Connect(p);
    uint64_t sent = 0;
    std::string chunk(65536, 'p');
    auto pump = [&] {
      while (sent < total && out->Write(chunk.data(), chunk.size()) == 0) sent += chunk.size();
    };
    out->SetSignalHandler([&](zqp::Connection::Signal sig) {
      if (sig == zqp::Connection::kConnected) {
        out->Option(zqp::Connection::kOptMaxRate, &rate, sizeof(rate));
        pump();
      }
      if (sig == zqp::Connection::kWritable) pump();
    });
    zq::EventTimer deadline;
    deadline.Init(loop.base(), [&] { loop.ExitAfter(0); });
    deadline.Start(60000);
    loop.Run(0);
    double achieved = last > first ? static_cast<double>(got) * 1000 / (last - first) : 0;
    std::printf("  configured %d B/s: achieved %.0f B/s = %.3f of configured (payload bytes)\n",
                rate, achieved, achieved / rate);
    in.reset();
    out.reset();
  }
}

// ---- Lab goodput and CPU ---------------------------------------------------

struct Lab {
  std::unique_ptr<zq_lab::NetLab> lab;
  std::string a, r, b;
  zq_lab::LabProcess relay;
  bool ok = false;
};

void BuildLab(Lab* l, bool shaped) {
  l->lab = std::make_unique<zq_lab::NetLab>();
  zq_lab::NetLab& lab = *l->lab;
  l->a = lab.AddNamespace("a");
  l->r = lab.AddNamespace("r");
  l->b = lab.AddNamespace("b");
  l->ok = lab.Link(l->a, "a0", l->r, "ra") && lab.Link(l->r, "rb", l->b, "b0") &&
          lab.Addr(l->a, "a0", "10.1.0.2/24") && lab.Addr(l->r, "ra", "10.1.0.1/24") &&
          lab.Addr(l->r, "rb", "10.2.0.1/24") && lab.Addr(l->b, "b0", "10.2.0.2/24") &&
          lab.Route(l->a, "default via 10.1.0.1") && lab.Route(l->b, "default via 10.2.0.1") &&
          lab.Forwarding(l->r, true);
  if (!l->ok || !shaped) return;
  l->ok = lab.RateLimit(l->r, "rb", 20000);
  l->relay = lab.DelayPath(l->r, {"ra", "rb"}, 25);
  l->ok = l->ok && l->relay.running();
}

void SetLoss(Lab& l, int pct) {
  l.lab->Run(l.r, "nft delete table inet dloss");
  if (pct == 0) return;
  // Data direction only, once per packet (it crosses the forward hook again
  // on its way out of the relay's TUN).
  l.lab->Run(l.r, "nft add table inet dloss && nft add chain inet dloss f "
                  "'{ type filter hook forward priority -10; }' && nft add rule inet dloss f "
                  "iifname ra numgen random mod 100 '<' " + std::to_string(pct) + " drop");
}

std::string Find(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.compare(0, prefix.size(), prefix) == 0) return l.substr(prefix.size());
  }
  return "";
}

std::vector<std::string> Lines(zq_lab::LabProcess& p, const std::string& until, int timeout_ms) {
  std::vector<std::string> out;
  std::string line;
  while (p.ReadLine(&line, timeout_ms)) {
    out.push_back(line);
    if (line.compare(0, until.size(), until) == 0) break;
  }
  return out;
}

double CpuOf(const std::string& line) {
  double u = 0, s = 0;
  std::sscanf(line.c_str(), "%lf %lf", &u, &s);
  return u + s;
}

struct ZqpRun {
  double mbit = 0;
  double cpu_s = 0;
  std::string sender;
  std::string limits;  // seconds the sender spent held back by each limit
};

ZqpRun RunZqp(Lab& l, const std::string& file, uint64_t size, const std::string& config,
              const std::vector<std::string>& sender_extra = {}) {
  ZqpRun res;
  std::vector<std::string> cfg;
  if (!config.empty()) cfg = {"--config", config};
  std::vector<std::string> bargs = {kBin + "zqp_endpoint", "--bind", "10.2.0.2", "--port", "7000",
                                    "--peer-id", "bbbbbbbb", "--serve", "--recv-file",
                                    "/dev/null", "--expect", std::to_string(size), "--timeout",
                                    "300000"};
  bargs.insert(bargs.end(), cfg.begin(), cfg.end());
  zq_lab::LabProcess b = l.lab->Spawn(l.b, bargs);
  Lines(b, "bound ", 10000);
  std::vector<std::string> aargs = {kBin + "zqp_endpoint", "--bind", "10.1.0.2", "--peer-id",
                                    "aaaaaaaa", "--dial", "bbbbbbbb", "--dest", "10.2.0.2:7000",
                                    "--send-file", file, "--timeout", "300000"};
  aargs.insert(aargs.end(), cfg.begin(), cfg.end());
  aargs.insert(aargs.end(), sender_extra.begin(), sender_extra.end());
  const bool tracing = std::getenv("ZQP_BENCH_TRACE") != nullptr;
  if (tracing) aargs.insert(aargs.end(), {"--trace-ms", "100"});
  // The sender's transport log on stderr, for a closer look at one run.
  if (std::getenv("ZQP_BENCH_SENDER_LOG")) aargs.push_back("--verbose");
  zq_lab::LabProcess a = l.lab->Spawn(l.a, aargs);
  // CPU is counted from the connection on: loading the file is no
  // transport work (a 256 MiB file took seconds of CPU on a loaded host).
  std::vector<std::string> al = Lines(a, "connected ", 60000);
  double a_cpu0 = ProcCpu(a.pid()), b_cpu0 = ProcCpu(b.pid());
  std::vector<std::string> bl = Lines(b, "cpu ", 300000);
  std::vector<std::string> rest = Lines(a, "cpu ", 30000);
  al.insert(al.end(), rest.begin(), rest.end());
  std::string rec = Find(bl, "received ");
  unsigned long long bytes = 0;
  double ms = 0;
  if (std::sscanf(rec.c_str(), "%llu %lf", &bytes, &ms) == 2 && ms > 0) {
    res.mbit = static_cast<double>(bytes) * 8 / ms / 1000;
  }
  res.cpu_s = CpuOf(Find(bl, "cpu ")) - b_cpu0 + CpuOf(Find(al, "cpu ")) - a_cpu0;
  res.sender = Find(al, "sender ");
  res.limits = Find(al, "limits ");
  if (tracing) {
    for (const std::string& line : al) {
      if (line.compare(0, 6, "trace ") == 0) std::printf("      %s\n", line.c_str());
    }
  }
  if (std::getenv("ZQP_BENCH_VERBOSE")) std::printf("      bbr %s\n", Find(al, "bbr ").c_str());
  return res;
}

struct TcpRun {
  double mbit = 0;
  double cpu_s = 0;
};

// iperf3 with BBR; goodput at the receiver and both hosts' CPU.
TcpRun RunTcp(Lab& l, uint64_t size) {
  TcpRun res;
  zq_lab::LabProcess srv = l.lab->Spawn(l.b, {"/usr/bin/iperf3", "-s", "-1", "-B", "10.2.0.2"});
  usleep(300 * 1000);
  std::string out;
  l.lab->Run(l.a, "iperf3 -c 10.2.0.2 -C bbr -J -n " + std::to_string(size), &out);
  srv.Wait(5000);
  auto num_after = [&](const std::string& key, size_t from) {
    size_t at = out.find("\"" + key + "\"", from);
    return at == std::string::npos ? 0.0 : std::atof(out.c_str() + out.find(':', at) + 1);
  };
  size_t recv = out.find("\"sum_received\"");
  if (recv == std::string::npos) return res;
  res.mbit = num_after("bits_per_second", recv) / 1e6;
  double secs = num_after("seconds", recv);
  res.cpu_s = (num_after("host_total", 0) + num_after("remote_total", 0)) / 100 * secs;
  return res;
}

std::string MakeFile(uint64_t size) {
  // Per process: two benchmarks at once must not overwrite each other's file.
  std::string path = "/tmp/zqp_reliable_bench." + std::to_string(getpid()) + ".bin";
  std::mt19937 g(1);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(g());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  return path;
}

// What bound a run, from the sender's own state over time: the share of
// the transfer it spent held back by each limit (the peer's window, the
// congestion window, the pacer, the send buffer: every written byte sent
// while the writer waits for room), and the largest of them.
std::string Limit(const std::string& limits) {
  const char* const kShown[] = {"rcvbuf", "cwnd", "pacer", "sndbuf"};
  const char* const kNames[] = {"receive buffer", "window", "pacer", "send buffer"};
  double secs[4] = {}, total = 0;
  for (int i = 0; i < 4; ++i) {
    std::string key = std::string(kShown[i]) + "=";
    size_t at = limits.find(key);
    if (at != std::string::npos) secs[i] = std::atof(limits.c_str() + at + key.size());
  }
  size_t at = limits.find("none=");
  double none = at == std::string::npos ? 0 : std::atof(limits.c_str() + at + 5);
  total = none;
  int top = -1;
  for (int i = 0; i < 4; ++i) {
    total += secs[i];
    if (top < 0 || secs[i] > secs[top]) top = i;
  }
  if (total <= 0) return "unknown";
  char buf[160];
  std::snprintf(buf, sizeof(buf), "%s (%% of the time: window %.0f, pacer %.0f, send buffer %.0f, "
                "receive buffer %.0f)", kNames[top], 100 * secs[1] / total,
                100 * secs[2] / total, 100 * secs[3] / total, 100 * secs[0] / total);
  return buf;
}

void Goodput(const std::vector<int>& losses) {
  const uint64_t kSize = 32u << 20;
  std::string file = MakeFile(kSize);
  Lab l;
  BuildLab(&l, true);
  if (!l.ok) {
    std::printf("goodput: lab setup failed (needs root)\n");
    return;
  }
  struct Variant { const char* name; std::string config; };
  const Variant variants[] = {
      {"defaults", ""},
      {"shipped (FlowRcvBuf 160, AckMode 2)", "{\"FlowRcvBuf\":160,\"AckMode\":2}"},
      {"FlowSndBuf 1 MiB", "{\"FlowSndBuf\":1048576}"},
      // Packets may leave 5 ms ahead of their due time: timer lateness on a
      // loaded machine no longer costs pacing credit.
      {"FlowSndBuf 1 MiB, PaceItv 5000", "{\"FlowSndBuf\":1048576,\"PaceItv\":5000}"},
  };
  const char* only = std::getenv("ZQP_BENCH_ONLY");  // a variant name prefix
  std::printf("Goodput, 32 MiB A->B, 20 Mbit/s tbf, 25 ms each way:\n");
  for (int loss : losses) {
    SetLoss(l, loss);
    TcpRun tcp = RunTcp(l, kSize);
    std::printf("  loss %d %%: TCP BBR %.1f Mbit/s\n", loss, tcp.mbit);
    for (const Variant& v : variants) {
      if (only && std::string(v.name).compare(0, std::strlen(only), only) != 0) continue;
      ZqpRun z = RunZqp(l, file, kSize, v.config);
      std::printf("    zqp %-38s %5.1f Mbit/s = %.2fx TCP BBR; limited by the %s [%s]\n",
                  v.name, z.mbit, tcp.mbit > 0 ? z.mbit / tcp.mbit : 0,
                  Limit(z.limits).c_str(), z.sender.c_str());
    }
  }
  SetLoss(l, 0);
  // Option 102 on the same path, below the bottleneck.
  std::printf("Pacing with option 102 over the lab path (8 MiB, no loss):\n");
  const uint64_t kPaced = 8u << 20;
  std::string small = MakeFile(kPaced);
  for (int rate : {500000, 1500000}) {
    ZqpRun z = RunZqp(l, small, kPaced, "", {"--max-rate", std::to_string(rate)});
    double achieved = z.mbit * 1e6 / 8;
    std::printf("  configured %d B/s: achieved %.0f B/s = %.3f of configured (payload bytes)\n",
                rate, achieved, achieved / rate);
  }
  std::remove(small.c_str());
  std::remove(file.c_str());
}

void Cpu() {
  const uint64_t kSize = 256u << 20;
  std::string file = MakeFile(kSize);
  Lab l;
  BuildLab(&l, false);
  if (!l.ok) return;
  TcpRun tcp = RunTcp(l, kSize);
  ZqpRun z = RunZqp(l, file, kSize, "{\"FlowSndBuf\":1048576}");
  double gb = static_cast<double>(kSize) / 1e9;
  std::printf("CPU on the unshaped veth link (256 MiB, both ends):\n"
              "  zqp %.1f Mbit/s, %.2f CPU-s/GB; TCP %.1f Mbit/s, %.2f CPU-s/GB; zqp/TCP %.1fx\n",
              z.mbit, z.cpu_s / gb, tcp.mbit, tcp.cpu_s / gb,
              tcp.cpu_s > 0 ? z.cpu_s / tcp.cpu_s : 0);
  std::remove(file.c_str());
}

}  // namespace

// With arguments: only the goodput runs, at the loss percentages given;
// "cpu": only the CPU run.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  lm::SetLevel(0);
  if (argc == 2 && std::string(argv[1]) == "cpu") {
    Cpu();
    return 0;
  }
  if (argc > 1) {
    std::vector<int> losses;
    for (int i = 1; i < argc; ++i) losses.push_back(std::atoi(argv[i]));
    Goodput(losses);
    return 0;
  }
  AckCost();
  PacingAccuracy();
  Cpu();
  Goodput({0, 1, 5});
  return 0;
}
