// The zqp receive path: datagrams per second a Context takes in and answers
// (Resets for unknown cids) against a bare recvfrom/sendto echo loop on the
// same kind of socket, fed by the same closed-loop sender; prints the ratio.
// Alongside, the cost of encoding plus decoding one packet.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

constexpr int kInFlight = 32;
constexpr int kDatagrams = 200000;

int UdpSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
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

// Sends kDatagrams, keeping kInFlight unanswered; returns seconds taken.
// Lost datagrams are replaced after a 20 ms lull.
double Drive(uint16_t target_port) {
  uint16_t own = 0;
  int fd = UdpSocket(&own);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(target_port);
  std::vector<uint8_t> dgram = PingFor(7);
  auto send_one = [&] {
    ::sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };
  auto t0 = std::chrono::steady_clock::now();
  int sent = 0, answered = 0;
  for (; sent < kInFlight; ++sent) send_one();
  uint8_t buf[2048];
  while (answered < kDatagrams) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) {
      send_one();  // refill after a loss
      continue;
    }
    while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
      ++answered;
      if (sent < kDatagrams + kInFlight) {
        send_one();
        ++sent;
      }
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  return s;
}

double RunContext() {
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
  double s = 0;
  std::thread driver([&] {
    s = Drive(port);
    done = true;
  });
  loop.Run(0);
  driver.join();
  return s;
}

double RunBare() {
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
  double s = Drive(port);
  done = true;
  echo.join();
  ::close(fd);
  return s;
}

void BM_ContextVsBareEcho(benchmark::State& state) {
  lm::SetLevel(0);
  zqp::Config::Instance().SetLLvl(0);
  double ctx_s = 0, bare_s = 0;
  for (auto _ : state) {
    bare_s += RunBare();
    ctx_s += RunContext();
  }
  double n = static_cast<double>(kDatagrams) * static_cast<double>(state.iterations());
  state.counters["ctx_dgram_per_s"] = n / ctx_s;
  state.counters["bare_dgram_per_s"] = n / bare_s;
  state.counters["ratio"] = bare_s / ctx_s;  // context rate over bare rate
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
