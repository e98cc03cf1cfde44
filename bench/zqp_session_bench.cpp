// zqp sessions: connect time divided by the path's round trip over a lab
// path with 25 ms each way (the delay relay in a router namespace), for a
// direct connect and for one through a relay; and the memory of a context
// and of an idle established session (1000 sessions on loopback). Prints
// figures measured in one run. Needs root (the network lab).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/net/tests/net_lab_helper.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/connection.h"
#include "quendix/zqp/context.h"

namespace {

const std::string kBin = std::string(VELUNAI_BINARY_DIR) + "/bin/";

// The second field of statm counts resident pages, so 500 pages of 4096 bytes give 500 * 4 = 2000
// KiB. If the read fails the result is 0.
long RssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Memory() {
  zq::EventBase loop;
  long before = RssKiB();
  std::vector<std::unique_ptr<zqp::Context>> ctxs;
  for (int i = 0; i < 20; ++i) {
    ctxs.push_back(std::make_unique<zqp::Context>(loop.base(), "ctx-" + std::to_string(i)));
    ctxs.back()->Bind("127.0.0.1", 0);
  }
  // An average over 20 contexts, so one-time costs of the first are spread thin: growth of 1000
  // KiB prints as 50.
  long per_ctx = (RssKiB() - before) / 20;
  zqp::Context& a = *ctxs[0];
  zqp::Context& b = *ctxs[1];
  // Set before the first dial, because all 1000 connects are issued before loop.Run dispatches any
  // event.
  zqp::Config::Instance().SetMaxHsBL(5000);
  std::vector<std::unique_ptr<zqp::Connection>> accepted, dialled;
  b.SetSignalHandler([&](zqp::Context::Signal s) {
    if (s != zqp::Context::kAccept) return;
    // One signal may stand for several waiting connections, so accept until null. Moving each into
    // accepted keeps it alive for the measurement.
    while (auto c = b.Accept()) {
      c->SetSignalHandler([](zqp::Connection::Signal) {});
      accepted.push_back(std::move(c));
    }
  });
  const int kSessions = 1000;
  int connected = 0;
  // Taken after the contexts are bound, so their memory stays out of the per-session figure.
  long base = RssKiB();
  for (int i = 0; i < kSessions; ++i) {
    zqp::ConnectParams p;
    // Must match the id given to ctxs[1], which is b.
    p.pid = "ctx-1";
    p.destinations = {"127.0.0.1:" + std::to_string(b.GetLocalPort())};
    auto c = a.Connect(p);
    // Adds one for each signal of value 0; tick compares this count with kSessions to end the run.
    c->SetSignalHandler([&](zqp::Connection::Signal s) { connected += s == 0; });
    dialled.push_back(std::move(c));
  }
  zq::EventTimer tick;
  tick.Init(loop.base(), [&] {
    if (connected == kSessions) loop.ExitAfter(0);
  });
  tick.Start(10, 10);
  zq::EventTimer stop;
  // Ends the run after 20 s if some sessions never connect; the printed count then shows fewer
  // than 1000.
  stop.Init(loop.base(), [&] { loop.ExitAfter(0); });
  stop.Start(20000);
  loop.Run(0);
  // Both ends live in this process, hence 2 * 1000 halves: growth of 20000 KiB gives 20480000 /
  // 2000 = 10240 bytes.
  long per_session_bytes = (RssKiB() - base) * 1024 / (2 * kSessions);
  std::printf("memory: %ld KiB per bound context; %ld bytes per idle established session "
              "(%d connected, both ends counted)\n",
              per_ctx, per_session_bytes, connected);
  // Connections go while the contexts, the loop and the counter their handlers refer to still
  // exist.
  dialled.clear();
  accepted.clear();
}

// Time from the endpoint's "bound" line to its "connected" line.
double ConnectMs(zq_lab::NetLab& lab, const std::string& ns, const std::string& dest) {
  zq_lab::LabProcess a = lab.Spawn(ns, {kBin + "zqp_endpoint", "--peer-id", "peer-a", "--dial",
                                        "peer-b", "--dest", dest, "--timeout", "3000"});
  std::string line;
  // The first line, whatever its text, starts the clock, which keeps process start-up out of the
  // time.
  if (!a.ReadLine(&line, 3000)) return -1;
  double t0 = NowMs();
  // The 3 s limit applies to each line, not to the whole wait.
  while (a.ReadLine(&line, 3000)) {
    if (line.compare(0, 10, "connected ") == 0) return NowMs() - t0;
  }
  return -1;
}

// Takes a copy, so the caller's order is kept. A failed connect counts as -1 and sorts first: {52,
// -1, 53, 51, 54} still gives 52, but three failures out of five give -1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Namespace r routes between a, b and c, each on its own subnet, so every path crosses the delay.
void ConnectTimes() {
  zq_lab::NetLab lab;
  std::string a = lab.AddNamespace("a"), r = lab.AddNamespace("r"), b = lab.AddNamespace("b"),
              c = lab.AddNamespace("c");
  bool ok = lab.Link(a, "a0", r, "ra") && lab.Link(r, "rb", b, "b0") &&
            lab.Link(r, "rc", c, "c0") && lab.Addr(a, "a0", "10.1.0.2/24") &&
            lab.Addr(r, "ra", "10.1.0.1/24") && lab.Addr(r, "rb", "10.2.0.1/24") &&
            lab.Addr(r, "rc", "10.3.0.1/24") && lab.Addr(b, "b0", "10.2.0.2/24") &&
            lab.Addr(c, "c0", "10.3.0.2/24") && lab.Route(a, "default via 10.1.0.1") &&
            lab.Route(b, "default via 10.2.0.1") && lab.Route(c, "default via 10.3.0.1") &&
            lab.Forwarding(r, true);
  if (!ok) {
    std::printf("connect: lab setup failed (needs root)\n");
    return;
  }
  zq_lab::LabProcess delay = lab.DelayPath(r, {"ra", "rb", "rc"}, 25);
  // Path round trip: the median of 5 UDP echoes from a to b.
  zq_lab::LabProcess echo = lab.Spawn(
      b, {"/usr/bin/python3", "-c",
          "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
          "s.bind(('10.2.0.2',7100))\nprint('ready',flush=True)\n"
          "while True:\n  d,a=s.recvfrom(64)\n  s.sendto(d,a)\n"});
  std::string ready;
  // The echo prints this only once bound. A datagram sent earlier would be lost, and the client's
  // recvfrom has no timeout.
  echo.ReadLine(&ready, 5000);
  std::string out;
  lab.Run(a,
          "/usr/bin/python3 -c \"import socket,time\n"
          "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\nv=[]\n"
          "for i in range(5):\n  t=time.monotonic()\n  s.sendto(b'x',('10.2.0.2',7100))\n"
          "  s.recvfrom(64)\n  v.append((time.monotonic()-t)*1000)\n"
          "print(sorted(v)[2])\"",
          &out);
  double rtt = std::atof(out.c_str());
  zq_lab::LabProcess relay = lab.Spawn(c, {kBin + "zqp_endpoint", "--bind", "10.3.0.2", "--port",
                                           "7000", "--peer-id", "relay-r", "--serve",
                                           "--timeout", "60000"});
  // This endpoint serves direct connects on its own port and also holds a session to the relay.
  zq_lab::LabProcess peer = lab.Spawn(b, {kBin + "zqp_endpoint", "--bind", "10.2.0.2", "--port",
                                          "7000", "--peer-id", "peer-b", "--dial", "relay-r",
                                          "--dest", "10.3.0.2:7000", "--serve", "--timeout",
                                          "60000"});
  std::string line;
  // Measuring starts only once the peer has reported its session to the relay.
  while (peer.ReadLine(&line, 3000) && line.compare(0, 10, "connected ") != 0) {
  }
  std::vector<double> direct, relayed;
  for (int i = 0; i < 5; ++i) {
    // Both calls dial peer-b and differ only in the destination address; alternating them spreads
    // any drift in host load over both.
    direct.push_back(ConnectMs(lab, a, "10.2.0.2:7000"));
    relayed.push_back(ConnectMs(lab, a, "10.3.0.2:7000"));
  }
  double d = Median(direct), rl = Median(relayed);
  std::printf("connect: path RTT %.1f ms; direct %.1f ms = %.2f RTT (goal <= 1.2); "
              "through a relay %.1f ms = %.2f RTT\n",
              rtt, d, d / rtt, rl, rl / rtt);
}

}  // namespace

// Memory needs no lab, so its figures are printed even when the lab setup fails.
int main() {
  lm::SetLevel(0);
  Memory();
  ConnectTimes();
  return 0;
}
