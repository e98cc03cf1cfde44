// AsyncClient on loopback, each figure a ratio measured in the same run:
// - requests/s through the context's pool over requests/s on fresh connections
//   (nginx, a small file);
// - MB/s of a 1 GiB body (sparse file) over plain HTTP and TLS against
//   `curl -o /dev/null` of the same file, and over the private framing (an
//   in-bench peer) against curl's plain figure;
// - chunked decoding of 16-byte chunks: ns per body byte at 16 MiB and 64 MiB
//   (the ratio shows whether the work stays linear).
// HTTP_BENCH_BODY_MIB changes the large body size (1024 by default).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/private_frame.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace {

constexpr int kRequestsPerSide = 300;
constexpr size_t kSmallFileBytes = 1024;

uint64_t LargeBodyBytes() {
  const char* mib = std::getenv("HTTP_BENCH_BODY_MIB");
  uint64_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 0;
  return (n > 0 ? n : 1024) << 20;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// nginx with a test CA, serving a small file and a sparse large one, made
// once for every benchmark of the run.
class Origin {
 public:
  static Origin& Get() {
    static Origin origin;
    return origin;
  }
  const zq_test::TestCa& ca() const { return ca_; }
  std::string PlainUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + path;
  }
  std::string TlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(nginx_.https_port()) + path;
  }

 private:
  Origin() : ca_(dir_.path()) {
    if (!ca_.ok() || !ca_.IssueServerCert("origin")) throw std::runtime_error("test CA");
    const std::string www = dir_.File("www");
    mkdir(www.c_str(), 0700);
    if (!dir_.Write("www/small.bin", std::string(kSmallFileBytes, 's'))) {
      throw std::runtime_error("small file");
    }
    int fd = open((www + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(LargeBodyBytes())) != 0) {
      throw std::runtime_error("sparse file");
    }
    close(fd);
    // The first reader of a sparse file pays for filling the page cache;
    // neither side of a comparison should.
    zq_test::ShellOutput("cat '" + www + "/large.bin' > /dev/null");
    zq_test::NginxServer::Options options;
    options.root_dir = www;
    options.https_port = 0;
    options.tls_sites = {{"", ca_.cert_file("origin"), ca_.key_file("origin")}};
    options.extra_http_config = "keepalive_requests 100000;";
    if (!nginx_.Start(options)) throw std::runtime_error("nginx: " + nginx_.error_log());
    // OpenSSL's default verify paths read it when the TLS context is made.
    setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
  }

  zq_test::ScratchDir dir_{"zqbench"};
  zq_test::TestCa ca_;
  zq_test::NginxServer nginx_;
};

// One loop with its DNS manager and HTTP context.
struct ClientEnv {
  ClientEnv() : dns(loop.base(), "", true, ""), context(&dns, "", true, "") {}
  zq::EventBase loop;
  zq::DnsManager dns;
  zq::HttpContext context;
};

// Runs one GET to the end; returns the body bytes seen, throws on failure.
uint64_t Fetch(ClientEnv* env, const std::string& url,
               const std::function<void(zq::AsyncClient*)>& setup = nullptr) {
  auto client = std::make_unique<zq::AsyncClient>(&env->context, "[Bench]", true);
  bool done = false;
  int error = -1;
  uint64_t bytes = 0;
  client->OnDoneCallback = [&] { done = true; };
  client->OnErrorCallback = [&](int code) { error = code; };
  client->OnBodyCallback = [&](const char*, size_t size) {
    bytes += size;
    return 0;
  };
  if (setup) setup(client.get());
  if (client->Get(url) != 0) throw std::runtime_error("Get refused: " + url);
  while (!done && error == -1) event_base_loop(env->loop.base(), EVLOOP_ONCE);
  if (!done) throw std::runtime_error("request failed " + std::to_string(error) + ": " + url);
  return bytes;
}

// Seconds for `curl -o /dev/null` of url; checks the size it reports.
double CurlSeconds(const std::string& url, uint64_t want_bytes) {
  const std::string cmd = "curl -s -o /dev/null --cacert '" + Origin::Get().ca().ca_file() +
                          "' -w '%{size_download}' '" + url + "'";
  auto start = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("curl");
  char out[64] = {};
  size_t n = fread(out, 1, sizeof(out) - 1, p);
  int rc = pclose(p);
  double s = Seconds(start);
  if (rc != 0 || std::strtoull(std::string(out, n).c_str(), nullptr, 10) != want_bytes) {
    throw std::runtime_error("curl transfer incomplete: " + url);
  }
  return s;
}

// A blocking loopback peer on its own thread: accepts one connection, reads
// the request (framed or plain, up to its blank line) and runs `answer`.
class Peer {
 public:
  using Answer = std::function<void(int fd)>;
  Peer(std::function<bool(const std::string&)> request_complete, Answer answer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("peer listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, request_complete, answer] {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string got;
      char buf[4096];
      while (!request_complete(got)) {
        ssize_t n = recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      answer(conn);
      shutdown(conn, SHUT_WR);
      while (recv(conn, buf, sizeof(buf), 0) > 0) {
      }
      close(conn);
    });
  }
  ~Peer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool HasBlankLine(const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }

void BM_PooledOverFreshRequests(benchmark::State& state) {
  const std::string url = Origin::Get().PlainUrl("/small.bin");
  double pooled_s = 0, fresh_s = 0;
  for (auto _ : state) {
    ClientEnv env;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequestsPerSide; ++i) {
      if (Fetch(&env, url) != kSmallFileBytes) throw std::runtime_error("short body");
    }
    pooled_s += Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequestsPerSide; ++i) {
      Fetch(&env, url, [](zq::AsyncClient* c) {
        c->fresh_connect = true;
        c->SetForbidReuse(true);
      });
    }
    fresh_s += Seconds(start);
  }
  const double n = static_cast<double>(kRequestsPerSide) * static_cast<double>(state.iterations());
  state.counters["pooled_rps"] = n / pooled_s;
  state.counters["fresh_rps"] = n / fresh_s;
  state.counters["ratio"] = fresh_s / pooled_s;  // pooled requests/s over fresh requests/s
}
BENCHMARK(BM_PooledOverFreshRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

// range(0): 0 plain, 1 TLS.
void BM_LargeBodyOverCurl(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  const uint64_t total = LargeBodyBytes();
  const std::string url = tls ? Origin::Get().TlsUrl("/large.bin") : Origin::Get().PlainUrl("/large.bin");
  double client_s = 0, curl_s = 0;
  for (auto _ : state) {
    ClientEnv env;
    auto start = std::chrono::steady_clock::now();
    if (Fetch(&env, url) != total) throw std::runtime_error("short body");
    client_s += Seconds(start);
    curl_s += CurlSeconds(url, total);
  }
  const double mb = static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6;
  state.SetLabel(tls ? "tls" : "plain");
  state.counters["client_MBps"] = mb / client_s;
  state.counters["curl_MBps"] = mb / curl_s;
  state.counters["ratio"] = curl_s / client_s;  // client MB/s over curl MB/s
}
BENCHMARK(BM_LargeBodyOverCurl)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The private framing against an in-bench peer; curl (which cannot speak it)
// fetches the same size over plain HTTP from nginx.
void BM_PrivateFrameBodyOverCurl(benchmark::State& state) {
  constexpr size_t kFramePlainBytes = 1 << 20;
  const uint64_t total = LargeBodyBytes();
  zq::PrivateFrameKey key;
  for (int i = 0; i < 16; ++i) key.dictionary.push_back(static_cast<uint8_t>(0x35 + 7 * i));
  key.aes_key = "bench-key-16byte";
  key.aes_iv = "bench-iv-16bytes";
  key.index = 3;
  // The body is all zeros (as the sparse file), so one frame serves every MiB.
  std::string head_frame, body_frame;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
  const std::string zeros(kFramePlainBytes, '\0');
  if (zq::private_frame::Encode(reinterpret_cast<const uint8_t*>(head.data()), head.size(), key,
                                1, &head_frame) < 0 ||
      zq::private_frame::Encode(reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size(), key,
                                2, &body_frame) < 0) {
    throw std::runtime_error("encode");
  }
  auto request_complete = [&key](const std::string& got) {
    zq::private_frame::Decoded d =
        zq::private_frame::Decode(reinterpret_cast<const uint8_t*>(got.data()), got.size(), key);
    return d.code != zq::private_frame::kNeedMore;
  };
  double client_s = 0, curl_s = 0;
  for (auto _ : state) {
    Peer peer(request_complete, [&](int fd) {
      if (!SendAll(fd, head_frame.data(), head_frame.size())) return;
      for (uint64_t sent = 0; sent < total; sent += kFramePlainBytes) {
        if (!SendAll(fd, body_frame.data(), body_frame.size())) return;
      }
    });
    ClientEnv env;
    env.context.SetPrivateKey(key.dictionary, key.aes_key, key.aes_iv, key.index);
    auto start = std::chrono::steady_clock::now();
    uint64_t got = Fetch(&env, peer.Url("/large.bin"),
                         [](zq::AsyncClient* c) { c->enable_private_protocol = true; });
    client_s += Seconds(start);
    if (got != total) throw std::runtime_error("short private body");
    curl_s += CurlSeconds(Origin::Get().PlainUrl("/large.bin"), total);
  }
  const double mb = static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["client_MBps"] = mb / client_s;
  state.counters["curl_MBps"] = mb / curl_s;
  state.counters["ratio"] = curl_s / client_s;  // framed client MB/s over curl plain MB/s
}
BENCHMARK(BM_PrivateFrameBodyOverCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

// Seconds for the client to take a chunked body of `payload` bytes sent as
// 16-byte chunks.
double ChunkedSeconds(uint64_t payload) {
  constexpr size_t kChunk = 16;
  constexpr size_t kChunksPerBlock = 1 << 16;
  std::string block;
  for (size_t i = 0; i < kChunksPerBlock; ++i) block += "10\r\n0123456789abcdef\r\n";
  Peer peer(HasBlankLine, [&](int fd) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size())) return;
    uint64_t chunks = payload / kChunk;
    while (chunks > 0) {
      size_t n = chunks < kChunksPerBlock ? static_cast<size_t>(chunks) : kChunksPerBlock;
      if (!SendAll(fd, block.data(), n * (block.size() / kChunksPerBlock))) return;
      chunks -= n;
    }
    SendAll(fd, "0\r\n\r\n", 5);
  });
  ClientEnv env;
  auto start = std::chrono::steady_clock::now();
  if (Fetch(&env, peer.Url("/chunked")) != payload) throw std::runtime_error("short chunked body");
  return Seconds(start);
}

void BM_ChunkedDecodingLinear(benchmark::State& state) {
  const uint64_t small = uint64_t{16} << 20, large = uint64_t{64} << 20;
  double small_s = 0, large_s = 0;
  for (auto _ : state) {
    small_s += ChunkedSeconds(small);
    large_s += ChunkedSeconds(large);
  }
  const double it = static_cast<double>(state.iterations());
  const double small_ns = small_s * 1e9 / (static_cast<double>(small) * it);
  const double large_ns = large_s * 1e9 / (static_cast<double>(large) * it);
  state.counters["ns_per_byte_16MiB"] = small_ns;
  state.counters["ns_per_byte_64MiB"] = large_ns;
  state.counters["ratio"] = large_ns / small_ns;  // about 1 when linear
}
BENCHMARK(BM_ChunkedDecodingLinear)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
