// libquendix.so as a host uses it: a C host process loads it by path and
// drives the exports; curl talks to the proxy it opens on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kBin = std::string(VELUNAI_BINARY_DIR) + "/bin";
constexpr uint16_t kDefaultPort = 20017;

std::string Run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int s = pclose(p);
  if (status) *status = s;
  return out;
}

// The C host with its stdin and stdout on pipes.
class CHost {
 public:
  CHost() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string host = kBin + "/quendix_proxy_c_host";
      std::string lib = kBin + "/libquendix.so";
      execl(host.c_str(), host.c_str(), lib.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~CHost() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }

  // One command, one answer line (without the newline); "" after 10 s.
  std::string Call(const std::string& command) {
    std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string answer = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return answer;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof(buf));
      if (n <= 0) break;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// Listens on 127.0.0.1:port while alive (false when the port is in use).
struct PortHolder {
  explicit PortHolder(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 4) == 0;
  }
  ~PortHolder() { close(fd); }
  int fd = -1;
  bool ok = false;
};

struct Curl {
  int code = 0;
  std::string head;
  std::string body;
};

// curl with its own options; the status, the response head and the body.
Curl CurlRun(const std::string& options, const std::string& url) {
  char head_path[] = "/tmp/proxy_e2e_head_XXXXXX";
  int fd = mkstemp(head_path);
  close(fd);
  std::string out = Run("curl -sS --max-time 5 -D " + std::string(head_path) + " -w '\\n%{http_code}' " +
                        options + " '" + url + "' 2>/dev/null");
  Curl c;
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
  if (next_was_free) EXPECT_EQ(port, kDefaultPort + 1);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(rewrite, prefix + std::to_string(port) + "/origin.example/v/a.mp4?t=1&zqmod=2&zqssl=1");
  std::string proxy_url = rewrite.substr(std::string("rewrite 0 ").size());

  // The proxy's own paths.
  std::string version = host.Call("version").substr(8);
  Curl c = CurlRun("", base + "/get_sdk_version");
  EXPECT_EQ(c.code, 200);
  EXPECT_EQ(c.body, version);
  EXPECT_NE(c.head.find("Content-Type: plain/text"), std::string::npos) << c.head;
  EXPECT_NE(c.head.find("Content-Length: " + std::to_string(version.size())), std::string::npos);
  EXPECT_EQ(CurlRun("", base + "/favicon.ico").code, 404);
  EXPECT_EQ(CurlRun("", base + "/").code, 404);

  // Requests reach their task type; a type not built in this library answers
  // 501 naming its class, never 200. The default task (mode 2, zqtt 7) is
  // built and has its own end-to-end tests.
  struct Case {
    const char* name;
    std::string options;
    std::string url;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"zqmod 1", "", base + "/h/a.mp4?zqmod=1", 501, "GuruPlayTask"},
      {"zqmod 3", "", base + "/h/a.m3u8?zqmod=3", 501, "GuruHlsTask"},
      {"zqmod 9", "", base + "/h/a.mpd?zqmod=9", 501, "GuruDashTask"},
      {"zqtt 4", "", base + "/h/a.bin?zqtt=4", 501, "GuruDownTask"},
      {"zqtt 6", "", base + "/h/a.bin?zqtt=6", 501, "GuruMixTask"},
      {"zqtt 10", "", base + "/h/a.bin?zqtt=10", 501, "StellarGuruTask"},
      {"zqtt 12", "", base + "/h/a.bin?zqtt=12", 501, "PureChunkTask"},
      {"HEAD", "-I", proxy_url, 501, ""},
      {"POST", "-X POST -d x", proxy_url, 405, ""},
      {"foreign Host header", "-H 'Host: evil.example:" + std::to_string(port) + "'", proxy_url, 421, ""},
      {"rebound name", "--resolve evil.example:" + std::to_string(port) + ":127.0.0.1",
       "http://evil.example:" + std::to_string(port) + "/h/a.mp4", 421, ""},
      {"localhost", "", "http://localhost:" + std::to_string(port) + "/h/a.mp4?zqtt=3", 501,
       "GuruPlayTask"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Curl r = CurlRun(k.options, k.url);
    EXPECT_EQ(r.code, k.code) << r.head;
    if (!k.body.empty()) EXPECT_EQ(r.body, k.body + " is not available in this build\n");
  }

  // The host's side: information, stop and preload requests.
  EXPECT_EQ(host.Call("info"), "info 0 []");
  EXPECT_EQ(host.Call("info " + proxy_url), "info 0 ");
  EXPECT_EQ(host.Call("stop https://origin.example/v/a.mp4"), "stop 0");
  EXPECT_EQ(host.Call("preload 0 -1 https://origin.example/v/a.mp4"), "preload 0");
  EXPECT_EQ(host.Call("rewrite 2 ftp://origin.example/a"), "rewrite -1 -");
  EXPECT_EQ(host.Call("close"), "close 0");
  EXPECT_EQ(CurlRun("", base + "/get_sdk_version").code, 0);  // nothing listens
}

}  // namespace
