// Decoding of the private framing on a real loopback connection when one
// read brings many small frames. A peer writes N frames of 8 plaintext bytes
// at once; the connection hands each frame to its data handler. Counter
// ns_per_frame should not grow with N (the receive buffer is consumed by
// offset); the line printed at the end gives the ratio of the per-frame cost
// at the largest N to that at the smallest (about 1 when linear).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/private_frame.h"

namespace {

constexpr size_t kPlainBytes = 8;
constexpr int kSocketBufferBytes = 16 << 20;
const std::string kKey = "0123456789abcdef";

std::vector<uint8_t> Dictionary() {
  std::vector<uint8_t> d;
  for (int i = 0; i < 16; ++i) d.push_back(static_cast<uint8_t>(0xA5 ^ (i * 13)));
  return d;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One loop, one context with key material, one connected private-protocol
// connection and the peer's socket.
class Rig {
 public:
  Rig() {
    evthread_use_pthreads();
    base_ = event_base_new();
    ctx_ = std::make_unique<zq::HttpContext>(base_, "", false, "");
    ctx_->SetPrivateKey(Dictionary(), kKey, kKey, 6);

    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listen_fd_, 1);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);

    zq::ConnectionTarget t;
    t.schema = "http";
    t.host = "bench";
    t.port = ntohs(a.sin_port);
    t.address.ip = "127.0.0.1";
    conn_ = std::make_unique<zq::HttpConnection>(ctx_.get(), t, "[bench]", false);
    conn_->set_private_protocol(true);
    conn_->set_recv_buffer_bytes(4 << 20);
    conn_->SetOnConnected([this] { connected_ = true; });
    conn_->SetOnData([this](const char*, size_t) {
      ++frames_;
      return 0;
    });
    conn_->SetOnError([this](int) { failed_ = true; });
    if (conn_->Connect() != 0) failed_ = true;
    peer_fd_ = accept(listen_fd_, nullptr, nullptr);
    while (!connected_ && !failed_) event_base_loop(base_, EVLOOP_ONCE);
    // Large buffers so a write of many frames lands in few reads.
    setsockopt(conn_->socket(), SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBufferBytes,
               sizeof(kSocketBufferBytes));
    setsockopt(peer_fd_, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBufferBytes,
               sizeof(kSocketBufferBytes));
  }
  ~Rig() {
    conn_.reset();
    ctx_.reset();
    if (peer_fd_ >= 0) close(peer_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
    event_base_free(base_);
  }

  bool ok() const { return connected_ && !failed_ && peer_fd_ >= 0; }

  std::string Frames(size_t count) const {
    const std::string plain(kPlainBytes, 'p');
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      zq::private_frame::Encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                ctx_->private_key(), static_cast<uint8_t>(i), &out);
    }
    return out;
  }

  // Sends the frames from another thread and runs the loop until every one
  // was delivered.
  bool Deliver(const std::string& frames, size_t count) {
    frames_ = 0;
    std::thread writer([&] { WriteAll(peer_fd_, frames); });
    while (frames_ < count && !failed_) event_base_loop(base_, EVLOOP_ONCE);
    writer.join();
    return !failed_;
  }

 private:
  struct event_base* base_ = nullptr;
  std::unique_ptr<zq::HttpContext> ctx_;
  std::unique_ptr<zq::HttpConnection> conn_;
  int listen_fd_ = -1;
  int peer_fd_ = -1;
  bool connected_ = false;
  bool failed_ = false;
  size_t frames_ = 0;
};

void BM_PrivateFramesPerRead(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::string frames = rig.Frames(count);
  using Clock = std::chrono::steady_clock;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!rig.Deliver(frames, count)) {
      state.SkipWithError("connection failed");
      return;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  const double total = static_cast<double>(count) * static_cast<double>(state.iterations());
  state.counters["ns_per_frame"] = seconds * 1e9 / total;
  state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_PrivateFramesPerRead)->Arg(4096)->Arg(16384)->Arg(65536)->UseManualTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("ns_per_frame");
      if (it != run.counters.end()) per_frame_.push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<double> per_frame_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::vector<double>& v = reporter.per_frame_;
  if (v.size() >= 2 && v.front() > 0) {
    std::printf("private frames: %.0f ns/frame at 4096 per write, %.0f at 65536, ratio %.2f\n",
                v.front(), v.back(), v.back() / v.front());
  }
  return 0;
}
