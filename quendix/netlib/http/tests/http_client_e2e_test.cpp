/*
 * Runs AsyncClient against real servers on loopback: nginx with a plain and a TLS listener, and
 * Python's HTTP/1.0 file server. The nginx suite starts its server, certificates and test file
 * once, while each test gets its own event loop, DNS manager and context. A test makes a client
 * with NewClient(), starts a request with Get() and then runs the loop in WaitDone(), which turns
 * the client's two callbacks into a result. Trust in the test CA goes through the SSL_CERT_FILE
 * environment variable, which is set for the suite and removed after it.
 */
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/log/history_sinker.h"
#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

using zq_test::NginxServer;
using zq_test::ScratchDir;
using zq_test::TestCa;

// A file that does not exist reads as an empty string, so callers can poll for a log that has not
// been written yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nginx with a test CA: plain and TLS listeners on loopback, a 100 KiB file.
class ClientNginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("zqclient");
    ca_ = new TestCa(dir_->path());
    ASSERT_TRUE(ca_->ok());
    // The two certificates differ in who signed them: this one comes from the test CA that clients
    // are told to trust, the next one is signed by itself and must be refused.
    ASSERT_TRUE(ca_->IssueServerCert("origin", {"localhost", "origin.test"}, {"127.0.0.1"}));
    ASSERT_TRUE(ca_->MakeSelfSigned("stranger", {"stranger.test"}, {"127.0.0.1"}));
    body_ = std::string(100 * 1024, '\0');
    // Letters repeat every 26 bytes, so a range that starts a few bytes off gives different text.
    // Offset 100 holds 'w', since 100 % 26 is 22.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0700), 0);
    ASSERT_TRUE(dir_->Write("www/file.bin", body_));
    nginx_ = new NginxServer();
    NginxServer::Options options;
    options.root_dir = dir_->File("www");
    options.https_port = 0;
    // The order matters: origin.test comes first and serves as the default site, whose certificate
    // a handshake without SNI receives.
    options.tls_sites = {{"origin.test", ca_->cert_file("origin"), ca_->key_file("origin")},
                         {"stranger.test", ca_->cert_file("stranger"), ca_->key_file("stranger")}};
    options.access_log = dir_->File("access.log");
    ASSERT_TRUE(nginx_->Start(options)) << nginx_->error_log();
    // OpenSSL's default verify paths read it when the TLS context is made.
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The server goes first, as its files and certificates lie in the scratch directory that is
    // deleted last.
    delete nginx_;
    delete ca_;
    delete dir_;
    unsetenv("SSL_CERT_FILE");
  }

  ClientNginxTest() : dns_(loop_.base(), "", true, ""), context_(&dns_, "", true, "") {}

  std::unique_ptr<AsyncClient> NewClient() {
    auto client = std::make_unique<AsyncClient>(&context_, "[E2E]", true);
    // Both callbacks write to the fixture through `this`, so a client must not outlive the test
    // that made it.
    client->OnDoneCallback = [this] { ++done_; };
    client->OnErrorCallback = [this](int code) { error_ = code; };
    return client;
  }
  bool WaitDone() {
    // done_ is never reset, so completion is seen as a change from the value at entry. The request
    // must still be running at this point: a callback that fired earlier would go unnoticed.
    int before = done_;
    error_ = -1;
    const bool ended = loop_.RunUntil([&] { return done_ != before || error_ != -1; }, 10000);
    // False stands for an error as well as for the 10 second limit. After a timeout error_ is
    // still -1, which is why tests that expect a failure also check the code.
    return ended && done_ != before;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + path;
  }
  std::string TlsUrl(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(nginx_->https_port()) + path;
  }
  void PinHost(const std::string& host) {
    // Names under .test do not resolve in public DNS, so the manager is given the address
    // beforehand.
    dns_.AddLocalHost(host, {DnsIPAddr{"127.0.0.1", 0}});
  }

  static ScratchDir* dir_;
  static TestCa* ca_;
  static NginxServer* nginx_;
  static std::string body_;

  // Members are built in this order: dns_ needs the loop's base and context_ needs dns_. They are
  // destroyed in reverse.
  zq_conn_test::TestLoop loop_;
  DnsManager dns_;
  HttpContext context_;
  int done_ = 0;
  int error_ = -1;
};

ScratchDir* ClientNginxTest::dir_ = nullptr;
TestCa* ClientNginxTest::ca_ = nullptr;
NginxServer* ClientNginxTest::nginx_ = nullptr;
std::string ClientNginxTest::body_;

// Each client lives for one round only, so a reuse count that climbs from 1 to 3 shows that the
// connection passed through the shared context and not through a client.
TEST_F(ClientNginxTest, KeepAliveReuseThroughPool) {
  for (int n = 0; n < 3; ++n) {
    auto client = NewClient();
    ASSERT_EQ(client->Get(Url("/file.bin")), 0);
    ASSERT_TRUE(WaitDone()) << error_;
    EXPECT_EQ(client->response().body, body_);
    EXPECT_EQ(client->reuse_count(), n + 1);
  }  // each client hands its connection back to the pool
  // nginx saw one connection carrying requests 1, 2 and 3. It logs a request
  // once the answer is out, which can be after the client is done.
  std::string log;
  auto third_logged = [&] {
    log = ReadFile(dir_->File("access.log"));
    return log.find(" 3 GET /file.bin") != std::string::npos;
  };
  (void)loop_.RunUntil(third_logged, 5000);
  EXPECT_NE(log.find(" 3 GET /file.bin"), std::string::npos) << log;
}

TEST_F(ClientNginxTest, RangesCheckContentRange) {
  auto client = NewClient();
  // Both ends are inclusive, so 100 to 199 is 100 bytes.
  client->SetRange(100, 199);
  ASSERT_EQ(client->Get(Url("/file.bin")), 0);
  ASSERT_TRUE(WaitDone()) << error_;
  EXPECT_EQ(client->response().status, 206u);
  EXPECT_TRUE(client->response().partial);
  EXPECT_EQ(client->response().range_start, 100u);
  EXPECT_EQ(client->response().range_end, 199u);
  EXPECT_EQ(client->response().total_size, body_.size());
  EXPECT_EQ(client->response().body, body_.substr(100, 100));

  // UINT64_MAX as the end means up to the end of the file. The start is 102390 of 102400, so the
  // last ten bytes come back, and the same client must replace its earlier response.
  client->SetRange(body_.size() - 10, UINT64_MAX);
  ASSERT_EQ(client->Get(Url("/file.bin")), 0);
  ASSERT_TRUE(WaitDone()) << error_;
  EXPECT_EQ(client->response().body, body_.substr(body_.size() - 10));
}

TEST_F(ClientNginxTest, TlsWithSniAndVerification) {
  PinHost("origin.test");
  PinHost("stranger.test");
  auto client = NewClient();
  ASSERT_EQ(client->Get(TlsUrl("origin.test", "/file.bin")), 0);
  ASSERT_TRUE(WaitDone()) << error_;
  EXPECT_EQ(client->response().body, body_);

  // The server answers this name with a certificate the test CA never signed.
  auto stranger = NewClient();
  ASSERT_EQ(stranger->Get(TlsUrl("stranger.test", "/file.bin")), 0);
  EXPECT_FALSE(WaitDone());
  EXPECT_EQ(error_, kClientTlsVerifyFailed);

  // Without SNI the default site's certificate does not name the host asked.
  auto no_sni = NewClient();
  no_sni->disable_sni = true;
  ASSERT_EQ(no_sni->Get(TlsUrl("stranger.test", "/file.bin")), 0);
  EXPECT_FALSE(WaitDone());
  EXPECT_EQ(error_, kClientTlsVerifyFailed);
}

// A refused certificate ends the request with its own code, single or raced
// connect, and the reason is logged even by a quiet client; a TLS handshake
// that fails for another reason keeps the codes it had.
TEST_F(ClientNginxTest, RefusedCertificateSaysWhyWithItsOwnCode) {
  PinHost("origin.test");
  PinHost("stranger.test");
  const lm::SinkerList saved_sinks = lm::GetSinkers();
  const int saved_level = lm::GetLevel();
  // Only errors pass at this level, so the certificate line must be logged as one to be found,
  // even though NewClient() makes quiet clients.
  lm::SetLevel(lm::kError);
  struct Case {
    const char* name;
    std::string url;
    bool disable_sni;
    bool race;
    int want_error;
    std::string want_log;  // "" : no certificate line
  };
  // The reason is taken from the OpenSSL library in use, so the expected text follows its wording.
  const std::string self_signed =
      "certificate of 'stranger.test' not accepted: " +
      std::string(X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
  const std::string mismatch = "certificate of 'stranger.test' not accepted: " +
                               std::string(X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH));
  // An https URL with the port of the plain listener: the handshake fails before a certificate is
  // seen.
  const std::string plain_port = "https://origin.test:" + std::to_string(nginx_->http_port()) + "/file.bin";
  const Case cases[] = {
      {"self-signed", TlsUrl("stranger.test", "/file.bin"), false, false, kClientTlsVerifyFailed, self_signed},
      {"self-signed, raced", TlsUrl("stranger.test", "/file.bin"), false, true, kClientTlsVerifyFailed,
       self_signed},
      {"name not in the certificate", TlsUrl("stranger.test", "/file.bin"), true, false, kClientTlsVerifyFailed,
       mismatch},
      {"name not in the certificate, raced", TlsUrl("stranger.test", "/file.bin"), true, true,
       kClientTlsVerifyFailed, mismatch},
      {"TLS to a plain listener", plain_port, false, false, kConnTlsFailed, ""},
      {"TLS to a plain listener, raced", plain_port, false, true, kClientConnectFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = std::make_shared<lm::HistorySinker>(10000, "%v");
    history->enabled_ = true;
    // Starts again from the saved list, so the history sink of the previous row is dropped and
    // does not pile up.
    lm::SetSinkers(saved_sinks);
    lm::AddSinker(history);
    auto client = NewClient();
    client->disable_sni = c.disable_sni;
    client->multi_ip_connect = c.race;
    ASSERT_EQ(client->Get(c.url), 0);
    EXPECT_FALSE(WaitDone());
    EXPECT_EQ(error_, c.want_error);
    size_t found = 0;
    history->Dump([&](const lm::HistorySinker::Lines& lines) {
      for (const auto& line : lines) {
        if (line.second.find("not accepted") == std::string::npos) continue;
        ++found;
        EXPECT_NE(line.second.find(c.want_log), std::string::npos) << line.second;
      }
    });
    // Exactly one line per refusal, also when the connect was raced; rows without a certificate
    // error must log none.
    EXPECT_EQ(found, c.want_log.empty() ? 0u : 1u);
  }
  lm::SetSinkers(saved_sinks);
  lm::SetLevel(saved_level);
}

// python3 -m http.server answers HTTP/1.0 and closes after the body.
TEST(ClientPythonTest, Http10ReadsUntilClose) {
  ScratchDir dir("zqpy");
  std::string body(50000, 'q');
  ASSERT_TRUE(dir.Write("f.txt", body));
  int port = -1;
  pid_t pid = -1;
  auto start_python = [&] {
    port = zq_test::FreeLoopbackPort();
    // The child leaves through _exit on failure, so it does not run the exit handlers or flush the
    // buffers copied from the test process.
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(1);
      execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind",
             "127.0.0.1", static_cast<char*>(nullptr));
      _exit(127);
    }
  };
  start_python();
  zq_conn_test::TestLoop loop;
  DnsManager dns(loop.base(), "", true, "");
  HttpContext context(&dns, "", true, "");
  AsyncClient client(&context, "[PY]", true);
  bool done = false;
  int error = -1;
  client.OnDoneCallback = [&] { done = true; };
  client.OnErrorCallback = [&](int code) { error = code; };
  // Kept short because attempts made before Python listens are expected to fail and are repeated.
  client.connect_timeout_ms = 500;
  // Until python listens: it starts slowly on a loaded machine, and exits
  // when someone else took the free port first (then a new port is tried).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Reaps a server that has exited and starts another. `port` is captured by reference, so the
    // URL below uses the new one.
    if (waitpid(pid, nullptr, WNOHANG) == pid) start_python();
    // Clears the code of the previous attempt, which would otherwise end the wait at once.
    error = -1;
    ASSERT_EQ(client.Get("http://127.0.0.1:" + std::to_string(port) + "/f.txt"), 0);
    if (loop.RunUntil([&] { return done || error != -1; }, 30000) && done) break;
    // Pauses by running the loop, not by sleeping, so pending events of the client are still
    // handled.
    loop.RunFor(100);
  }
  // Stopped and reaped before the assertion, so a failed test leaves no server behind.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(done) << error;
  EXPECT_EQ(client.response().version, "HTTP/1.0");
  EXPECT_EQ(client.response().body, body);
  // The server ended the connection to mark the end of the body, so there is nothing left to
  // reuse.
  EXPECT_FALSE(client.has_connection());
}

}  // namespace
}  // namespace zq
