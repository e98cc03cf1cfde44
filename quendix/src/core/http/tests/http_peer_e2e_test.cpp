// HttpPeer against nginx on loopback: connection use seen from the server's
// access log, and TLS verification against a test CA.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/report/tests/report_test_helper.h"

namespace zq {
namespace {

using zq_test::NginxServer;
using zq_test::ScratchDir;
using zq_test::ShellOutput;
using zq_test::TestCa;

// A file that can't be opened gives an empty list, the same as an empty log.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The CA, the nginx server and the served file are made once and shared by the tests of the suite,
// so the access log grows from test to test and a test must count lines from where it started.
// Loop, context and peer are new for each test.
class HttpPeerNginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("zqpeer");
    ca_ = new TestCa(dir_->path());
    ASSERT_TRUE(ca_->ok());
    ASSERT_TRUE(ca_->IssueServerCert("origin", {"localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(ca_->MakeSelfSigned("stranger", {"stranger.test"}, {"127.0.0.1"}));
    body_ = std::string(256 * 1024, '\0');
    // The letters repeat every 26 bytes, so a range taken from a wrong offset shows up in the
    // comparison: offset 100000 holds 'e', since 100000 % 26 is 4.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0700), 0);
    ASSERT_TRUE(dir_->Write("www/file.bin", body_));
    nginx_ = new NginxServer();
    NginxServer::Options options;
    options.root_dir = dir_->File("www");
    options.https_port = 0;
    // The second certificate is issued for the very host name the failing case dials, so that case
    // turns on who signed it and not on a name mismatch.
    options.tls_sites = {{"", ca_->cert_file("origin"), ca_->key_file("origin")},
                         {"stranger.test", ca_->cert_file("stranger"), ca_->key_file("stranger")}};
    options.access_log = dir_->File("access.log");
    ASSERT_TRUE(nginx_->Start(options)) << nginx_->error_log();
    // Set before SetUp makes a Context, which reads its TLS trust at that moment; a later change
    // would not reach it.
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete ca_;
    delete dir_;
    unsetenv("SSL_CERT_FILE");
  }

  void SetUp() override {
    test::HoldReports();
    context_ = std::make_unique<Context>(loop_.base());
  }
  void TearDown() override {
    // The peer was given a raw pointer to the context, so it has to go first.
    peer_.reset();
    context_.reset();
  }

  // The returned pointer is owned by peer_ and dies with the next MakePeer or reset. Counters and
  // got_ are not cleared here; a test that makes several peers does that itself.
  HttpPeer* MakePeer(const std::string& url) {
    PeerInfo info;
    info.host_name = "CDN";
    peer_ = std::make_unique<HttpPeer>("[E2E]", context_.get(), nullptr, url, info);
    peer_->onBodyCallback_ = [this](const RangeBody& b) {
      got_.append(b.data, b.length);
      return 0;
    };
    peer_->onDoneCallback_ = [this] { ++done_; };
    peer_->onErrorCallback_ = [this](int code) { error_ = code; };
    peer_->onConnectReadyCallback_ = [this] { ready_ = true; };
    peer_->onConnectErrorCallback_ = [this](int code) { error_ = code; };
    return peer_.get();
  }
  // nginx logs a request once its answer is out, so a client can be done
  // before the line is there: waits (bounded) for at least `count` lines.
  std::vector<std::string> ReadAtLeastLines(const std::string& path, size_t count) {
    // The file is read anew at each check and the last reading is returned, even after a timeout,
    // so callers still assert the number of lines.
    std::vector<std::string> lines;
    (void)loop_.RunUntil([&] { return (lines = ReadLines(path)).size() >= count; }, 5000);
    return lines;
  }
  // Pass the value of done_ from before the request ends. An error left over in error_ ends the
  // wait at once with false, which is why it is cleared between cases.
  bool WaitDone(int done_before) {
    const bool ended = loop_.RunUntil([&] { return done_ != done_before || error_ != 0; }, 10000);
    return ended && done_ != done_before;
  }
  static std::string Url(const std::string& scheme_host, int port) {
    return scheme_host + ":" + std::to_string(port) + "/file.bin";
  }

  static ScratchDir* dir_;
  static TestCa* ca_;
  static NginxServer* nginx_;
  static std::string body_;

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<HttpPeer> peer_;
  std::string got_;
  int done_ = 0;
  int error_ = 0;
  bool ready_ = false;
};

ScratchDir* HttpPeerNginxTest::dir_ = nullptr;
TestCa* HttpPeerNginxTest::ca_ = nullptr;
NginxServer* HttpPeerNginxTest::nginx_ = nullptr;
std::string HttpPeerNginxTest::body_;

// nginx numbers its connections in accept order ($connection) and counts the
// requests on each ($connection_requests): the pre-connection must carry both
// ranges.
TEST_F(HttpPeerNginxTest, PreConnectionCarriesTheFollowingRequests) {
  const std::string url = Url("http://127.0.0.1", nginx_->http_port());
  int status = -1;
  const size_t logged = ReadLines(dir_->File("access.log")).size();
  // One request from curl reveals the current connection number. Its line is awaited before the
  // peer connects, so the two can't be mixed up.
  ShellOutput("curl -s -o /dev/null '" + url + "'", &status);
  ASSERT_EQ(status, 0);
  std::vector<std::string> before = ReadAtLeastLines(dir_->File("access.log"), logged + 1);
  ASSERT_EQ(before.size(), logged + 1);
  // stoll stops at the first space, so a line such as "7 1 GET /file.bin HTTP/1.1" gives 7.
  long long warm_up_connection = std::stoll(before.back());

  HttpPeer* peer = MakePeer(url);
  ASSERT_EQ(peer->PreConnect(), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return ready_ || error_ != 0; }, 10000));
  ASSERT_TRUE(ready_);
  ASSERT_EQ(peer->Request(0, 99999), 0);
  ASSERT_TRUE(WaitDone(0)) << error_;
  const int first_use = peer->range_report_.crc;
  EXPECT_GE(first_use, 2);  // the pre-connection was the first use
  // UINT64_MAX asks for everything up to the end, here bytes 100000 to 262143. got_ keeps the
  // first range, so both together must equal the whole body.
  ASSERT_EQ(peer->Request(100000, UINT64_MAX), 0);
  ASSERT_TRUE(WaitDone(1)) << error_;
  EXPECT_EQ(got_, body_);
  EXPECT_EQ(peer->range_report_.crc, first_use + 1);

  std::vector<std::string> after = ReadAtLeastLines(dir_->File("access.log"), before.size() + 2);
  ASSERT_EQ(after.size(), before.size() + 2);
  // Accept order makes the peer's connection the next number, provided nothing else connects to
  // this nginx in between. A second connection for either range would show another number or a
  // request count of 1.
  const std::string conn = std::to_string(warm_up_connection + 1);
  EXPECT_EQ(after[before.size()], conn + " 1 GET /file.bin HTTP/1.1");
  EXPECT_EQ(after[before.size() + 1], conn + " 2 GET /file.bin HTTP/1.1");
}

TEST_F(HttpPeerNginxTest, TlsPeerIsVerified) {
  struct Case {
    const char* name;
    std::string url;
    bool want_ok;
  };
  const Case cases[] = {
      {"issued by the trusted CA", Url("https://127.0.0.1", nginx_->https_port()), true},
      {"self-signed", Url("https://stranger.test", nginx_->https_port()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resolves the test name to loopback inside this context, so no DNS server is needed.
    context_->dns_manager_->AddLocalHost("stranger.test", {DnsIPAddr{"127.0.0.1", 0}});
    HttpPeer* peer = MakePeer(c.url);
    peer->report_always_ = true;
    ASSERT_EQ(peer->Request(0, 1023), 0);
    // done_ still holds its old value here because the loop has not run since Request.
    bool ok = WaitDone(done_);
    EXPECT_EQ(ok, c.want_ok) << error_;
    if (c.want_ok) {
      EXPECT_EQ(got_, body_.substr(0, 1024));
      EXPECT_EQ(peer->range_report_.hc, 206);
      // The full size, 262144, is learned from the answer although only 1024 bytes were asked for.
      EXPECT_EQ(peer->range_report_.fs, body_.size());
    } else {
      EXPECT_EQ(error_, kPeerClientError);
      EXPECT_TRUE(got_.empty());
      EXPECT_NE(peer->range_report_.cec, 0);
      // The record keeps the client's own code in cec, and r must be exactly what the mapping
      // makes of it.
      EXPECT_EQ(peer->range_report_.r, MapHttpErrorCode(peer->range_report_.cec));
    }
    peer_.reset();
    got_.clear();
    error_ = 0;
  }
}

}  // namespace
}  // namespace zq
