#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/dns_resolver.h"
#include "quendix/netlib/http/http_client_config.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_dns_answer.h"
#include "quendix/netlib/http/http_dns_request.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/sinker.h"

namespace zq {
namespace {

// The HTTP-DNS service: the path picks the answer; every request is logged
// as "target|body|Content-Compress".
constexpr char kService[] = R"PY(
import gzip, json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
port, log = int(sys.argv[1]), sys.argv[2]
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        cc = self.headers.get("Content-Compress", "")
        with open(log, "a") as f: f.write("%s|%s|%s\n" % (self.path, body, cc))
        mode = self.path.split("?")[0].strip("/")
        domains = body[len("domain="):].split(",")
        ans = {"code": 0, "data": {"iplist": {d: ["127.0.0.1", "bogus", "::1", "10.0.0.1;x"] for d in domains},
                                   "ipdnslist": ["127.0.0.1", "not-an-ip"]}}
        status, headers, out = 200, {}, json.dumps(ans).encode()
        if mode == "gzip":
            out = gzip.compress(out); headers["Content-Compress"] = "gzip"
        elif mode == "badgzip":
            out = b"\x1f\x8b\x08\x00garbage"; headers["Content-Compress"] = "gzip"
        elif mode == "bomb":
            out = gzip.compress(b"{" + b" " * (8 << 20) + b"}"); headers["Content-Compress"] = "gzip"
        elif mode == "status500": status = 500
        elif mode == "notjson": out = b"<html>"
        elif mode == "code1": out = json.dumps({"code": 1, "data": {}}).encode()
        elif mode == "nodata": out = json.dumps({"code": 0}).encode()
        elif mode == "secrets":
            listed = ["http://u:DnsPw0rd@h.example/x?token=DnsT0ken\n[ERROR] forged dns line\x1b[2K"]
            listed += ["127.0.0.%d" % (i % 250 + 1) for i in range(100)]
            out = json.dumps({"code": 0, "session": "DnsS3ss", "data": {"iplist": {d: listed for d in domains}}},
                             ensure_ascii=False).replace("\\n", "\n").encode()
        elif mode == "slow": time.sleep(5)
        elif mode == "hang":
            # Never answers; logs when the client lets go of the connection.
            while self.rfile.read(1): pass
            with open(log, "a") as f: f.write("closed|%s|\n" % self.path)
            self.close_connection = True
            return
        self.send_response(status)
        for k, v in headers.items(): self.send_header(k, v)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

// Keeps the lines written while it is installed.
class DnsLogSink : public lm::Sinker {
 public:
  DnsLogSink() : lm::Sinker("%v") {}
  void Write(int, const char*, const lm::LogTime*, lm::LogLine* line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(line->text, line->length);
    text_ += "\n";
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

class HttpDnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqhttpdns");
    ASSERT_TRUE(dir_->Write("service.py", kService));
    // The free port may be taken by someone else before python binds it:
    // then python exits and a new port is tried.
    bool up = false;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      port_ = zq_test::FreeLoopbackPort();
      pid_ = fork();
      if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a crashed test
        execlp("python3", "python3", dir_->File("service.py").c_str(),
               std::to_string(port_).c_str(), dir_->File("requests.log").c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
      }
      // Python starts slowly on a loaded machine.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!(up = zq_test::PortAccepts(port_)) && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!up && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    ASSERT_TRUE(up) << "the HTTP-DNS service did not start";
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    delete dir_;
  }

  HttpDnsTest()
      : config_("[T]", "", 1),
        dns_(loop_.base(), "", true, "", nullptr,
             [](const std::string&, int32_t) {
               // The system resolver's answer, told apart from the service's.
               return HostAddresses{{"10.9.9.9"}, {}};
             }),
        context_(&dns_, "", true, "") {
    dns_.set_http_context(&context_);
    dns_.set_http_dns_config(&config_);
  }
  ~HttpDnsTest() override {
    // Queries delete themselves once they report; none may be left behind.
    EXPECT_TRUE(loop_.RunUntil([&] { return dns_.http_dns_requests().empty(); }, 30000))
        << "a query was left behind";
  }

  std::string Url(const std::string& mode) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode;
  }
  std::vector<std::string> LoggedRequests() const {
    std::ifstream in(dir_->File("requests.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  struct Outcome {
    bool called = false;
    int code = -1;
    std::vector<std::string> ips;
  };
  std::unique_ptr<DnsResolver> StartResolve(const std::string& domain, int32_t ip_type,
                                            Outcome* out, DnsManager* dns = nullptr, bool verbose = false) {
    auto resolver = std::make_unique<DnsResolver>(dns ? dns : &dns_, "[R]", verbose);
    resolver->set_use_http_dns(true);
    resolver->set_timeout_ms(20000);
    EXPECT_EQ(resolver->Resolve(
                  domain,
                  [out](int32_t code, const std::vector<DnsIPAddr>& ips) {
                    out->called = true;
                    out->code = code;
                    for (const auto& ip : ips) out->ips.push_back(ip.ip);
                  },
                  ip_type),
              0);
    return resolver;
  }

  // Resolves a.example verbosely against the service's route and returns the
  // lines logged meanwhile (empty when the resolve never finished).
  std::string VerboseResolveLog(const std::string& route, Outcome* out) {
    config_.enable_compress = false;
    config_.http_dns_url = Url(route);
    const lm::SinkerList saved = lm::GetSinkers();
    const int saved_level = lm::GetLevel();
    auto sink = std::make_shared<DnsLogSink>();
    lm::SetSinkers({sink});
    lm::SetLevel(lm::kDebug);
    auto resolver = StartResolve("a.example", 0, out, nullptr, /*verbose=*/true);
    const bool called = loop_.RunUntil([&] { return out->called; }, 30000);
    lm::SetLevel(saved_level);
    lm::SetSinkers(saved);
    return called ? sink->text() : std::string();
  }

  static zq_test::ScratchDir* dir_;
  static int port_;
  static pid_t pid_;

  zq_conn_test::TestLoop loop_;
  AsyncClientConfig config_;
  DnsManager dns_;
  HttpContext context_;
};

zq_test::ScratchDir* HttpDnsTest::dir_ = nullptr;
int HttpDnsTest::port_ = 0;
pid_t HttpDnsTest::pid_ = -1;

TEST_F(HttpDnsTest, OnePostForDomainsOfOneTurnPlainAndGzip) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    dns_.ClearCache("", "");
    config_.enable_compress = gzip;
    config_.http_dns_url = Url(gzip ? "gzip?k=v" : "plain");
    size_t before = LoggedRequests().size();
    Outcome a, b, c;
    auto ra = StartResolve("c.example", 0, &c);
    auto rb = StartResolve("a.example", 1, &a);
    auto rc = StartResolve("b.example", 2, &b);
    ASSERT_TRUE(loop_.RunUntil([&] { return a.called && b.called && c.called; }, 30000));
    // Only addresses that parse are kept, by each domain's ip type.
    EXPECT_EQ(c.ips, std::vector<std::string>({"127.0.0.1"}));
    EXPECT_EQ(a.ips, std::vector<std::string>({"::1"}));
    EXPECT_EQ(b.ips, std::vector<std::string>({"127.0.0.1", "::1"}));
    std::vector<std::string> log = LoggedRequests();
    ASSERT_EQ(log.size(), before + 1);
    const std::string& line = log.back();
    EXPECT_NE(line.find("domain=a.example,b.example,c.example"), std::string::npos) << line;
    EXPECT_NE(line.find(gzip ? "?k=v&httpdns=" : "?httpdns="), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.rfind('|') + 1), gzip ? "gzip" : "");
    // The service's own addresses are cached under its host, source 2.
    const auto& cache = dns_.GetCache(0);
    auto it = cache.find("127.0.0.1");
    ASSERT_NE(it, cache.end());
    EXPECT_EQ(it->second.ips.size(), 1u);
    EXPECT_EQ(it->second.source, 2);
  }
}

// A verbose query logs each domain the answer lists and every string listed
// for it, kept or not, then the service's own list.
TEST_F(HttpDnsTest, AnswerLinesNameEveryListedString) {
  Outcome out;
  const std::string log = VerboseResolveLog("plain", &out);
  ASSERT_TRUE(out.called);
  EXPECT_EQ(out.ips, std::vector<std::string>({"127.0.0.1"}));
  const char* lines[] = {
      " resolve domain: a.example\n",   " resolve ip: 127.0.0.1\n",    " resolve ip: bogus\n",
      " resolve ip: ::1\n",             " resolve ip: 10.0.0.1;x\n",   " resolve dns ip: 127.0.0.1\n",
      " resolve dns ip: not-an-ip\n",
  };
  size_t at = 0;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order:\n" << log;
    at = found;
  }
}

// The service's answer is text from outside: its lines show it masked, with
// its control characters escaped (a line feed in a listed string starts no
// line), the body cut at 1,024 characters and at most 32 listed strings.
TEST_F(HttpDnsTest, AnswerLinesAreMaskedEscapedAndBounded) {
  Outcome out;
  const std::string log = VerboseResolveLog("secrets", &out);
  ASSERT_TRUE(out.called);
  std::istringstream lines(log);
  int listed = 0;
  bool body_seen = false;
  for (std::string line; std::getline(lines, line);) {
    for (const char* secret : {"DnsPw0rd", "DnsT0ken", "DnsS3ss"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(line.rfind("[ERROR] forged", 0), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    if (line.find(" resolve ip: ") != std::string::npos) ++listed;
    if (line.find(" http dns return body ") != std::string::npos) {
      body_seen = true;
      EXPECT_LE(line.size(), 1200u) << line;
      EXPECT_NE(line.find(" bytes)"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(body_seen);
  EXPECT_EQ(listed, 32);
  EXPECT_NE(log.find(" resolve ip: http://***@h.example/x?token=***"), std::string::npos)
      << log;
}

// Which strings the answer lists for the log: only domains named with an
// array, every string element (valid or not) up to the cap.
TEST(HttpDnsAnswer, ListedStringsTable) {
  const std::map<std::string, int32_t> domains = {{"a", 0}, {"b", 1}, {"c", 2}};
  using Listed = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    const char* name;
    std::string body;
    Listed want;
    std::vector<std::string> want_server;
  };
  std::string many = "[";
  for (int n = 0; n < 100; ++n) many += std::string(n ? "," : "") + "\"x" + std::to_string(n) + "\"";
  many += "]";
  std::vector<std::string> many_listed;
  for (size_t n = 0; n < kMaxHttpDnsIpsPerDomain; ++n) many_listed.push_back("x" + std::to_string(n));
  const Case cases[] = {
      {"mixed", R"({"code":0,"data":{"iplist":{"A":["1.2.3.4","::1","x"],"c":["1.1.1.1",7,"::3"]},"ipdnslist":["9.9.9.9","y"]}})",
       {{"a", {"1.2.3.4", "::1", "x"}}, {"c", {"1.1.1.1", "::3"}}}, {"9.9.9.9", "y"}},
      {"not an array", R"({"code":0,"data":{"iplist":{"a":"1.2.3.4","b":[]}}})", {{"b", {}}}, {}},
      {"no iplist", R"({"code":0,"data":{"ipdnslist":[]}})", {}, {}},
      {"none valid, capped", R"({"code":0,"data":{"iplist":{"a":)" + many + "}}}", {{"a", many_listed}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpDnsAnswerResult r = ParseHttpDnsAnswer(c.body, domains, 0);
    ASSERT_EQ(r.code, kHttpDnsAnswerOk);
    EXPECT_EQ(r.listed, c.want);
    EXPECT_EQ(r.server_listed, c.want_server);
  }
}

// Every failure sends the domains to the system resolver instead.
TEST_F(HttpDnsTest, FailuresFallBackToSystemLookup) {
  struct Case {
    const char* name;
    std::string url;
    int perform_timeout_ms;
  };
  const Case cases[] = {
      {"non-200", Url("status500"), 0},
      {"bad gzip", Url("badgzip"), 0},
      {"gzip over the cap", Url("bomb"), 0},
      {"not json", Url("notjson"), 0},
      {"code not 0", Url("code1"), 0},
      {"no data", Url("nodata"), 0},
      {"client error", "http://127.0.0.1:1/x", 0},
      {"post refused", "ftp://127.0.0.1/x", 0},
      {"service too slow", Url("slow"), 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dns_.ClearCache("", "");
    config_.enable_compress = true;
    config_.http_dns_url = c.url;
    config_.perform_timeout_ms = c.perform_timeout_ms;
    Outcome out;
    auto resolver = StartResolve("fallback.example", 0, &out);
    ASSERT_TRUE(loop_.RunUntil([&] { return out.called; }, 30000));
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.ips, std::vector<std::string>({"10.9.9.9"}));
    ASSERT_TRUE(loop_.RunUntil([&] { return dns_.http_dns_requests().empty(); }, 30000));
  }
}

// Each finished query tells the manager's owner how it went.
TEST_F(HttpDnsTest, EveryQueryIsReportedToTheOwner) {
  struct Case {
    const char* name;
    std::string url;
    int32_t result;
    int32_t status;
    bool client_error;
    int32_t resolved;
  };
  const Case cases[] = {
      {"answered", Url("plain"), HttpDnsQueryFacts::kAnswered, 200, false, 1},
      {"non-200", Url("status500"), HttpDnsQueryFacts::kBadAnswer, 500, false, 0},
      {"client error", "http://127.0.0.1:1/x", HttpDnsQueryFacts::kClientFailed, 0, true, 0},
  };
  std::vector<HttpDnsQueryFacts> reported;
  dns_.set_http_dns_reporter([&](const HttpDnsQueryFacts& f) { reported.push_back(f); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dns_.ClearCache("", "");
    reported.clear();
    config_.enable_compress = false;
    config_.http_dns_url = c.url;
    Outcome out;
    auto resolver = StartResolve("c.example", 0, &out);
    ASSERT_TRUE(loop_.RunUntil([&] { return out.called; }, 30000));
    ASSERT_EQ(reported.size(), 1u);
    const HttpDnsQueryFacts& f = reported[0];
    EXPECT_EQ(f.domains, "c.example");
    EXPECT_EQ(f.result, c.result);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.client_error != 0, c.client_error);
    EXPECT_EQ(f.resolved, c.resolved);
    if (!c.client_error) {
      EXPECT_EQ(f.address, "127.0.0.1");
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return dns_.http_dns_requests().empty(); }, 30000));
  }
  dns_.set_http_dns_reporter(nullptr);
}

// The owner destroys the pool first and the manager last; queries still
// pending then are freed (ASan's leak check) and their connections closed.
TEST_F(HttpDnsTest, ManagerDestroyedWithPendingQueriesFreesThem) {
  struct Case {
    const char* name;
    bool wait_until_sent;
  };
  const Case cases[] = {{"before sending", false}, {"waiting for the answer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/hang?case=") + (c.wait_until_sent ? "sent" : "unsent");
    AsyncClientConfig config("[T]", "", 1);
    config.http_dns_url = "http://127.0.0.1:" + std::to_string(port_) + path;
    auto dns = std::make_unique<DnsManager>(loop_.base(), "", true, "");
    auto context = std::make_unique<HttpContext>(dns.get(), "", true, "");
    dns->set_http_context(context.get());
    dns->set_http_dns_config(&config);
    Outcome out;
    auto resolver = StartResolve("pending.example", 0, &out, dns.get());
    ASSERT_TRUE(loop_.RunUntil([&] { return !dns->http_dns_requests().empty(); }, 30000));
    auto logged = [&](const std::string& prefix) {
      for (const std::string& line : LoggedRequests()) {
        if (line.rfind(prefix + path + "&httpdns=", 0) == 0) return true;
      }
      return false;
    };
    if (c.wait_until_sent) {
      ASSERT_TRUE(loop_.RunUntil([&] { return logged(""); }, 30000));
    }
    resolver.reset();
    context.reset();
    dns.reset();
    EXPECT_FALSE(out.called);
    if (c.wait_until_sent) {
      EXPECT_TRUE(loop_.RunUntil([&] { return logged("closed|"); }, 30000));
    } else {
      loop_.RunFor(100);
      EXPECT_FALSE(logged(""));
    }
  }
}

TEST(HttpDnsAnswer, ParseTable) {
  const std::map<std::string, int32_t> domains = {{"a", 0}, {"b", 1}, {"c", 2}};
  struct Case {
    const char* name;
    std::string body;
    int want_code;
    size_t want_a, want_b, want_c, want_server;
  };
  std::string many = "[";
  for (int n = 0; n < 100; ++n) many += std::string(n ? "," : "") + "\"10.0.0." + std::to_string(n) + "\"";
  many += "]";
  const Case cases[] = {
      {"mixed", R"({"code":0,"data":{"iplist":{"A":["1.2.3.4","::1","x"],"b":["1.2.3.4","::2"],"c":["1.1.1.1","::3",7]},"ipdnslist":["9.9.9.9"]}})",
       kHttpDnsAnswerOk, 1, 1, 2, 1},
      {"no iplist", R"({"code":0,"data":{"ipdnslist":["9.9.9.9"]}})", kHttpDnsAnswerOk, 0, 0, 0, 1},
      {"capped", R"({"code":0,"data":{"iplist":{"a":)" + many + R"(},"ipdnslist":)" + many + "}}",
       kHttpDnsAnswerOk, kMaxHttpDnsIpsPerDomain, 0, 0, kMaxHttpDnsServerIps},
      {"code 0.5", R"({"code":0.5,"data":{}})", kHttpDnsAnswerBadCode, 0, 0, 0, 0},
      {"code string", R"({"code":"0","data":{}})", kHttpDnsAnswerBadCode, 0, 0, 0, 0},
      {"data array", R"({"code":0,"data":[]})", kHttpDnsAnswerNoData, 0, 0, 0, 0},
      {"truncated", R"({"code":0,"data":{)", kHttpDnsAnswerBadJson, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpDnsAnswerResult r = ParseHttpDnsAnswer(c.body, domains, 0);
    EXPECT_EQ(r.code, c.want_code);
    if (c.want_code != kHttpDnsAnswerOk) continue;
    auto size_of = [&](const char* d) {
      auto it = r.answer.find(d);
      return it == r.answer.end() ? 0u : it->second.second.size();
    };
    EXPECT_EQ(size_of("a"), c.want_a);
    EXPECT_EQ(size_of("b"), c.want_b);
    EXPECT_EQ(size_of("c"), c.want_c);
    EXPECT_EQ(r.server_ips.size(), c.want_server);
  }
}

}  // namespace
}  // namespace zq
