// Loopback throughput of TcpClient against a plain blocking socket copy of the
// same amount to the same kind of sink, measured in one run; prints the ratio.
// TCP_BENCH_MIB sets the amount per side (512 MiB by default).

#include <arpa/inet.h>
#include <malloc.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/net/socket_utils.h"
#include "quendix/netlib/net/tcp_client.h"

namespace {

constexpr size_t kChunkBytes = 256 * 1024;
constexpr int kChunksPerRefill = 4;

uint64_t TotalBytes() {
  const char* mib = std::getenv("TCP_BENCH_MIB");
  uint64_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 0;
  return (n > 0 ? n : 512) << 20;
}

// Accepts one connection on 127.0.0.1 and discards everything until EOF.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("sink listen failed");
    }
    port_ = ntohs(addr.sin_port);
    received_ = std::async(std::launch::async, [this] { return Drain(); });
  }
  ~Sink() { ::close(fd_); }
  uint16_t port() const { return port_; }
  uint64_t Wait() { return received_.get(); }

 private:
  uint64_t Drain() {
    int conn = ::accept(fd_, nullptr, nullptr);
    std::vector<char> buf(kChunkBytes);
    uint64_t total = 0;
    for (;;) {
      ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
    }
    ::close(conn);
    return total;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::future<uint64_t> received_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seconds until the sink has every byte sent through a TcpClient.
double RunTcpClient(uint64_t total, const std::string& payload) {
  zq::EventBase loop;
  Sink sink;
  auto start = std::chrono::steady_clock::now();
  zq::TcpClient client(&loop, true);
  uint64_t queued = 0;
  bool failed = false;
  auto refill = [&] {
    for (int i = 0; i < kChunksPerRefill && queued < total; ++i) {
      // A producer hands the client fresh strings; building them is part of the cost.
      (void)client.Send(std::string(payload));
      queued += payload.size();
    }
  };
  client.on_read_ = [](const char*, size_t) { return 0; };
  client.on_connected_ = refill;
  client.on_sent_ = [&] {
    if (queued < total) {
      refill();
      return;
    }
    client.Close(0);
    loop.Break();
  };
  client.on_close_ = [&](int) {
    failed = true;
    loop.Break();
  };
  if (client.Connect("127.0.0.1", sink.port()) != zq::kTcpOk) throw std::runtime_error("connect");
  loop.Run(0);
  if (failed || sink.Wait() != total) throw std::runtime_error("TcpClient transfer incomplete");
  return Seconds(start);
}

// Seconds until the sink has every byte sent with blocking send calls.
double RunBlockingSocket(uint64_t total, const std::string& payload) {
  Sink sink;
  auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  zq::SetTcpNoDelay(fd, true);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(sink.port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("connect");
  }
  for (uint64_t sent = 0; sent < total;) {
    ssize_t n = ::send(fd, payload.data(), payload.size(), zq::SendFlags());
    if (n <= 0) throw std::runtime_error("send");
    sent += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (sink.Wait() != total) throw std::runtime_error("blocking transfer incomplete");
  return Seconds(start);
}

void BM_TcpClientVsBlockingSocket(benchmark::State& state) {
  // Keep freed chunk strings in the heap, as a long-running process does;
  // otherwise every chunk pays for fresh pages and the run measures malloc.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const uint64_t total = TotalBytes();
  const std::string payload(kChunkBytes, 'q');
  double client_s = 0, raw_s = 0;
  for (auto _ : state) {
    client_s += RunTcpClient(total, payload);
    raw_s += RunBlockingSocket(total, payload);
  }
  const double mib = static_cast<double>(total) * static_cast<double>(state.iterations()) /
                     (1024.0 * 1024.0);
  state.counters["tcpclient_MiBps"] = mib / client_s;
  state.counters["blocking_MiBps"] = mib / raw_s;
  state.counters["ratio"] = raw_s / client_s;  // TcpClient MiB/s over blocking MiB/s
  state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations() * 2);
}
BENCHMARK(BM_TcpClientVsBlockingSocket)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
