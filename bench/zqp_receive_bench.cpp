// The zqp receive path: datagrams per second a Context takes in and answers
// (Resets for unknown cids) against a bare recvfrom/sendto echo loop on the
// same kind of socket, fed by the same closed-loop sender (batched system
// calls, 256 datagrams in flight); prints the ratio and how busy the
// context's thread and the sender were.
// Alongside, the cost of encoding plus decoding one packet.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstring>
#include <thread>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/context.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/payload.h"

namespace {

constexpr int kInFlight = 256;
constexpr int kBatch = 64;  // datagrams per system call of the driver
constexpr int kDatagrams = 200000;
// Room for every datagram in flight on both sockets, as the context sets
// SockRcvBuf on its own.
constexpr int kSockBuf = 1 << 20;

int UdpSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSockBuf, sizeof(kSockBuf));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

std::vector<uint8_t> PingFor(uint16_t sid) {
  zqp::proto::PayloadPing ping(1);
  uint8_t buf[64];
  zqp::proto::Header h;
  h.sid = sid;
  h.did = 4711;  // nobody there: the context answers with a Reset
  size_t n = 0;
  zqp::proto::EncodePacket(&h, buf, sizeof(buf), &ping, 0, &n);
  return std::vector<uint8_t>(buf, buf + n);
}

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
  double secs = 0;
  double driver_cpu = 0;    // CPU-seconds of the sending loop
  double receiver_cpu = 0;  // CPU-seconds of the thread under test (context runs)
};

// Sends kDatagrams, keeping kInFlight unanswered. Both ways it moves up to kBatch datagrams per system call, so that the
// receiver under test, not this loop, sets the pace. Lost datagrams are
// replaced after a 20 ms lull.
Run Drive(uint16_t target_port) {
  uint16_t own = 0;
  int fd = UdpSocket(&own);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(target_port);
  std::vector<uint8_t> dgram = PingFor(7);
  std::vector<iovec> out_iov(kBatch, iovec{dgram.data(), dgram.size()});
  std::vector<mmsghdr> out(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    out[i].msg_hdr.msg_name = &to;
    out[i].msg_hdr.msg_namelen = sizeof(to);
    out[i].msg_hdr.msg_iov = &out_iov[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  auto send_n = [&](int n) {
    int done = 0;
    while (done < n) {
      int r = ::sendmmsg(fd, out.data(), static_cast<unsigned>(std::min(n - done, kBatch)), 0);
      if (r <= 0) break;
      done += r;
    }
    return done;
  };
  std::vector<uint8_t> in_bytes(static_cast<size_t>(kBatch) * 64);
  std::vector<iovec> in_iov(kBatch);
  std::vector<mmsghdr> in(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    in_iov[i] = iovec{in_bytes.data() + i * 64, 64};
    in[i].msg_hdr.msg_iov = &in_iov[i];
    in[i].msg_hdr.msg_iovlen = 1;
  }
  Run run;
  double cpu0 = ThreadCpu();
  auto t0 = std::chrono::steady_clock::now();
  int sent = send_n(kInFlight), answered = 0;
  while (answered < kDatagrams) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) {
      sent += send_n(1);  // refill after a loss
      continue;
    }
    int got;
    while ((got = ::recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr)) > 0) {
      answered += got;
      int more = std::min(got, kDatagrams + kInFlight - sent);
      if (more > 0) sent += send_n(more);
    }
  }
  run.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.driver_cpu = ThreadCpu() - cpu0;
  ::close(fd);
  return run;
}

Run RunContext() {
  zq::EventBase loop;
  zqp::Context ctx(loop.base(), "bench-node");
  ctx.Bind("127.0.0.1", 0);
  uint16_t port = ctx.GetLocalPort();
  std::atomic<bool> done{false};
  zq::EventTimer stop;
  stop.Init(loop.base(), [&] {
    if (done) loop.ExitAfter(0);
  });
  stop.Start(10, 10);
  Run run;
  std::thread driver([&] {
    run = Drive(port);
    done = true;
  });
  double cpu0 = ThreadCpu();
  loop.Run(0);
  double cpu = ThreadCpu() - cpu0;
  driver.join();
  run.receiver_cpu = cpu;
  return run;
}

Run RunBare() {
  uint16_t port = 0;
  int fd = UdpSocket(&port);
  std::atomic<bool> done{false};
  std::thread echo([&] {
    uint8_t buf[1352];
    // The same answer size as a Reset: header plus one byte.
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      for (;;) {
        sockaddr_storage from;
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        ::sendto(fd, buf, 9, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });
  Run run = Drive(port);
  done = true;
  echo.join();
  ::close(fd);
  return run;
}

void BM_ContextVsBareEcho(benchmark::State& state) {
  lm::SetLevel(0);
  zqp::Config::Instance().SetLLvl(0);
  double ctx_s = 0, bare_s = 0, ctx_cpu = 0, driver_cpu = 0;
  for (auto _ : state) {
    bare_s += RunBare().secs;
    Run r = RunContext();
    ctx_s += r.secs;
    ctx_cpu += r.receiver_cpu;
    driver_cpu += r.driver_cpu;
  }
  double n = static_cast<double>(kDatagrams) * static_cast<double>(state.iterations());
  state.counters["ctx_dgram_per_s"] = n / ctx_s;
  state.counters["bare_dgram_per_s"] = n / bare_s;
  state.counters["ratio"] = bare_s / ctx_s;  // context rate over bare rate
  // Share of the context runs each thread was on a CPU: the busier one
  // sets the pace (the context's loop should be, not the driver).
  state.counters["ctx_busy"] = ctx_cpu / ctx_s;
  state.counters["driver_busy"] = driver_cpu / ctx_s;
}
BENCHMARK(BM_ContextVsBareEcho)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_EncodeDecode(benchmark::State& state) {
  zqp::proto::PayloadData data;
  data.seq = 123456;
  data.data.assign(static_cast<size_t>(state.range(0)), 'x');
  uint8_t buf[1352];
  for (auto _ : state) {
    zqp::proto::Header h;
    h.sid = 1;
    h.did = 2;
    size_t n = 0;
    zqp::proto::EncodePacket(&h, buf, sizeof(buf), &data, 2, &n);
    zqp::proto::Header d;
    zqp::proto::DecodePacket(&d, buf, n);
    zqp::proto::PayloadData back;
    back.Decode(d.payload, d.length());
    benchmark::DoNotOptimize(back.data.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecode)->Arg(0)->Arg(1000);

void BM_EncodeDecodeAck(benchmark::State& state) {
  zqp::proto::PayloadDataAck ack;
  ack.cum = 100;
  std::vector<uint32_t> sel;
  for (uint32_t i = 0; i < 40; ++i) sel.push_back(102 + 3 * i);
  ack.ranges = zqp::proto::PayloadDataAck::BuildRanges(sel);
  uint8_t buf[1352];
  for (auto _ : state) {
    zqp::proto::Header h;
    size_t n = 0;
    zqp::proto::EncodePacket(&h, buf, sizeof(buf), &ack, 2, &n);
    zqp::proto::Header d;
    zqp::proto::DecodePacket(&d, buf, n);
    zqp::proto::PayloadDataAck back;
    back.Decode(d.payload, d.length());
    benchmark::DoNotOptimize(back.ranges.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecodeAck);

}  // namespace

BENCHMARK_MAIN();
