// The player's credentials stay with their origin across redirects: every
// hop to the same scheme, host and port gets Authorization, Cookie and
// Proxy-Authorization, and no hop to another one does (another port,
// another loopback host, https to http), nor any hop after it. Four Python
// listeners (127.0.0.1 twice, 127.0.0.2, and TLS on 127.0.0.1 with a test
// CA) answer scripted redirects and record which credentials each request
// carried.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace zq {
namespace {

using zq_test::ScratchDir;
using zq_test::TestCa;

// Listeners a (127.0.0.1), b (127.0.0.1, another port), c (127.0.0.2) and
// t (TLS on 127.0.0.1). "/r/<status>/<to>/<rest>" answers <status> with a
// Location on listener <to> ("same" for the listener asked, as a path only)
// and path "/<rest>"; anything else is "0123456789" (a HEAD gets the length
// only). Each request appends "<listener> <target> <credentials seen>" to
// the log.
constexpr char kHopScript[] = R"(import os, socket, ssl, sys, threading
sys.stderr = open(os.devnull, 'w')
cert, key, log_file = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
def listen(host):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0)); s.listen(64); return s
socks = {'a': listen('127.0.0.1'), 'b': listen('127.0.0.1'), 'c': listen('127.0.0.2'), 't': listen('127.0.0.1')}
base = {n: '%s://%s:%d' % ('https' if n == 't' else 'http', s.getsockname()[0], s.getsockname()[1])
        for n, s in socks.items()}
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); tls.load_cert_chain(cert, key)
print(' '.join(str(socks[n].getsockname()[1]) for n in 'abct'), os.getpid(), flush=True)

def serve(name, c):
    try:
        if name == 't': c = tls.wrap_socket(c, server_side=True)
        f = c.makefile('rb')
        while True:
            head = b''
            while not head.endswith(b'\r\n\r\n'):
                line = f.readline()
                if not line: return
                head += line
            lines = head.decode('latin-1').split('\r\n')
            method, target = lines[0].split(' ')[:2]
            names = {l.split(':', 1)[0].strip().lower() for l in lines[1:] if ':' in l}
            seen = ','.join(h for h in ('authorization', 'cookie', 'proxy-authorization') if h in names)
            with lock:
                with open(log_file, 'a') as log: log.write('%s %s %s\n' % (name, target, seen or '-'))
            parts = target.split('/')
            if len(parts) >= 5 and parts[1] == 'r':
                status, to, rest = parts[2], parts[3], '/'.join(parts[4:])
                loc = '/' + rest if to == 'same' else base[to] + '/' + rest
                c.sendall(b'HTTP/1.1 %s Moved\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n' % (status.encode(), loc.encode()))
                continue
            body = b'' if method == 'HEAD' else b'0123456789'
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n' + body)
    except Exception:
        pass
    finally:
        c.close()

def accept(name, s):
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(name, c), daemon=True).start()
for n, s in socks.items():
    threading.Thread(target=accept, args=(n, s), daemon=True).start()
threading.Event().wait()
)";

class RedirectCredentialsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("zqcreds");
    ca_ = new TestCa(dir_->path());
    ASSERT_TRUE(ca_->ok());
    ASSERT_TRUE(ca_->IssueServerCert("origin", {"localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(dir_->Write("hops.py", kHopScript));
    log_ = dir_->File("hops.log");
    const std::string command = "exec python3 '" + dir_->File("hops.py") + "' '" +
                                ca_->cert_file("origin") + "' '" + ca_->key_file("origin") +
                                "' '" + log_ + "'";
    pipe_ = popen(command.c_str(), "r");
    ASSERT_NE(pipe_, nullptr);
    char line[128] = {0};
    ASSERT_NE(fgets(line, sizeof(line), pipe_), nullptr);
    ASSERT_EQ(sscanf(line, "%d %d %d %d %d", &ports_[0], &ports_[1], &ports_[2], &ports_[3], &pid_), 5)
        << line;
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_ != nullptr) pclose(pipe_);
    delete ca_;
    delete dir_;
    unsetenv("SSL_CERT_FILE");
  }

  RedirectCredentialsTest() : dns_(loop_.base(), "", true, ""), context_(&dns_, "", true, "") {}

  // The URL of listener a, b, c or t.
  static std::string Url(char listener, const std::string& path) {
    const char* hosts = "abct";
    const int index = static_cast<int>(std::string(hosts).find(listener));
    return std::string(listener == 't' ? "https" : "http") + "://" +
           (listener == 'c' ? "127.0.0.2" : "127.0.0.1") + ":" + std::to_string(ports_[index]) + path;
  }
  static std::string Hops() {
    std::ifstream in(log_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::unique_ptr<AsyncClient> NewClient() {
    auto client = std::make_unique<AsyncClient>(&context_, "[CREDS]", true);
    client->OnDoneCallback = [this] { ++done_; };
    client->OnErrorCallback = [this](int code) { error_ = code; };
    client->SetHeader("Authorization", "Bearer player-token");
    client->SetHeader("Cookie", "sid=player-session");
    client->SetHeader("Proxy-Authorization", "Basic cGxheWVy");
    client->SetHeader("User-Agent", "player/1");
    return client;
  }
  bool WaitDone() {
    const int before = done_;
    error_ = -1;
    const bool ended = loop_.RunUntil([&] { return done_ != before || error_ != -1; }, 10000);
    return ended && done_ != before;
  }

  static ScratchDir* dir_;
  static TestCa* ca_;
  static std::string log_;
  static FILE* pipe_;
  static int ports_[4];
  static int pid_;
  zq_conn_test::TestLoop loop_;
  DnsManager dns_;
  HttpContext context_;
  int done_ = 0;
  int error_ = -1;
};

ScratchDir* RedirectCredentialsTest::dir_ = nullptr;
TestCa* RedirectCredentialsTest::ca_ = nullptr;
std::string RedirectCredentialsTest::log_;
FILE* RedirectCredentialsTest::pipe_ = nullptr;
int RedirectCredentialsTest::ports_[4] = {0, 0, 0, 0};
int RedirectCredentialsTest::pid_ = 0;

constexpr char kAllCredentials[] = "authorization,cookie,proxy-authorization";

TEST_F(RedirectCredentialsTest, CredentialsReachEverySameOriginHopAndNoOther) {
  struct Case {
    const char* name;
    char first;        // the listener asked
    std::string path;  // its path; the hops follow from it
    // One line per hop: "<listener> <target> <credentials>".
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  for (const char* status : {"301", "302", "307", "308"}) {
    const std::string s = status;
    cases.push_back({"same origin, path only", 'a', "/r/" + s + "/same/r/" + s + "/a/f.bin",
                     {"a /r/" + s + "/same/r/" + s + "/a/f.bin " + kAllCredentials,
                      "a /r/" + s + "/a/f.bin " + kAllCredentials, "a /f.bin " + std::string(kAllCredentials)}});
    cases.push_back({"another port", 'a', "/r/" + s + "/b/f.bin",
                     {"a /r/" + s + "/b/f.bin " + std::string(kAllCredentials), "b /f.bin -"}});
    cases.push_back({"another host", 'a', "/r/" + s + "/c/f.bin",
                     {"a /r/" + s + "/c/f.bin " + std::string(kAllCredentials), "c /f.bin -"}});
    cases.push_back({"another host and back", 'a', "/r/" + s + "/c/r/" + s + "/a/f.bin",
                     {"a /r/" + s + "/c/r/" + s + "/a/f.bin " + std::string(kAllCredentials),
                      "c /r/" + s + "/a/f.bin -", "a /f.bin -"}});
    cases.push_back({"https to http", 't', "/r/" + s + "/a/f.bin",
                     {"t /r/" + s + "/a/f.bin " + std::string(kAllCredentials), "a /f.bin -"}});
    cases.push_back({"https, same origin", 't', "/r/" + s + "/t/f.bin",
                     {"t /r/" + s + "/t/f.bin " + std::string(kAllCredentials), "t /f.bin " + std::string(kAllCredentials)}});
  }
  for (const char* method : {"GET", "HEAD"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.name + " " + c.path);
      std::remove(log_.c_str());
      auto client = NewClient();
      const std::string url = Url(c.first, c.path);
      ASSERT_EQ(std::string(method) == "GET" ? client->Get(url) : client->Head(url), 0);
      ASSERT_TRUE(WaitDone()) << error_;
      EXPECT_EQ(client->response().status, 200u);
      std::string want;
      for (const std::string& hop : c.want) want += hop + "\n";
      EXPECT_EQ(Hops(), want);

      // The same URL again goes straight to the target learned: credentials
      // only when it is the asked URL's origin.
      if (std::string(method) != "GET") continue;
      std::remove(log_.c_str());
      client->SetHeader("Authorization", "Bearer player-token");
      client->SetHeader("Cookie", "sid=player-session");
      client->SetHeader("Proxy-Authorization", "Basic cGxheWVy");
      ASSERT_EQ(client->Get(url), 0);
      ASSERT_TRUE(WaitDone()) << error_;
      const std::string last = c.want.back();
      const char last_listener = last[0];
      const bool same = last_listener == c.first;
      EXPECT_EQ(Hops(), last.substr(0, last.rfind(' ') + 1) + (same ? kAllCredentials : "-") + "\n");
    }
  }
}

}  // namespace
}  // namespace zq
