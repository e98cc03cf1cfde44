// libquendix.so as a host uses it: a C host process loads it by path and
// drives the exports; curl talks to the proxy it opens on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/tests/rss_measurable.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"
#include "quendix/src/core/proxy/tests/proxy_test_helper.h"
#include "quendix/src/core/proxy/tests/scripted_origin_helper.h"
#include "quendix/src/core/proxy/tests/settings_cache_helper.h"

namespace {

constexpr uint16_t kDefaultPort = 20017;

using CHost = zq_proxy_test::ProxyCHost;
using zq_proxy_test::CurlDownload;
using zq_proxy_test::Download;
using zq::test::PortHolder;
using zq_test::ShellOutput;

struct CurlReply {
  int code = 0;
  std::string head;
  std::string body;
};

// curl with its own options; the status, the response head and the body.
CurlReply CurlRun(const std::string& options, const std::string& url) {
  char head_path[] = "/tmp/proxy_e2e_head_XXXXXX";
  int fd = mkstemp(head_path);
  close(fd);
  std::string out = ShellOutput("curl -sS --max-time 5 -D " + std::string(head_path) + " -w '\\n%{http_code}' " +
                                options + " '" + url + "' 2>/dev/null");
  CurlReply c;
  size_t last = out.rfind('\n');
  if (last != std::string::npos) {
    c.code = atoi(out.c_str() + last + 1);
    c.body = out.substr(0, last);
  }
  FILE* f = fopen(head_path, "r");
  char buf[4096];
  size_t n;
  while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) c.head.append(buf, n);
  if (f) fclose(f);
  unlink(head_path);
  return c;
}

TEST(ProxyE2e, CHostAndCurlAgainstTheLibrary) {
  // Another program holds the default port: the proxy moves to the next one.
  PortHolder holder(kDefaultPort);
  bool next_was_free = PortHolder(kDefaultPort + 1).ok;

  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  std::string rewrite = host.Call("rewrite 2 https://origin.example/v/a.mp4?t=1");
  const std::string prefix = "rewrite 0 http://127.0.0.1:";
  ASSERT_EQ(rewrite.compare(0, prefix.size(), prefix), 0) << rewrite;
  int port = atoi(rewrite.c_str() + prefix.size());
  EXPECT_GT(port, kDefaultPort);
  if (next_was_free) {
    EXPECT_EQ(port, kDefaultPort + 1);
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(rewrite, prefix + std::to_string(port) + "/origin.example/v/a.mp4?t=1&zqmod=2&zqssl=1");
  std::string proxy_url = rewrite.substr(std::string("rewrite 0 ").size());

  // The proxy's own paths.
  std::string version = host.Call("version").substr(8);
  CurlReply c = CurlRun("", base + "/get_sdk_version");
  EXPECT_EQ(c.code, 200);
  EXPECT_EQ(c.body, version);
  EXPECT_NE(c.head.find("Content-Type: plain/text"), std::string::npos) << c.head;
  EXPECT_NE(c.head.find("Content-Length: " + std::to_string(version.size())), std::string::npos);
  EXPECT_EQ(CurlRun("", base + "/favicon.ico").code, 404);
  EXPECT_EQ(CurlRun("", base + "/").code, 404);

  // Requests reach their task type; a type not built in this library answers
  // 501 naming its class, never 200. Every task type is built and has its
  // own end-to-end tests; a HEAD gets the relay's 302.
  struct Case {
    const char* name;
    std::string options;
    std::string url;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"HEAD", "-I", proxy_url, 302, ""},
      {"POST", "-X POST -d x", proxy_url, 405, ""},
      {"foreign Host header", "-H 'Host: evil.example:" + std::to_string(port) + "'", proxy_url, 421, ""},
      {"rebound name", "--resolve evil.example:" + std::to_string(port) + ":127.0.0.1",
       "http://evil.example:" + std::to_string(port) + "/h/a.mp4", 421, ""},
      {"localhost", "-I", "http://localhost:" + std::to_string(port) + "/h/a.mp4", 302, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CurlReply r = CurlRun(k.options, k.url);
    EXPECT_EQ(r.code, k.code) << r.head;
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body + " is not available in this build\n");
    }
  }

  // HEAD: by default a 302 to the origin with exactly Connection and
  // Location; the proxy URL marked the origin as https and it stays https.
  CurlReply head = CurlRun("-I", proxy_url);
  EXPECT_EQ(head.code, 302);
  EXPECT_EQ(head.head, "HTTP/1.1 302 Found\r\nConnection: close\r\n"
                       "Location: https://origin.example/v/a.mp4?t=1\r\n\r\n");

  // The host's side: information, stop and preload requests.
  EXPECT_EQ(host.Call("info"), "info 0 []");
  EXPECT_EQ(host.Call("info " + proxy_url), "info 0 ");
  EXPECT_EQ(host.Call("stop https://origin.example/v/a.mp4"), "stop 0");
  EXPECT_EQ(host.Call("preload 0 -1 https://origin.example/v/a.mp4"), "preload 0");
  EXPECT_EQ(host.Call("rewrite 2 ftp://origin.example/a"), "rewrite -1 -");

  // No peer source in this build: the package task sends the player to the
  // origin at once.
  CurlReply package = CurlRun("", base + "/h/a.bin?zqtt=12");
  EXPECT_EQ(package.code, 302);
  EXPECT_NE(package.head.find("Location: http://h/a.bin\r\n"), std::string::npos) << package.head;
  EXPECT_NE(package.head.find("Content-Length: 0\r\n"), std::string::npos) << package.head;

  EXPECT_EQ(host.Call("close"), "close 0");
  EXPECT_EQ(CurlRun("", base + "/get_sdk_version").code, 0);  // nothing listens
}

// The installer's road: a host rewrites an https URL of a file on a local
// TLS origin, and curl downloads the proxy URL, whole, resumed and in ranges.
class ProxyRoadE2e : public zq_proxy_test::TlsOriginSuite<ProxyRoadE2e> {
 protected:
  static constexpr uint64_t kBigSize = uint64_t{1} << 30;
  // Read at 4 MB/s: a download of a few seconds, well beyond what the
  // loopback socket buffers hold.
  static constexpr uint64_t kMidSize = uint64_t{24} << 20;
  // Sparse, so offsets past 4 GiB cost nothing to serve.
  static constexpr uint64_t kHugeSize = (uint64_t{5} << 30) + 123;

  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(MakeScratchAndCa("zqroad"));
    ASSERT_TRUE(WriteRandomFile(dir_->File("www/big.bin"), kBigSize));
    ASSERT_TRUE(WriteRandomFile(dir_->File("www/mid.bin"), kMidSize));
    ASSERT_EQ(truncate_file(dir_->File("www/huge.bin"), kHugeSize), 0);
    ASSERT_TRUE(WriteRandomFile(dir_->File("www/1k.bin"), 1024));
    ASSERT_TRUE(WriteRandomFile(dir_->File("www/3m.bin"), uint64_t{3} << 20));
    // The Range header of every request, for the download tasks' range sizes.
    StartOrigin(0, "zqrange '$uri $http_range $status'", "range.log");
  }

  static int truncate_file(const std::string& path, uint64_t size) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) return -1;
    int rc = ftruncate(fd, static_cast<off_t>(size));
    close(fd);
    return rc;
  }

  // Pseudo-random bytes, written in large blocks so 1 GiB takes a second.
  static bool WriteRandomFile(const std::string& path, uint64_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::vector<uint64_t> block((8 << 20) / sizeof(uint64_t));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (uint64_t written = 0; ok && written < size;) {
      for (uint64_t& v : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(size - written, block.size() * 8));
      ok = fwrite(block.data(), 1, n, f) == n;
      written += n;
    }
    return fclose(f) == 0 && ok;
  }

  static std::string Slice(const std::string& path, uint64_t start, uint64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = pread(fd, &out[0], out.size(), static_cast<off_t>(start));
    close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  static std::string Sha256(const std::string& path) {
    std::string out = ShellOutput("sha256sum '" + path + "'");
    return out.substr(0, out.find(' '));
  }

  static uint64_t RssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 6, "VmRSS:") == 0) return std::stoull(line.substr(6));
    }
    return 0;
  }

  // A player reading url at 2 MB/s for 4 s into dir_/out_name: the bytes it
  // read, and the host's largest RSS meanwhile raised into max_kib.
  static void ReadSlowly(pid_t host, const std::string& url, const std::string& out_name, uint64_t* max_kib,
                         std::string* head) {
    const std::string out = dir_->File(out_name);
    pid_t curl = fork();
    if (curl == 0) {
      execlp("curl", "curl", "-s", "--limit-rate", "2M", "-o", out.c_str(), url.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(curl, 0);
    for (int i = 0; i < 40; ++i) {  // 4 s
      usleep(100000);
      *max_kib = std::max(*max_kib, RssKiB(host));
    }
    kill(curl, SIGTERM);
    int status = 0;
    waitpid(curl, &status, 0);
    *head = ReadAll(out);
    unlink(out.c_str());
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string ProxyUrl(CHost* host, const std::string& name) {
    return host->Rewrite(2, "https://127.0.0.1:" + std::to_string(nginx_->https_port()) + "/" + name);
  }
};

TEST_F(ProxyRoadE2e, WholeResumedAndRangedDownloadsThroughTheCHost) {
  // The "empty suffix" case below needs the task of the range before it,
  // kept for the keep time after its answer: 1 s by default, which a busy
  // machine's curl start can outlast. Here it is a minute.
  const std::string cfg = dir_->File("keep-cfg");
  ASSERT_EQ(mkdir(cfg.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(zq_proxy_test::WriteSettingsCache(cfg, R"({"play":{"delete_task_time":60000}})"));
  CHost host;
  ASSERT_EQ(host.Call("path " + cfg), "path 0");
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string big = dir_->File("www/big.bin");
  const std::string url = ProxyUrl(&host, "big.bin");
  ASSERT_FALSE(url.empty());
  const std::string want_sha = Sha256(big);

  // The whole file.
  const std::string out = dir_->File("out.bin");
  Download whole = CurlDownload("", url, out, 60);
  EXPECT_EQ(whole.code, 200) << whole;
  EXPECT_EQ(whole.headers["content-length"], std::to_string(kBigSize));
  EXPECT_EQ(whole.headers["server"], "Quendix");
  EXPECT_EQ(Sha256(out), want_sha) << whole;

  // An interrupted download continued by curl -C - (a Range from its size).
  const uint64_t kept = (uint64_t{300} << 20) + 12345;
  ASSERT_EQ(truncate(out.c_str(), static_cast<off_t>(kept)), 0);
  Download resumed = CurlDownload("-C -", url, out, 60);
  EXPECT_EQ(resumed.code, 206) << resumed;
  EXPECT_EQ(resumed.headers["content-range"], "bytes " + std::to_string(kept) + "-" +
                                                  std::to_string(kBigSize - 1) + "/" +
                                                  std::to_string(kBigSize));
  EXPECT_EQ(Sha256(out), want_sha) << resumed;
  unlink(out.c_str());

  // Ranges; the large file shows offsets past 32 bits.
  const std::string huge_url = ProxyUrl(&host, "huge.bin");
  const uint64_t n = kBigSize;
  const uint64_t h = kHugeSize;
  struct Case {
    const char* name;
    std::string url;
    std::string file;
    std::string range;
    int code;
    uint64_t first, last, total;
  };
  const Case cases[] = {
      {"open-ended", url, big, "bytes=" + std::to_string(n - 1000) + "-", 206, n - 1000, n - 1, n},
      {"closed", url, big, "bytes=100-1099", 206, 100, 1099, n},
      {"suffix", url, big, "bytes=-777", 206, n - 777, n - 1, n},
      // Right after a finished range: the task (and its size) is kept for
      // its keep time, where a 416 keeps it only briefly.
      {"empty suffix", url, big, "bytes=-0", 416, 0, 0, n},
      {"past 4 GiB, open-ended", huge_url, "", "bytes=" + std::to_string(h - 4096) + "-", 206,
       h - 4096, h - 1, h},
      {"past 4 GiB, closed", huge_url, "",
       "bytes=" + std::to_string(h - 9000) + "-" + std::to_string(h - 1000), 206, h - 9000,
       h - 1000, h},
      {"past 4 GiB, suffix", huge_url, "", "bytes=-5000", 206, h - 5000, h - 1, h},
      {"start at the size", url, big, "bytes=" + std::to_string(n) + "-", 416, 0, 0, n},
      {"start beyond the size", huge_url, "", "bytes=" + std::to_string(h + 10) + "-", 416, 0, 0,
       h},
  };
  const std::string part = dir_->File("part.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Download d = CurlDownload("-H 'Range: " + c.range + "'", c.url, part);
    EXPECT_EQ(d.code, c.code) << d;
    EXPECT_EQ(d.headers["server"], "Quendix");
    EXPECT_EQ(d.headers["connection"], "close");
    std::string body = ReadAll(part);
    if (c.code == 416) {
      EXPECT_EQ(d.headers["content-range"], "bytes */" + std::to_string(c.total));
      EXPECT_TRUE(body.empty()) << d;
      continue;
    }
    const uint64_t length = c.last - c.first + 1;
    EXPECT_EQ(d.headers["content-range"], "bytes " + std::to_string(c.first) + "-" +
                                              std::to_string(c.last) + "/" +
                                              std::to_string(c.total));
    EXPECT_EQ(d.headers["content-length"], std::to_string(length));
    const std::string want =
        c.file.empty() ? std::string(static_cast<size_t>(length), '\0') : Slice(c.file, c.first, length);
    EXPECT_TRUE(body == want) << "body of " << body.size() << " bytes differs; " << d;
  }
  unlink(part.c_str());
  EXPECT_EQ(host.Call("close"), "close 0");
}

// A player reading at 2 MB/s from a fast origin: the host's memory stays
// near the task's queue bound instead of filling with the file.
TEST_F(ProxyRoadE2e, SlowReaderKeepsHostMemoryBounded) {
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string url = ProxyUrl(&host, "big.bin");
  ASSERT_FALSE(url.empty());
  const uint64_t base_kib = RssKiB(host.pid());
  ASSERT_GT(base_kib, 0u);

  uint64_t max_kib = base_kib;
  std::string head;
  ASSERT_NO_FATAL_FAILURE(ReadSlowly(host.pid(), url, "slow.bin", &max_kib, &head));
  // The player read a few MB; an unbounded task would hold most of 1 GiB.
  EXPECT_GT(head.size(), 1u << 20);
  EXPECT_LT(head.size(), 64u << 20);
  // Paused and resumed many times, the source still gave the file's bytes
  // in order.
  EXPECT_TRUE(head == Slice(dir_->File("www/big.bin"), 0, head.size()))
      << head.size() << " bytes differ from the file's start";
  if (zq_test::kRssMeasurable) {
    EXPECT_LT(max_kib - base_kib, 64u << 10) << "RSS grew from " << base_kib << " KiB to "
                                             << max_kib << " KiB";
  }
  EXPECT_EQ(host.Call("close"), "close 0");
}

// A GET of url ("http://127.0.0.1:port/..."), read until the server closes
// the connection; only then is this end closed. The answer's status and
// body; status 0 when the answer did not end within timeout_s.
CurlReply GetUntilServerCloses(const std::string& url, int timeout_s) {
  CurlReply c;
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return c;
  const int port = atoi(url.c_str() + prefix.size());
  const size_t slash = url.find('/', prefix.size());
  const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return c;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return c;
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  char buf[65536];
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
    closed = n <= 0;
  }
  close(fd);
  const size_t end = answer.find("\r\n\r\n");
  if (!closed || end == std::string::npos || answer.compare(0, 9, "HTTP/1.1 ") != 0) return c;
  c.code = atoi(answer.c_str() + 9);
  c.head = answer.substr(0, end);
  c.body = answer.substr(end + 4);
  return c;
}

// A host that closes the library right after serving downloads and opens it
// again at once gets the same port back, although the connections it just
// closed sit in TIME_WAIT on that port. The port is the first free one from
// the base, which other hosts on the machine (tests running beside this one)
// may take or free between the close and the reopen: a round where they did
// is run again.
TEST_F(ProxyRoadE2e, ReopenRightAfterDownloadsKeepsThePort) {
  CHost host;
  const std::string prefix = "http://127.0.0.1:";
  const std::string out = dir_->File("reopen.bin");
  const std::string want = Sha256(dir_->File("www/3m.bin"));
  const std::string file = Slice(dir_->File("www/3m.bin"), 0, uint64_t{3} << 20);
  auto listening_on = [](int port) {
    return !ShellOutput("ss -Htln '( sport = :" + std::to_string(port) + " )'").empty();
  };
  constexpr int kRounds = 5;
  int round = 0;
  for (; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(host.Call("open"), "open 0");
    const std::string url = ProxyUrl(&host, "3m.bin");
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const int port = atoi(url.c_str() + prefix.size());
    ASSERT_GT(port, 0);
    // The proxy closes each answered connection; curl, which has the whole
    // body by then, may close first on a busy machine and keep the
    // TIME_WAIT on its own side. This player waits for the proxy's close,
    // so each of the proxy's connections is the one that waits out
    // TIME_WAIT.
    const std::string port_text = ":" + std::to_string(port);
    for (int i = 0; i < 3; ++i) {
      const CurlReply got = GetUntilServerCloses(url, 30);
      EXPECT_EQ(got.code, 200) << got.head;
      EXPECT_TRUE(got.body == file) << got.body.size() << " bytes, not the file's";
    }
    EXPECT_EQ(host.Call("close"), "close 0");
    // Connections the proxy closed first wait out TIME_WAIT on its port:
    // what a bind without address reuse runs into.
    const std::string waiting =
        ShellOutput("ss -Htan state time-wait '( sport = :" + std::to_string(port) + " )'");
    EXPECT_NE(waiting.find(port_text), std::string::npos) << "no TIME_WAIT to bind past";

    ASSERT_EQ(host.Call("open"), "open 0");
    const std::string again = ProxyUrl(&host, "3m.bin");
    ASSERT_EQ(again.rfind(prefix, 0), 0u) << again;
    const int other = atoi(again.c_str() + prefix.size());
    if (other != port) {
      // Another host took the port meanwhile, or freed a lower one; else
      // the TIME_WAIT kept this host off its port.
      const bool moved = (other > port && listening_on(port)) || other < port;
      EXPECT_TRUE(moved) << "port " << port << " free but the reopen took " << other;
      EXPECT_EQ(host.Call("close"), "close 0");
      if (!moved) return;
      continue;
    }
    Download d = CurlDownload("", again, out, 30);
    EXPECT_EQ(d.code, 200) << d;
    EXPECT_EQ(Sha256(out), want);
    unlink(out.c_str());
    EXPECT_EQ(host.Call("close"), "close 0");
    break;
  }
  EXPECT_LT(round, kRounds) << "other hosts moved the port in every round";
}

// Many distinct downloads at once on a freshly opened library, as a host
// starts a batch: every one byte-exact from a single origin fetch. A first
// burst used to run the origin connections into their connect and receive
// timers while the network thread copied and faulted in fresh memory: files
// were fetched twice and some answered 302 with no bytes.
// The host's descriptor limit drops to 256 while 400 connections to the
// proxy are held: accepting fails for want of descriptors, the proxy keeps
// its port, and a URL rewritten before downloads whole once the connections
// are gone.
TEST_F(ProxyRoadE2e, RewrittenUrlServedAfterTheHostRanOutOfDescriptors) {
  constexpr rlim_t kHostDescriptors = 256;
  constexpr int kHeld = 400;
  const std::string log_path = dir_->File("descriptors_host.log");
  CHost host("quendix_proxy_c_host", log_path, ca_->ca_file());
  ASSERT_EQ(host.Call("log 2"), "log 0");
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string url = ProxyUrl(&host, "3m.bin");
  ASSERT_FALSE(url.empty());
  const int port = atoi(url.c_str() + strlen("http://127.0.0.1:"));
  ASSERT_GT(port, 0);
  rlimit limit{};
  ASSERT_EQ(prlimit(host.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = kHostDescriptors;
  ASSERT_EQ(prlimit(host.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));  // completes in the backlog
    held.push_back(fd);
  }
  bool exhausted = false;
  for (int i = 0; i < 200 && !exhausted; ++i) {
    exhausted = ReadAll(log_path).find("accept failed: Too many open files") != std::string::npos;
    if (!exhausted) usleep(50000);
  }
  EXPECT_TRUE(exhausted) << ReadAll(log_path).substr(0, 4000);
  for (int fd : held) close(fd);

  const std::string out = dir_->File("after_exhaustion.bin");
  Download d = CurlDownload("", url, out, 30);
  EXPECT_EQ(d.code, 200);
  EXPECT_EQ(Sha256(out), Sha256(dir_->File("www/3m.bin")));
  EXPECT_EQ(ProxyUrl(&host, "1k.bin").rfind("http://127.0.0.1:" + std::to_string(port) + "/", 0), 0u);
  const std::string log = ReadAll(log_path);
  EXPECT_EQ(log.find("listen failed"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("[PM] server listen error"), std::string::npos);
  EXPECT_EQ(host.Call("close"), "close 0");
}

TEST_F(ProxyRoadE2e, BurstOfDistinctDownloadsOnAFreshLibrary) {
  // A sanitizer build's network thread is several times slower: a quarter
  // of the burst loads it as much.
  constexpr int kFiles = zq_proxy_test::kSanitizerBuild ? 50 : 200;
  constexpr uint64_t kFileSize = 512 << 10;
  std::vector<uint64_t> block(kFileSize / sizeof(uint64_t));
  for (int i = 0; i < kFiles; ++i) {  // distinct bytes, so a crossed answer shows
    uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(i) * 0x2545F4914F6CDD1Dull;
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    std::ofstream(dir_->File("www/burst-" + std::to_string(i) + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kFileSize));
  }
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string config = dir_->File("burst.curl");
  {
    std::ofstream out(config);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "burst-" + std::to_string(i) + ".bin";
      out << "url = \"" << ProxyUrl(&host, name) << "\"\noutput = \"" << dir_->File("got-" + name)
          << "\"\n";
    }
  }
  // One line a transfer: its file, status, curl's exit code and the bytes it got.
  const std::string lines = ShellOutput(
      "curl -sS --max-time " + std::to_string(60 * zq_proxy_test::kCurlTimeScale) +
      " --parallel --parallel-immediate --parallel-max " + std::to_string(kFiles) +
      " -w '%{filename_effective} %{http_code} %{exitcode} %{size_download}\\n' -K '" + config + "' 2>/dev/null");
  std::map<std::string, int> by_code;
  std::map<std::string, std::string> seen;  // "burst-N.bin" -> what curl saw of it
  std::istringstream in(lines);
  for (std::string file, code, exit_code, bytes; in >> file >> code >> exit_code >> bytes;) {
    ++by_code[code];
    seen[file.substr(file.rfind("got-") + 4)] =
        "status " + code + ", curl exit " + exit_code + ", " + bytes + " bytes received";
  }
  EXPECT_EQ(by_code["200"], kFiles) << lines.size() << " bytes of transfer lines, 302: " << by_code["302"];
  int exact = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "burst-" + std::to_string(i) + ".bin";
    const std::string got = ReadAll(dir_->File("got-" + name));
    if (got == ReadAll(dir_->File("www/" + name))) {
      ++exact;
    } else {
      ADD_FAILURE() << name << " differs: " << got.size() << " bytes written; " << seen[name];
    }
    unlink(dir_->File("got-" + name).c_str());
  }
  EXPECT_EQ(exact, kFiles);
  // nginx logs a request once its answer is written; the last may trail curl.
  std::map<std::string, int> fetches;
  for (int wait = 0; wait < 50; ++wait) {
    fetches.clear();
    std::ifstream log(dir_->File("range.log"));
    for (std::string line; std::getline(log, line);) {
      if (line.compare(0, 7, "/burst-") == 0) ++fetches[line.substr(0, line.find(' '))];
    }
    if (fetches.size() == static_cast<size_t>(kFiles)) break;
    usleep(100000);
  }
  EXPECT_EQ(fetches.size(), static_cast<size_t>(kFiles));
  for (const auto& f : fetches) EXPECT_EQ(f.second, 1) << f.first << ": " << seen[f.first.substr(1)];
  EXPECT_EQ(host.Call("close"), "close 0");
}

// A JSON number field of a snapshot text; -1 when absent.
long long JsonNumber(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return atoll(json.c_str() + at + key.size() + 3);
}

std::string JsonString(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// The host's information query while curl downloads through the proxy and
// after the task ended: each read gives the bytes since the previous read,
// so the reads add up to the file, and the last names the CDN source.
TEST_F(ProxyRoadE2e, InfoReportsTheDownloadWhileItRunsAndAfterItEnds) {
  // The task runs as long as its CDN download: the origin sends at 4 MB/s,
  // so the task runs about 6 s however fast the machine fetches from
  // loopback (an unpaced origin gave the task 2 s, and on a busy machine
  // that left one periodic snapshot while curl still read its buffers).
  zq_test::NginxServer paced;
  zq_test::NginxServer::Options options;
  options.root_dir = dir_->File("www");
  options.http_port = -1;
  options.https_port = 0;
  options.tls_sites = {{"", ca_->cert_file("origin"), ca_->key_file("origin")}};
  options.extra_http_config = "  limit_rate 4m;\n";
  ASSERT_TRUE(paced.Start(options)) << paced.error_log();
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string origin = "https://127.0.0.1:" + std::to_string(paced.https_port()) + "/mid.bin";
  const std::string url = host.Rewrite(2, origin);
  ASSERT_FALSE(url.empty());
  const std::string out = dir_->File("mid.out");
  pid_t curl = fork();
  if (curl == 0) {
    execlp("curl", "curl", "-s", "--limit-rate", "4M", "-o", out.c_str(), url.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(curl, 0);
  const std::string prefix = "info 0 ";
  uint64_t sum = 0;
  int reads_while_running = 0;
  double top_speed = 0;
  std::string last;
  auto read_info = [&] {
    std::string answer = host.Call("info " + url);
    EXPECT_EQ(answer.compare(0, prefix.size(), prefix), 0) << answer;
    std::string json = answer.substr(std::min(answer.size(), prefix.size()));
    if (json.empty()) return false;
    EXPECT_EQ(JsonString(json, "url"), origin) << json;
    long long cdn = JsonNumber(json, "down_cdn");
    EXPECT_GE(cdn, 0) << json;
    sum += static_cast<uint64_t>(std::max(cdn, 0LL));
    last = json;
    return true;
  };
  int status = 0;
  while (waitpid(curl, &status, WNOHANG) == 0) {
    usleep(400000);
    if (read_info()) {
      ++reads_while_running;
      size_t at = last.find("\"down_cdn_speed\":");
      if (at != std::string::npos) top_speed = std::max(top_speed, atof(last.c_str() + at + 17));
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(reads_while_running, 2) << "a snapshot every second while the task runs";
  EXPECT_GT(top_speed, 0.0);
  // The task's stop leaves one more snapshot: the rest of the bytes.
  for (int i = 0; i < 30 && sum < kMidSize; ++i) {
    usleep(100000);
    read_info();
  }
  EXPECT_EQ(sum, kMidSize);
  EXPECT_EQ(JsonString(last, "ip"), "127.0.0.1") << last;
  // A snapshot made before the first range ended has no range result yet.
  long long cdn_status = JsonNumber(last, "cdn_status");
  EXPECT_TRUE(cdn_status == 206 || cdn_status == 0) << last;
  EXPECT_EQ(Sha256(out), Sha256(dir_->File("www/mid.bin")));
  unlink(out.c_str());
  EXPECT_EQ(host.Call("close"), "close 0");
}

}  // namespace

namespace {

// The Range headers nginx logged for `uri` (as "bytes=a-b"), in order.
std::vector<std::string> LoggedRanges(const std::string& log, const std::string& uri) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, uri.size() + 1, uri + " ") != 0) continue;
    std::string rest = line.substr(uri.size() + 1);
    out.push_back(rest.substr(0, rest.rfind(' ')));
  }
  return out;
}

// "bytes=a-b" lengths.
std::vector<uint64_t> RangeLengths(const std::vector<std::string>& ranges) {
  std::vector<uint64_t> out;
  for (const std::string& r : ranges) {
    unsigned long long a = 0, b = 0;
    if (sscanf(r.c_str(), "bytes=%llu-%llu", &a, &b) == 2) out.push_back(b - a + 1);
  }
  return out;
}

}  // namespace

// The download task (zqtt=4) through the C host: whole, resumed and ranged
// downloads are byte-identical, the short answers have their heads, and
// nginx sees the growing CDN ranges.
TEST_F(ProxyRoadE2e, DownloadTaskServesFilesInGrowingCdnRanges) {
  // Large enough for the download task's ranges to pass their tenfold
  // growth (72 MB in ten ranges) and run at the cap for a few more; a
  // larger file only repeats the cap.
  const uint64_t kGrowSize = uint64_t{128} << 20;
  ASSERT_TRUE(WriteRandomFile(dir_->File("www/grow.bin"), kGrowSize));
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string range_log = dir_->File("range.log");
  const std::string out = dir_->File("gdt.bin");
  for (const char* zqtt : {"4", "6"})
  for (const char* name : {"1k.bin", "3m.bin", "grow.bin"}) {
    SCOPED_TRACE(std::string("zqtt ") + zqtt + " " + name);
    const std::string file = dir_->File(std::string("www/") + name);
    const uint64_t n = static_cast<uint64_t>(std::ifstream(file, std::ios::ate | std::ios::binary).tellg());
    const std::string url = ProxyUrl(&host, name) + "&zqtt=" + zqtt;
    ASSERT_EQ(truncate(range_log.c_str(), 0), 0);
    const std::string want_sha = Sha256(file);
    Download whole = CurlDownload("", url, out, 120);
    EXPECT_EQ(whole.code, 200) << whole;
    EXPECT_EQ(whole.headers["content-length"], std::to_string(n));
    EXPECT_EQ(whole.headers["content-range"],
              "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n));
    EXPECT_EQ(Sha256(out), want_sha) << whole;
    if (n == kGrowSize) {
      std::vector<uint64_t> lengths = RangeLengths(LoggedRanges(range_log, "/grow.bin"));
      ASSERT_GE(lengths.size(), 12u);
      for (size_t i = 0; i + 1 < lengths.size(); ++i) {
        // Download: 1310720 growing by one step per range up to ten times.
        // Mixed: 1310720 until the size is known, then 5 % of the file.
        const uint64_t want = zqtt[0] == '4' ? uint64_t{1310720} * std::min<uint64_t>(i + 1, 10)
                              : i == 0       ? uint64_t{1310720}
                                             : kGrowSize * 5 / 100;
        EXPECT_EQ(lengths[i], want) << i;
      }
    }
    // Resumed after a cut.
    const uint64_t kept = n / 3 + 7;
    ASSERT_EQ(truncate(out.c_str(), static_cast<off_t>(kept)), 0);
    Download resumed = CurlDownload("-C -", url, out, 120);
    EXPECT_EQ(resumed.code, 206) << resumed;
    EXPECT_EQ(resumed.headers["content-range"], "bytes " + std::to_string(kept) + "-" +
                                                    std::to_string(n - 1) + "/" +
                                                    std::to_string(n));
    EXPECT_EQ(Sha256(out), want_sha) << resumed;

    struct Case {
      const char* name;
      std::string range;
      int code;
      uint64_t first, last;
    };
    const Case cases[] = {
        {"closed", "100-199", 206, 100, 199},
        {"end past the size", std::to_string(n - 600) + "-" + std::to_string(n + 5000), 206,
         n - 600, n - 1},
        {"suffix", "-500", 206, n - 500, n - 1},
        {"inverted", "500-100", 416, 0, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Download d = CurlDownload("-r " + c.range, url, out);
      EXPECT_EQ(d.code, c.code) << d;
      EXPECT_EQ(d.headers["connection"], "close");
      std::string body = ReadAll(out);
      if (c.code == 416) {
        EXPECT_EQ(d.headers["content-length"], "0");
        EXPECT_TRUE(body.empty()) << d;
        continue;
      }
      EXPECT_EQ(d.headers["content-range"], "bytes " + std::to_string(c.first) + "-" +
                                                std::to_string(c.last) + "/" + std::to_string(n));
      EXPECT_TRUE(body == Slice(file, c.first, c.last - c.first + 1)) << d;
    }
  }

  // Up to 3 MiB requested: 256000-byte ranges with the same growth.
  ASSERT_EQ(truncate(range_log.c_str(), 0), 0);
  const std::string url = ProxyUrl(&host, "big.bin") + "&zqtt=4";
  Download d = CurlDownload("-r 0-3145727", url, out);
  EXPECT_EQ(d.code, 206) << d;
  EXPECT_TRUE(ReadAll(out) == Slice(dir_->File("www/big.bin"), 0, 3145728)) << d;
  std::vector<uint64_t> lengths = RangeLengths(LoggedRanges(range_log, "/big.bin"));
  ASSERT_GE(lengths.size(), 4u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 256000 * (i + 1)) << i;

  // Request mode 8: 102400-byte ranges without growth.
  ASSERT_EQ(truncate(range_log.c_str(), 0), 0);
  std::string answer = host.Call("rewrite 8 https://127.0.0.1:" +
                                 std::to_string(nginx_->https_port()) + "/3m.bin");
  ASSERT_EQ(answer.compare(0, 10, "rewrite 0 "), 0) << answer;
  d = CurlDownload("", answer.substr(10) + "&zqtt=4", out);
  EXPECT_EQ(d.code, 200) << d;
  EXPECT_TRUE(ReadAll(out) == Slice(dir_->File("www/3m.bin"), 0, uint64_t{3} << 20)) << d;
  lengths = RangeLengths(LoggedRanges(range_log, "/3m.bin"));
  ASSERT_EQ(lengths.size(), 31u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 102400u) << i;

  // A missing file: nginx's 404 reaches the player without a body.
  d = CurlDownload("", ProxyUrl(&host, "missing.bin") + "&zqtt=4", out);
  EXPECT_EQ(d.code, 404) << d;
  EXPECT_EQ(d.headers["content-length"], "0");
  unlink(out.c_str());
  EXPECT_EQ(host.Call("close"), "close 0");
}

// A 2 MB/s reader of a 1 GiB download: the task suspends the CDN at the
// queue limit, the host's memory stays near it and the bytes are intact.
TEST_F(ProxyRoadE2e, DownloadTaskSlowReaderKeepsMemoryBounded) {
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string url = ProxyUrl(&host, "big.bin") + "&zqtt=4";
  const std::string out = dir_->File("slow.bin");
  pid_t curl = fork();
  if (curl == 0) {
    execlp("curl", "curl", "-s", "--limit-rate", "2M", "-r", "0-20971519", "-o", out.c_str(),
           url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(curl, 0);
  int status = 0;
  uint64_t peak = 0;
  while (waitpid(curl, &status, WNOHANG) == 0) {
    peak = std::max(peak, RssKiB(host.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(ReadAll(out), Slice(dir_->File("www/big.bin"), 0, 20971520));
  // The queue limit (10 MiB) plus one range in flight, plus the library.
  if (zq_test::kRssMeasurable) {
    EXPECT_LT(peak, uint64_t{80} * 1024) << "peak RSS KiB";
  }
  unlink(out.c_str());
  EXPECT_EQ(host.Call("close"), "close 0");
}

// CDN faults of the download task: ranges refused (nginx max_ranges 0) send
// the player to the origin; an origin that cannot be reached is tried
// cdn_retry_count + 1 times, cdn_retry_timeout apart, and then given up.
TEST_F(ProxyRoadE2e, DownloadTaskCdnFaults) {
  zq_test::NginxServer no_ranges;
  zq_test::NginxServer::Options options;
  options.root_dir = dir_->File("www");
  options.http_port = 0;
  options.extra_http_config = "  max_ranges 0;\n";
  ASSERT_TRUE(no_ranges.Start(options)) << no_ranges.error_log();
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string origin =
      "http://127.0.0.1:" + std::to_string(no_ranges.http_port()) + "/3m.bin";
  std::string answer = host.Call("rewrite 2 " + origin);
  ASSERT_EQ(answer.compare(0, 10, "rewrite 0 "), 0) << answer;
  const std::string out = dir_->File("fault.bin");
  Download d = CurlDownload("", answer.substr(10) + "&zqtt=4", out);
  EXPECT_EQ(d.code, 302) << d;
  EXPECT_EQ(d.headers["location"], origin);
  EXPECT_EQ(d.headers["content-length"], "0");

  // Nothing listens: four failed ranges, then the player, which has seen
  // nothing, is sent to the origin.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int dead_port = ntohs(addr.sin_port);
  close(fd);  // bound then closed: refuses connections
  answer = host.Call("rewrite 2 http://127.0.0.1:" + std::to_string(dead_port) + "/a.bin");
  ASSERT_EQ(answer.compare(0, 10, "rewrite 0 "), 0) << answer;
  auto t0 = std::chrono::steady_clock::now();
  d = CurlDownload("", answer.substr(10) + "&zqtt=4", out, 20);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(d.code, 302) << d;
  EXPECT_EQ(d.headers["location"], "http://127.0.0.1:" + std::to_string(dead_port) + "/a.bin");
  EXPECT_GE(waited, std::chrono::milliseconds(3500));
  EXPECT_LT(waited, std::chrono::seconds(15));
  unlink(out.c_str());
  EXPECT_EQ(host.Call("close"), "close 0");
}

using zq_proxy_test::ScriptedOrigin;

TEST_F(ProxyRoadE2e, DownloadTasksSurviveOrRefuseFaultyOrigins) {
  // A failed CDN range is asked again after cdn_retry_timeout, 1 s by
  // default; a tenth of it makes the same retries without the wait.
  const std::string cfg = dir_->File("faulty-cfg");
  ASSERT_EQ(mkdir(cfg.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(zq_proxy_test::WriteSettingsCache(cfg, R"({"gdt":{"crt":100},"gmt":{"crt":100}})"));
  CHost host;
  ASSERT_EQ(host.Call("path " + cfg), "path 0");
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string file = dir_->File("www/3m.bin");
  const uint64_t n = uint64_t{3} << 20;
  const std::string out = dir_->File("faulty.bin");
  struct Case {
    const char* fault;
    const char* zqtt;
    bool whole;  // the player gets every byte
  };
  const Case cases[] = {
      {"cut", "4", true},    {"cut", "6", true},     {"size", "4", false},
      {"size", "6", false},  {"offset", "4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " zqtt " + c.zqtt);
    ScriptedOrigin origin(file, c.fault, dir_->path());
    ASSERT_GT(origin.port(), 0);
    std::string answer = host.Call("rewrite 2 http://127.0.0.1:" + std::to_string(origin.port()) +
                                   "/3m.bin");
    ASSERT_EQ(answer.compare(0, 10, "rewrite 0 "), 0) << answer;
    Download d = CurlDownload("", answer.substr(10) + "&zqtt=" + c.zqtt, out, 20);
    EXPECT_EQ(d.code, 200) << d;
    const std::string body = ReadAll(out);
    if (c.whole) {
      EXPECT_TRUE(body == Slice(file, 0, n)) << d;
    } else {
      // Closed before the end; what arrived is the file's own prefix.
      EXPECT_LT(body.size(), n) << d;
      EXPECT_TRUE(body == Slice(file, 0, body.size())) << d;
    }
  }
  unlink(out.c_str());
  EXPECT_EQ(host.Call("close"), "close 0");
}

namespace {

// Phased play through the C host (zqtt=10), curl and ffmpeg as players,
// nginx serving ffmpeg-made media: identical bytes and frames, the first
// CDN range of a new task in nginx's log, and HEAD answered by redirect.
TEST_F(ProxyRoadE2e, PhasedPlayServesFfmpegMediaIdentically) {
  const std::string www = dir_->File("www");
  const std::string src =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=12 "
      "-f lavfi -i sine=frequency=440:duration=12 -shortest -c:v libx264 -preset ultrafast "
      "-g 25 -c:a aac ";
  ASSERT_EQ(0, std::system((src + www + "/tail.mp4").c_str()));
  ASSERT_EQ(0, std::system((src + "-movflags +faststart " + www + "/fast.mp4").c_str()));
  ASSERT_EQ(0, std::system(("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=6 "
                            "-c:a libmp3lame -b:a 128k -id3v2_version 3 -metadata title=t " +
                            www + "/a.mp3").c_str()));
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string direct_base = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/";
  for (const char* name : {"tail.mp4", "fast.mp4", "a.mp3"}) {
    SCOPED_TRACE(name);
    const std::string file = www + "/" + name;
    const std::string url = ProxyUrl(&host, name) + "&zqtt=10";
    const std::string out = dir_->File(std::string("phased_") + name);
    Download whole = CurlDownload("", url, out, 30);
    EXPECT_EQ(whole.code, 200) << whole;
    EXPECT_EQ(Sha256(out), Sha256(file)) << whole;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    const uint64_t n = static_cast<uint64_t>(st.st_size);
    struct Case {
      std::string range;
      uint64_t first, last;
    };
    const Case cases[] = {{"bytes=1000-50000", 1000, 50000},
                          {"bytes=-4000", n - 4000, n - 1},
                          {"bytes=" + std::to_string(n / 2) + "-", n / 2, n - 1}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.range);
      Download d = CurlDownload("-H 'Range: " + c.range + "'", url, out, 30);
      EXPECT_EQ(d.code, 206) << d;
      EXPECT_TRUE(ReadAll(out) == Slice(file, c.first, c.last - c.first + 1)) << d;
    }
    // The first range nginx saw for this file is 64 units of 8192 bytes.
    std::vector<std::string> logged = LoggedRanges(dir_->File("range.log"), std::string("/") + name);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], "bytes=0-524287");
    // HEAD gets a redirect to the origin, whatever the task type.
    Download head = CurlDownload("-I", url, out, 10);
    EXPECT_EQ(head.code, 302) << head;
    EXPECT_EQ(head.headers["location"], "https://127.0.0.1:" + std::to_string(nginx_->https_port()) + "/" + name);
  }
  // A seek: ffmpeg decodes the same frames through the proxy as straight
  // from nginx.
  const std::string seek = "ffmpeg -loglevel error -ss 6 -i '%s' -frames:v 20 -f framemd5 - 2>/dev/null";
  char direct_cmd[1024];
  char proxy_cmd[1024];
  snprintf(direct_cmd, sizeof(direct_cmd), seek.c_str(), (direct_base + "tail.mp4").c_str());
  const std::string proxied = ProxyUrl(&host, "tail.mp4") + "&zqtt=10";
  snprintf(proxy_cmd, sizeof(proxy_cmd), seek.c_str(), proxied.c_str());
  const std::string want = ShellOutput(direct_cmd);
  ASSERT_NE(want.find(", "), std::string::npos) << "ffmpeg read nothing from nginx";
  EXPECT_EQ(ShellOutput(proxy_cmd), want);
  EXPECT_EQ(host.Call("close"), "close 0");
}

}  // namespace

namespace {

// A 1 GiB MP4 whose moov comes last (ftyp, then one mdat over the rest),
// sparse so it costs nothing: read from the start its header never parses,
// which is when media times stay 0 and only the queue bound holds the task.
bool WriteMoovLastMp4(const std::string& path, uint64_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const unsigned char ftyp[24] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                                  0, 0, 2, 0,  'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
  const uint64_t mdat = size - 24 - 1024;  // a moov-sized tail stays after it
  unsigned char box[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  for (int i = 0; i < 8; ++i) box[8 + i] = static_cast<unsigned char>(mdat >> (56 - 8 * i));
  bool ok = fwrite(ftyp, 1, sizeof(ftyp), f) == sizeof(ftyp) &&
            fwrite(box, 1, sizeof(box), f) == sizeof(box);
  ok = fclose(f) == 0 && ok;
  return ok && truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

// A 2 MB/s player of a moov-last 1 GiB MP4 through the phased task, without
// host feedback: the proxy's memory stays near the task's queue bound.
TEST_F(ProxyRoadE2e, PhasedPlaySlowReaderKeepsMemoryBounded) {
  ASSERT_TRUE(WriteMoovLastMp4(dir_->File("www/moovlast.mp4"), kBigSize));
  CHost host;
  ASSERT_EQ(host.Call("open"), "open 0");
  const std::string url = ProxyUrl(&host, "moovlast.mp4") + "&zqtt=10";
  const uint64_t base_kib = RssKiB(host.pid());
  ASSERT_GT(base_kib, 0u);
  uint64_t max_kib = base_kib;
  std::string head;
  ASSERT_NO_FATAL_FAILURE(ReadSlowly(host.pid(), url, "slow.mp4", &max_kib, &head));
  EXPECT_GT(head.size(), 1u << 20);
  EXPECT_TRUE(head == Slice(dir_->File("www/moovlast.mp4"), 0, head.size()));
  if (zq_test::kRssMeasurable) {
    EXPECT_LT(max_kib - base_kib, 64u << 10) << "RSS grew from " << base_kib << " KiB to "
                                             << max_kib << " KiB";
  }
  EXPECT_EQ(host.Call("close"), "close 0");
  unlink(dir_->File("www/moovlast.mp4").c_str());
}

}  // namespace
