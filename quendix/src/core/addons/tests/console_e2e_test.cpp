// The diagnostics console of the real libquendix.so: a C host opens the
// library, host key 10 points it at a TLS configuration service on loopback
// whose document turns the console on, curl sends the commands, and a small
// decoder of its own reads the log streams off raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/encoding.h"
#include "quendix/netlib/base/file_utils.h"
#include "quendix/netlib/base/tests/sanitizer_reports.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"
#include "quendix/src/core/tests/python_service.h"

namespace {

using zq::test::ReadAll;

constexpr int kFirstPort = 28600;  // this and the next are held: the console takes +2
constexpr int kConsolePort = kFirstPort + 2;
constexpr char kPage[] = "http://console.test.example:8080/console/index.html?host=";
constexpr char kPageOrigin[] = "http://console.test.example:8080";

// Serves doc.json (re-read per request) and counts requests; the ending
// kServeOverTlsPy puts it behind TLS.
constexpr char kConfigServerPy[] = R"PY(
import http.server, os, ssl, sys
root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        body = open(os.path.join(root, "doc.json"), "rb").read()
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
)PY";

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Listens on 127.0.0.1:port while alive.
struct PortHolder {
  explicit PortHolder(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 4) == 0;
  }
  ~PortHolder() { close(fd); }
  int fd = -1;
  bool ok = false;
};

// The console's C host; stderr (the library's log) goes to a file.
using CHost = zq_proxy_test::ProxyCHost;

class ConfigService {
 public:
  explicit ConfigService(const std::string& dir) : dir_(dir) {}
  bool Start(const zq_test::TestCa& ca, const std::string& doc) {
    std::ofstream(dir_ + "/server.py") << kConfigServerPy << zq::test::kServeOverTlsPy;
    std::ofstream(dir_ + "/doc.json") << doc;
    service_ = std::make_unique<zq::test::PythonService>(
        dir_ + "/server.out", std::vector<std::string>{"python3", dir_ + "/server.py", dir_,
                                                       ca.cert_file("cfg"), ca.key_file("cfg")});
    return service_->port() > 0;
  }
  int requests() const { return CountOf(ReadAll(dir_ + "/requests.log"), "\n"); }
  int port() const { return service_->port(); }

 private:
  std::string dir_;
  std::unique_ptr<zq::test::PythonService> service_;
};

// Where curl's files go: the suite's scratch folder.
std::string g_curl_dir = "/tmp";

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// curl with extra options; status, head and body.
Reply Curl(const std::string& options, const std::string& path, const std::string& body = "",
           bool post = true) {
  static int n = 0;
  const std::string& dir = g_curl_dir;
  const std::string body_file = dir + "/body" + std::to_string(++n);
  const std::string head_file = dir + "/head" + std::to_string(n);
  const std::string out_file = dir + "/out" + std::to_string(n);
  std::ofstream(body_file, std::ios::binary) << body;
  std::string command = "curl -sS --max-time 10 -o " + out_file + " -D " + head_file +
                        " -w '%{http_code}' " + options + (post ? " --data-binary @" + body_file : "") +
                        " 'http://127.0.0.1:" + std::to_string(kConsolePort) + path + "' 2>/dev/null";
  Reply r;
  r.status = atoi(zq_test::ShellOutput(command).c_str());
  r.head = ReadAll(head_file);
  r.body = ReadAll(out_file);
  unlink(body_file.c_str());
  unlink(head_file.c_str());
  unlink(out_file.c_str());
  return r;
}

Reply JsCmd(const std::string& body, const std::string& options = "") {
  return Curl(options, "/jscmd", body);
}

// One command over a raw socket, for bulk traffic (curl costs a process per
// request); the whole answer, head included.
std::string PostRaw(const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kConsolePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string request = "POST /jscmd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kConsolePort) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      ssize_t n;
      while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0) answer.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// The log-stream frame, decoded independently of the library's encoder.
struct Frame {
  uint64_t seq = 0;
  std::string text;
};

// One "/jscmd" stream read from a raw socket.
class StreamClient {
 public:
  ~StreamClient() {
    if (fd_ >= 0) close(fd_);
  }
  // rcvbuf > 0 shrinks the receive buffer before connecting.
  bool Open(const std::string& body, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kConsolePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    std::string request = "POST /jscmd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kConsolePort) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
  }
  // Reads for up to timeout_ms or until `want` frames have arrived in total.
  // False once the server closed the stream.
  bool Read(int timeout_ms, size_t want = SIZE_MAX) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (frames_.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      if (!head_.empty()) body_bytes_ += static_cast<size_t>(n);
      Decode();
    }
    return true;
  }
  bool HeadSeen() const { return !head_.empty(); }
  const std::string& head() const { return head_; }
  const std::vector<Frame>& frames() const { return frames_; }
  size_t body_bytes() const { return body_bytes_; }
  bool closed() const { return closed_; }
  bool bad() const { return bad_; }

 private:
  void Decode() {
    if (head_.empty()) {
      size_t end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = buffer_.substr(0, end + 4);
      buffer_.erase(0, end + 4);
      body_bytes_ = buffer_.size();
    }
    while (buffer_.size() >= 12) {
      const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
      uint32_t length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
      uint64_t seq = 0;
      for (int i = 4; i < 12; ++i) seq = (seq << 8) | b[i];
      if (length == 0) {
        bad_ = true;
        return;
      }
      if (buffer_.size() < 12 + static_cast<size_t>(length)) return;
      if (buffer_[11 + length] != '\n') bad_ = true;
      frames_.push_back(Frame{seq, buffer_.substr(12, length - 1)});
      buffer_.erase(0, 12 + length);
    }
  }

  int fd_ = -1;
  std::string buffer_;
  std::string head_;
  std::vector<Frame> frames_;
  size_t body_bytes_ = 0;
  bool closed_ = false;
  bool bad_ = false;
};

std::string ServedDocument() {
  return std::string(R"({"bxc":{"cons":{"ce":true,"cu":")") + kPage + R"(","clp":)" +
         std::to_string(kFirstPort) + R"(,"cbtc":5,"chlmc":5000,"csli":20}}})";
}

// One library process for the whole suite; the tests run in order and the
// last one closes it.
class ConsoleE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("console_e2e");
    g_curl_dir = dir_->path();
    ca_ = new zq_test::TestCa(dir_->path());
    ASSERT_TRUE(ca_->ok());
    ASSERT_TRUE(ca_->IssueServerCert("cfg", {"localhost"}));
    service_ = new ConfigService(dir_->path());
    ASSERT_TRUE(service_->Start(*ca_, ServedDocument()));
    held_[0] = new PortHolder(kFirstPort);
    held_[1] = new PortHolder(kFirstPort + 1);
    ASSERT_TRUE(held_[0]->ok && held_[1]->ok);
    zq_test::ChildSanitizerReportsToStderr();  // the host's go to its log, read at the end
    host_ = new CHost("quendix_console_c_host", LogPath(), ca_->ca_file());
    ASSERT_EQ(host_->Call("level 4"), "level 0");
    // With a cache folder the first check waits for the empty cache read and
    // then 2 s for an address source: time for key 10 to name our service.
    ASSERT_EQ(host_->Call("path " + dir_->path()), "path 0");
    ASSERT_EQ(host_->Call("open"), "open 0");
    const std::string api = std::string(R"({"rv_3.0.36.7":{"cfg":{"uu":"https://localhost:)") +
                            std::to_string(service_->port()) +
                            R"(/psdk_param?version=","ee":false}}})";
    ASSERT_EQ(host_->Call("str 10 " + zq::Base64Encode(api)), "str 0");
    bool up = false;
    for (int round = 0; round < 10 && !up; ++round) {
      // Later rounds restart the configuration check.
      if (round > 0) {
        ASSERT_EQ(host_->Call("net 1"), "net 0");
      }
      for (int i = 0; i < 80 && !up; ++i) {
        up = Curl("", "/jscmd", R"({"cmd":"Ping"})").status == 200;
        if (!up) usleep(50000);
      }
    }
    ASSERT_TRUE(up) << ReadAll(LogPath()).substr(0, 20000);
  }
  static void TearDownTestSuite() {
    delete host_;
    delete held_[0];
    delete held_[1];
    delete service_;
    delete ca_;
    delete dir_;
  }
  static std::string LogPath() { return dir_->path() + "/library.log"; }
  static std::string Log() { return ReadAll(LogPath()); }

  static zq_test::ScratchDir* dir_;
  static zq_test::TestCa* ca_;
  static ConfigService* service_;
  static PortHolder* held_[2];
  static CHost* host_;
};

zq_test::ScratchDir* ConsoleE2e::dir_ = nullptr;
zq_test::TestCa* ConsoleE2e::ca_ = nullptr;
ConfigService* ConsoleE2e::service_ = nullptr;
PortHolder* ConsoleE2e::held_[2] = {nullptr, nullptr};
CHost* ConsoleE2e::host_ = nullptr;

TEST_F(ConsoleE2e, ListensOnLoopbackAtTheFirstFreePort) {
  const std::string log = Log();
  EXPECT_NE(log.find("[CM] Listen port 28600 failed, try next."), std::string::npos);
  EXPECT_NE(log.find("[CM] Listen port 28601 failed, try next."), std::string::npos);
  EXPECT_NE(log.find("[CM] Listen port: 28602."), std::string::npos);
  const std::string listening = zq_test::ShellOutput("ss -Hltn 'sport = :28602'");
  EXPECT_NE(listening.find("127.0.0.1:28602"), std::string::npos) << listening;
  EXPECT_EQ(listening.find("0.0.0.0:28602"), std::string::npos) << listening;
}

TEST_F(ConsoleE2e, CommandsAnswerTheirExactBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ping", R"({"cmd":"Ping"})", R"({"msg":"ok","code":0})"},
      {"member names ignore case", R"({"CMD":"Ping"})", R"({"msg":"ok","code":0})"},
      {"command names do not", R"({"cmd":"ping"})", R"({"msg":"unsupport cmd","code":-2})"},
      {"basic info", R"({"cmd":"GetBasicInfo"})", R"({"data":{"version":"2.3.31.101"},"msg":"ok","code":0})"},
      {"task list", R"({"cmd":"GetTaskList"})", R"({"msg":"ok","code":0})"},
      {"log switch as a boolean", R"({"cmd":"SetLogEnable","data":{"log_enable":true}})",
       R"({"msg":"lost params","code":-3})"},
      {"log switch without data", R"({"cmd":"SetLogEnable"})", R"({"msg":"lost params","code":-3})"},
      {"log switch on", R"({"cmd":"SetLogEnable","data":{"log_enable":1}})", R"({"msg":"ok","code":0})"},
      {"not JSON", "cmd=Ping", R"({"msg":"params error","code":-1})"},
      {"empty body", "", R"({"msg":"params error","code":-1})"},
      {"cmd not a string", R"({"cmd":5})", R"({"msg":"params error","code":-1})"},
      {"a JSON array", R"([{"cmd":"Ping"}])", R"({"msg":"params error","code":-1})"},
      {"hosts not an array", R"({"cmd":"SetHosts","data":{"domain":"a"}})", R"({"msg":"lost params","code":-3})"},
      {"setting without data", R"({"cmd":"SetSetting"})", R"({"msg":"lost params","code":-3})"},
      {"interface without name", R"({"cmd":"InterfaceCall","data":{"interface":7}})",
       R"({"msg":"lost params","code":-3})"},
      {"interface data not an object", R"({"cmd":"InterfaceCall","data":"getVersion"})",
       R"({"msg":"lost params","code":-3})"},
      {"version", R"({"cmd":"InterfaceCall","data":{"interface":"getVersion"}})",
       R"({"result":{"ret":0,"version":"rv_3.0.36.7"},"msg":"ok","code":0})"},
      {"unknown interface", R"({"cmd":"InterfaceCall","data":{"interface":"nothing"}})",
       R"({"msg":"ok","code":0})"},
      {"rewrite without host", R"({"cmd":"InterfaceCall","data":{"interface":"playUrlRewrite","url":"https://a/b"}})",
       R"({"msg":"lost params","code":-3})"},
      {"network change", R"({"cmd":"InterfaceCall","data":{"interface":"networkChanged"}})",
       R"({"result":{"ret":0},"msg":"ok","code":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = JsCmd(c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(c.want.size())), std::string::npos);
    EXPECT_NE(r.head.find(std::string("Access-Control-Allow-Origin: ") + kPageOrigin), std::string::npos)
        << r.head;
  }
}

TEST_F(ConsoleE2e, SettingsAreReadAppliedAndRefused) {
  Reply got = JsCmd(R"({"cmd":"GetSetting"})");
  std::string quoted;
  for (char c : ServedDocument()) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(got.body, R"({"data":")" + quoted + R"(","msg":"ok","code":0})");

  const int requests = service_->requests();
  // The console's own switch in the document: no second console.
  Reply set = JsCmd(R"({"cmd":"SetSetting","data":{"bxc":{"ci":90000,"cons":{"ce":true}}}})");
  EXPECT_EQ(set.body, R"({"msg":"ok","code":0})");
  got = JsCmd(R"({"cmd":"GetSetting"})");
  EXPECT_EQ(got.body, R"({"data":"{\"bxc\":{\"ci\":90000,\"cons\":{\"ce\":true}}}","msg":"ok","code":0})");
  const std::string log = Log();
  EXPECT_NE(log.find("[BrennixConfig] check_interval = 90000"), std::string::npos);
  EXPECT_EQ(CountOf(log, "[Context] start console"), 1);
  EXPECT_EQ(CountOf(log, "[CM] Listen port: "), 1);

  for (const char* refused : {R"("not a document")", "[1,2]", "7"}) {
    SCOPED_TRACE(refused);
    Reply r = JsCmd(std::string(R"({"cmd":"SetSetting","data":)") + refused + "}");
    EXPECT_EQ(r.body, R"({"msg":"config not applied","code":-4})");
  }
  EXPECT_EQ(JsCmd(R"({"cmd":"GetSetting"})").body, got.body);
  // Polling stopped with the applied document: no request follows.
  usleep(300000);
  EXPECT_EQ(service_->requests(), requests);
}

TEST_F(ConsoleE2e, HostsArePinnedUpToTheFirstBadAddress) {
  Reply r = JsCmd(R"({"cmd":"SetHosts","data":[{"domain":"a.example","address":"10.0.0.1"},)"
                  R"({"domain":"b.example","address":"10.0.0.300"},{"domain":"c.example","address":"10.0.0.3"}]})");
  EXPECT_EQ(r.body, R"({"msg":"ip format error","code":-4})");
  EXPECT_EQ(JsCmd(R"({"cmd":"GetHosts"})").body,
            R"({"data":[{"domain":"a.example","address":"10.0.0.1"}],"msg":"ok","code":0})");
  r = JsCmd(R"({"cmd":"SetHosts","data":[{"domain":"v6.example","address":"::1"},)"
            R"({"domain":"a.example","address":"10.0.0.2"}]})");
  EXPECT_EQ(r.body, R"({"msg":"ok","code":0})");
  EXPECT_EQ(JsCmd(R"({"cmd":"GetHosts"})").body,
            R"({"data":[{"domain":"a.example","address":"10.0.0.2"},{"domain":"v6.example","address":"::1"}],)"
            R"("msg":"ok","code":0})");
  r = JsCmd(R"({"cmd":"SetHosts","data":[{"domain":"a.example","address":5}]})");
  EXPECT_EQ(r.body, R"({"msg":"lost params","code":-3})");
}

TEST_F(ConsoleE2e, RewriteUsesTheProxyAndThePagesHost) {
  const std::string origin = "https://origin.example/pkg/movie.mp4";
  std::string own = host_->Call("rewrite " + origin);
  ASSERT_EQ(own.rfind("rewrite 0 http://127.0.0.1:", 0), 0u) << own;
  std::string want = own.substr(std::string("rewrite 0 ").size());
  want.replace(0, std::string("http://127.0.0.1").size(), "http://10.1.1.1");
  Reply r = JsCmd(R"({"cmd":"InterfaceCall","data":{"interface":"playUrlRewrite","url":")" + origin +
                  R"(","host":"10.1.1.1"}})");
  EXPECT_EQ(r.body, R"({"result":{"ret":0,"rewriteurl":")" + want + R"("},"msg":"ok","code":0})");
}

// A download through the proxy of a signed URL: its query values reach
// neither the library's log file nor the console's history; the parameter
// names and the path do.
TEST_F(ConsoleE2e, SignedUrlValuesStayOutOfTheLogFileAndTheHistory) {
  const std::string www = dir_->path() + "/www";
  ASSERT_EQ(zq::MakeDirectory(www), 0);
  const std::string body(200000, 'b');
  ASSERT_EQ(zq::MakeDirectory(www + "/vod"), 0);
  ASSERT_TRUE(zq::WriteFile(www + "/vod/signed.bin", body, false));
  zq_test::NginxServer origin;
  zq_test::NginxServer::Options options;
  options.root_dir = www;
  ASSERT_TRUE(origin.Start(options)) << origin.error_log();
  const char* const secrets[] = {"1700000000-0-0-5ecretAuthKey", "T0kenValue9f3a", "S1gnatureBeef"};
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.http_port()) +
                          "/vod/signed.bin?auth_key=" + secrets[0] + "&token=" + secrets[1] + "&sign=" + secrets[2];
  const std::string rewritten = host_->Call("rewrite " + url);
  ASSERT_EQ(rewritten.rfind("rewrite 0 http://127.0.0.1:", 0), 0u) << rewritten;
  const std::string proxy_url = rewritten.substr(std::string("rewrite 0 ").size());
  const std::string out = dir_->path() + "/signed.out";
  const zq_proxy_test::Download d = zq_proxy_test::CurlDownload("", proxy_url, out, 30);
  EXPECT_EQ(d.code, 200) << d;
  EXPECT_TRUE(ReadAll(out) == body) << d;

  StreamClient history;
  ASSERT_TRUE(history.Open(R"({"cmd":"GetLogs"})"));
  ASSERT_TRUE(history.Read(1500));
  std::string streamed;
  for (const Frame& f : history.frames()) streamed += f.text + "\n";
  const std::string file = Log();
  for (const std::string& log : {file, streamed}) {
    SCOPED_TRACE(&log == &file ? "log file" : "console history");
    EXPECT_NE(log.find("/vod/signed.bin?auth_key=***&token=***&sign=***"), std::string::npos);
    std::string leaks;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      for (const char* secret : secrets) {
        if (line.find(secret) != std::string::npos) {
          leaks += line.substr(0, 400) + "\n";
          break;
        }
      }
    }
    EXPECT_EQ(leaks, "");
  }
}

TEST_F(ConsoleE2e, RoutesAndRefusals) {
  Reply r = Curl("", "/console", "", false);
  EXPECT_EQ(r.status, 302);
  EXPECT_NE(r.head.find(std::string("Location: ") + kPage + "127.0.0.1:28602\r\n"), std::string::npos)
      << r.head;
  r = Curl("", "/other", "", false);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "unknown request path");

  // A name rebound to this machine is not the console's.
  r = Curl("-H 'Host: evil.example:28602'", "/jscmd", R"({"cmd":"Ping"})");
  EXPECT_EQ(r.status, 421);
  r = Curl("-H 'Host: 127.0.0.1:2525'", "/jscmd", R"({"cmd":"Ping"})");
  EXPECT_EQ(r.status, 421);
  r = Curl("-H 'Host: localhost:28602'", "/jscmd", R"({"cmd":"Ping"})");
  EXPECT_EQ(r.body, R"({"msg":"ok","code":0})");

  // Another web page may not post commands; the console page may.
  const std::string before = JsCmd(R"({"cmd":"GetHosts"})").body;
  r = Curl("-H 'Origin: http://evil.example'", "/jscmd",
           R"({"cmd":"SetHosts","data":[{"domain":"x.example","address":"10.9.9.9"}]})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(JsCmd(R"({"cmd":"GetHosts"})").body, before);
  r = Curl(std::string("-H 'Origin: ") + kPageOrigin + "'", "/jscmd", R"({"cmd":"Ping"})");
  EXPECT_EQ(r.body, R"({"msg":"ok","code":0})");

  // Bodies over 1 MiB are refused before they are read.
  r = JsCmd(R"({"cmd":"Ping","pad":")" + std::string(1 << 20, 'a') + R"("})");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(JsCmd(R"({"cmd":"Ping"})").body, R"({"msg":"ok","code":0})");
}

// Whether the frames' sequence numbers follow each other without a gap.
bool Consecutive(const std::vector<Frame>& frames) {
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].seq != frames[i - 1].seq + 1) return false;
  }
  return true;
}

TEST_F(ConsoleE2e, LogStreamsFrameEveryLine) {
  StreamClient all;
  ASSERT_TRUE(all.Open(R"({"cmd":"GetLogs"})"));
  // Enough lines for startid 41.
  for (int i = 0; i < 120; ++i) PostRaw(R"({"cmd":"Ping"})");
  ASSERT_TRUE(all.Read(3000, 100));
  ASSERT_GE(all.frames().size(), 100u);
  EXPECT_NE(all.head().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(all.head().find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_EQ(all.head().find("Content-Length"), std::string::npos);
  EXPECT_FALSE(all.bad());
  EXPECT_TRUE(Consecutive(all.frames()));
  const uint64_t oldest = all.frames().front().seq;

  StreamClient from41, beyond;
  ASSERT_TRUE(from41.Open(R"({"cmd":"GetLogs","data":{"startid":41}})"));
  ASSERT_TRUE(beyond.Open(R"({"cmd":"GetLogs","data":{"startid":1e12}})"));
  ASSERT_TRUE(from41.Read(3000, 1));
  ASSERT_TRUE(beyond.Read(3000, 1));
  EXPECT_EQ(from41.frames().front().seq, 42u);
  EXPECT_EQ(beyond.frames().front().seq, oldest);

  // Every stream gets every new line.
  for (int i = 0; i < 10; ++i) PostRaw(R"({"cmd":"Ping"})");
  PostRaw(R"({"cmd":"GetBasicInfo"})");
  auto has_marker = [](const StreamClient& s) {
    for (const Frame& f : s.frames()) {
      if (f.text.find("[CM] apiGetBasicInfo") != std::string::npos) return f.seq;
    }
    return uint64_t{0};
  };
  for (StreamClient* s : {&all, &from41, &beyond}) {
    for (int i = 0; i < 100 && has_marker(*s) == 0; ++i) s->Read(50);
  }
  const uint64_t marker = has_marker(all);
  ASSERT_NE(marker, 0u);
  EXPECT_EQ(has_marker(from41), marker);
  EXPECT_EQ(has_marker(beyond), marker);
  for (StreamClient* s : {&all, &from41, &beyond}) {
    EXPECT_TRUE(Consecutive(s->frames()));
    EXPECT_FALSE(s->bad());
  }
  EXPECT_EQ(all.frames().back().seq, from41.frames().back().seq);
  EXPECT_NE(all.frames().back().text.find("[CM]"), std::string::npos);

  // getInfo: a head, then nothing while the connection stays open.
  StreamClient idle;
  ASSERT_TRUE(idle.Open(R"({"cmd":"InterfaceCall","data":{"interface":"getInfo"}})"));
  EXPECT_TRUE(idle.Read(1500));
  EXPECT_TRUE(idle.HeadSeen());
  EXPECT_NE(idle.head().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(idle.body_bytes(), 0u);
  EXPECT_FALSE(idle.closed());
}

TEST_F(ConsoleE2e, SendsPauseForASlowReaderAndResume) {
  // A small history: lines that wait while sends are paused fall out of it,
  // which shows as a gap once the reader catches up.
  ASSERT_EQ(JsCmd(R"({"cmd":"SetSetting","data":{"bxc":{"cons":{"chlmc":20}}}})").body,
            R"({"msg":"ok","code":0})");
  StreamClient slow;
  ASSERT_TRUE(slow.Open(R"({"cmd":"GetLogs","data":{"startid":1e12}})", 4096));
  usleep(200000);
  // Each document logs one long line: 30 KiB x 400 = 12 MiB of log, more
  // than the kernel's socket buffers take in. The padding sits in the path:
  // the log masks a query's values.
  const std::string pad(30 << 10, 'p');
  const std::string doc = std::string(R"({"cmd":"SetSetting","data":{"bxc":{"cons":{"cu":")") +
                          "http://console.test.example:8080/" + pad + R"(/index.html?host="}}}})";
  for (int i = 0; i < 400; ++i) PostRaw(doc);
  PostRaw(std::string(R"({"cmd":"SetSetting","data":{"bxc":{"ci":77777,"cons":{"cu":")") + kPage +
          R"(","chlmc":5000}}}})");
  // Now read: everything queued before the pause, a gap, then the newest lines.
  bool marker = false;
  for (int i = 0; i < 200 && !marker; ++i) {
    slow.Read(50);
    for (const Frame& f : slow.frames()) marker |= f.text.find("check_interval = 77777") != std::string::npos;
  }
  ASSERT_TRUE(marker) << "sends resumed";
  EXPECT_FALSE(slow.bad());
  // Sends pause at 1 MiB pending: what came before the pause is more than
  // that. Short lines would leave a gap only where the history overflowed
  // between two sends, which a slow build does not reach.
  EXPECT_GT(slow.body_bytes(), size_t{1} << 20);
  EXPECT_FALSE(Consecutive(slow.frames())) << "nothing was held back: " << slow.frames().size()
                                            << " frames, " << slow.body_bytes() << " bytes, seq "
                                            << slow.frames().front().seq << " to " << slow.frames().back().seq;
  for (size_t i = 1; i < slow.frames().size(); ++i) EXPECT_GT(slow.frames()[i].seq, slow.frames()[i - 1].seq);
}

// Last: closes the library.
TEST_F(ConsoleE2e, ClosingTheLibraryClosesItsStreams) {
  StreamClient logs, idle;
  ASSERT_TRUE(logs.Open(R"({"cmd":"GetLogs"})"));
  ASSERT_TRUE(idle.Open(R"({"cmd":"InterfaceCall","data":{"interface":"getInfo"}})"));
  ASSERT_TRUE(logs.Read(2000, 1));
  idle.Read(300);
  ASSERT_TRUE(idle.HeadSeen());
  ASSERT_EQ(host_->Call("close"), "close 0");
  EXPECT_FALSE(logs.Read(3000));
  EXPECT_FALSE(idle.Read(3000));
  EXPECT_TRUE(logs.closed());
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(CountOf(Log(), "[ConsoleTask] responder not null, close it first."), 2);
  // A sanitizer build of the library reports into the same log.
  EXPECT_EQ(Log().find("Sanitizer"), std::string::npos);
}

}  // namespace
