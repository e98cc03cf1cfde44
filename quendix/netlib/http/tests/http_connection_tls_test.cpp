#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"

namespace zq {
namespace {

using zq_conn_test::TestLoop;
using zq_test::NginxServer;
using zq_test::ScratchDir;
using zq_test::TestCa;

// nginx with three TLS sites on one port: the default one for a.test,
// localhost and 127.0.0.1; b.test picked by SNI; self.test with a
// self-signed certificate. The test CA is trusted through SSL_CERT_FILE,
// which OpenSSL's default verify paths read.
class TlsConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = std::make_unique<ScratchDir>("zqpki");
    root_ = std::make_unique<ScratchDir>("zqroot");
    root_->Write("hello.txt", "hello over tls\n");
    root_->Write("big.bin", BigBody());
    root_->Write("mid.bin", MidBody());
    TestCa ca(pki_dir_->path());
    ASSERT_TRUE(ca.ok());
    ASSERT_TRUE(ca.IssueServerCert("a", {"a.test", "localhost"}, {"127.0.0.1"}));
    ASSERT_TRUE(ca.IssueServerCert("b", {"b.test"}, {}));
    ASSERT_TRUE(ca.MakeSelfSigned("self", {"self.test"}, {}));
    setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    nginx_ = std::make_unique<NginxServer>();
    NginxServer::Options o;
    o.root_dir = root_->path();
    o.http_port = -1;
    o.https_port = 0;
    o.tls_sites = {{"a.test", ca.cert_file("a"), ca.key_file("a")},
                   {"b.test", ca.cert_file("b"), ca.key_file("b")},
                   {"self.test", ca.cert_file("self"), ca.key_file("self")}};
    ASSERT_TRUE(nginx_->Start(o)) << nginx_->error_log();
  }
  static void TearDownTestSuite() {
    nginx_.reset();
    root_.reset();
    pki_dir_.reset();
    unsetenv("SSL_CERT_FILE");
  }

  // Several read passes' worth of bytes that differ from record to record.
  static std::string BigBody() {
    std::mt19937 rng(7);
    std::string body(3 * HttpConnection::kTlsReadPassBytes + 12345, '\0');
    for (char& c : body) c = static_cast<char>(rng());
    return body;
  }

  // Several records.
  static std::string MidBody() {
    std::string body(90000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 977);
    return body;
  }

  // Once connected, asks for mid.bin and pauses: the whole answer lands in
  // the socket before the first read.
  static void AskMidBodyPaused(HttpConnection* conn) {
    conn->SetOnConnected([conn] {
      const std::string req = "GET /mid.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
      EXPECT_EQ(conn->Send(req.data(), req.size()), kConnOk);
      EXPECT_EQ(conn->PauseRead(), kConnOk);
    });
  }

  ConnectionTarget Target(const std::string& host) {
    ConnectionTarget t;
    t.schema = "https";
    t.host = host;
    t.port = static_cast<uint16_t>(nginx_->https_port());
    t.address.ip = "127.0.0.1";
    return t;
  }

  static std::unique_ptr<ScratchDir> pki_dir_;
  static std::unique_ptr<ScratchDir> root_;
  static std::unique_ptr<NginxServer> nginx_;
  TestLoop loop_;
  std::unique_ptr<HttpContext> ctx_ = std::make_unique<HttpContext>(loop_.base(), "", false, "");
};

std::unique_ptr<ScratchDir> TlsConnectionTest::pki_dir_;
std::unique_ptr<ScratchDir> TlsConnectionTest::root_;
std::unique_ptr<NginxServer> TlsConnectionTest::nginx_;

TEST_F(TlsConnectionTest, VerifiesChainAndHostWithSni) {
  struct Case {
    const char* name;
    std::string host;
    bool disable_sni;
    int want_error;  // 0: the request is answered
  };
  const Case cases[] = {
      {"default site by name", "localhost", false, 0},
      {"IP literal matched against the IP name", "127.0.0.1", false, 0},
      {"SNI selects the b.test certificate", "b.test", false, 0},
      {"without SNI the default certificate does not name b.test", "b.test", true, kConnTlsFailed},
      {"self-signed certificate", "self.test", false, kConnTlsFailed},
      {"certificate for another host", "wrong.test", false, kConnTlsFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_unique<HttpConnection>(ctx_.get(), Target(c.host), "[tls]", true);
    conn->set_disable_sni(c.disable_sni);
    bool connected = false;
    std::string data;
    int error = 0;
    conn->SetOnConnected([&] {
      connected = true;
      const std::string req = "GET /hello.txt HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n";
      EXPECT_EQ(conn->Send(req.data(), req.size()), kConnOk);
    });
    conn->SetOnData([&](const char* d, size_t n) {
      data.append(d, n);
      return 0;
    });
    conn->SetOnError([&](int code) { error = code; });
    ASSERT_EQ(conn->Connect(), kConnOk);
    ASSERT_TRUE(loop_.RunUntil([&] {
      return error != 0 || data.find("hello over tls\n") != std::string::npos;
    }));
    EXPECT_EQ(error, c.want_error);
    if (c.want_error == 0) {
      EXPECT_TRUE(connected);
      EXPECT_EQ(data.compare(0, 15, "HTTP/1.1 200 OK"), 0) << data;
      EXPECT_EQ(conn->state(), HttpConnection::kConnected);
    } else {
      EXPECT_FALSE(connected);
      EXPECT_EQ(conn->state(), HttpConnection::kClosed);
    }
  }
  // One TLS context serves every session of the loop.
  EXPECT_EQ(ctx_->GetSslContext(), ctx_->GetSslContext());
}

TEST_F(TlsConnectionTest, ServerCloseAndDeleteInsideHandlers) {
  // Deleted inside the connected handler right after the handshake.
  std::unique_ptr<HttpConnection> conn =
      std::make_unique<HttpConnection>(ctx_.get(), Target("localhost"), "", true);
  conn->SetOnConnected([&] { conn.reset(); });
  conn->SetOnData([](const char*, size_t) { return 0; });
  conn->SetOnError([](int) {});
  ASSERT_EQ(conn->Connect(), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return !conn; }));

  // Deleted inside the data handler, and inside the error handler of a
  // failed handshake.
  for (const char* host : {"localhost", "self.test"}) {
    SCOPED_TRACE(host);
    conn = std::make_unique<HttpConnection>(ctx_.get(), Target(host), "", true);
    conn->SetOnConnected([&] {
      const std::string req = "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
      conn->Send(req.data(), req.size());
    });
    conn->SetOnData([&](const char*, size_t) {
      conn.reset();
      return 1;
    });
    conn->SetOnError([&](int) { conn.reset(); });
    ASSERT_EQ(conn->Connect(), kConnOk);
    ASSERT_TRUE(loop_.RunUntil([&] { return !conn; }));
  }

  // "Connection: close": the server ends the TLS stream; that reads as a peer
  // close.
  conn = std::make_unique<HttpConnection>(ctx_.get(), Target("localhost"), "", true);
  int error = 0;
  conn->SetOnConnected([&] {
    const std::string req = "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    conn->Send(req.data(), req.size());
  });
  conn->SetOnData([](const char*, size_t) { return 0; });
  conn->SetOnError([&](int code) { error = code; });
  const uint64_t before_ms = GetSteadyTimeMs();
  ASSERT_EQ(conn->Connect(), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return error != 0; }));
  EXPECT_EQ(error, kConnPeerClosed);
  // The handshake was timed within this connection's life, not from an unset start.
  EXPECT_LE(conn->handshake_time_ms(), GetSteadyTimeMs() - before_ms);
}

// A body of many records read ahead in large socket reads (an owner's read
// target takes them): records the session holds after a pass must still
// reach the handler, in order. Once idle in a pool, the connection keeps no
// hold memory.
TEST_F(TlsConnectionTest, LargeBodyArrivesWholeThroughReadAhead) {
  auto conn = std::make_unique<HttpConnection>(ctx_.get(), Target("localhost"), "[tls]", true);
  std::string data;
  int error = 0;
  size_t most_room = 0;
  std::vector<char> target(256 * 1024);
  conn->SetReadTarget([&](char** out) {
    *out = target.data();
    return target.size();
  });
  conn->SetOnConnected([&] {
    const std::string req = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    EXPECT_EQ(conn->Send(req.data(), req.size()), kConnOk);
  });
  conn->SetOnData([&](const char* d, size_t n) {
    data.append(d, n);
    most_room = std::max(most_room, conn->tls_hold_room_bytes());
    return 0;
  });
  conn->SetOnError([&](int code) { error = code; });
  ASSERT_EQ(conn->Connect(), kConnOk);
  const std::string body = BigBody();
  auto whole = [&] {
    size_t head_end = data.find("\r\n\r\n");
    return head_end != std::string::npos && data.size() - head_end - 4 >= body.size();
  };
  ASSERT_TRUE(loop_.RunUntil([&] { return error != 0 || whole(); }, 10000)) << data.size();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(data.compare(0, 15, "HTTP/1.1 200 OK"), 0);
  EXPECT_TRUE(data.substr(data.find("\r\n\r\n") + 4) == body);
  EXPECT_GT(most_room, 0u) << "no socket read went past a record";
  conn->Detach();
  EXPECT_EQ(conn->tls_hold_room_bytes(), 0u);
}

// An owner that pauses at a mark gives read targets no larger than what it
// takes before it: socket reads then take no more than that past the record
// they finish, so the paused connection keeps a few bytes in its hold (the
// rest of the body waits in the socket, where TCP holds the server back),
// and every byte still arrives in order once it reads on.
TEST_F(TlsConnectionTest, OwnerPausedAtItsMarkLeavesFewBytesHeld) {
  const std::string body = BigBody();
  for (const size_t mark : {size_t{40000}, size_t{300000}}) {
    SCOPED_TRACE(mark);
    auto conn = std::make_unique<HttpConnection>(ctx_.get(), Target("localhost"), "[tls]", true);
    std::string data;
    int error = 0;
    size_t until = mark;
    std::vector<char> target(256 * 1024);
    conn->SetReadTarget([&](char** out) {
      *out = target.data();
      return std::min(target.size(), until - data.size());
    });
    conn->SetOnConnected([&] {
      const std::string req = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
      EXPECT_EQ(conn->Send(req.data(), req.size()), kConnOk);
    });
    conn->SetOnData([&](const char* d, size_t n) {
      data.append(d, n);
      if (data.size() >= until) {
        EXPECT_EQ(conn->PauseRead(), kConnOk);
      }
      return 0;
    });
    conn->SetOnError([&](int code) { error = code; });
    ASSERT_EQ(conn->Connect(), kConnOk);
    ASSERT_TRUE(loop_.RunUntil([&] { return error != 0 || data.size() >= mark; }, 10000));
    loop_.RunFor(100);
    EXPECT_EQ(data.size(), mark);
    // Bulk reads of up to 256 KiB would leave tens of KiB here.
    EXPECT_LE(conn->tls_hold_room_bytes(), 2048u);

    until = SIZE_MAX;
    ASSERT_EQ(conn->ResumeRead(), kConnOk);
    auto whole = [&] {
      size_t head_end = data.find("\r\n\r\n");
      return head_end != std::string::npos && data.size() - head_end - 4 >= body.size();
    };
    ASSERT_TRUE(loop_.RunUntil([&] { return error != 0 || whole(); }, 10000)) << data.size();
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(data.substr(data.find("\r\n\r\n") + 4) == body);
  }
}

// Paused inside the data handler while the session holds the rest of the
// response (the last record decrypted but read only in part into a small
// read target, socket empty): nothing arrives while paused, and ResumeRead
// delivers the held bytes although no socket event will come.
TEST_F(TlsConnectionTest, ResumeDeliversRecordsHeldInTheSession) {
  auto conn = std::make_unique<HttpConnection>(ctx_.get(), Target("localhost"), "[tls]", true);
  std::string data;
  int error = 0;
  bool pause_in_handler = false;
  AskMidBodyPaused(conn.get());
  char small[64];
  conn->SetReadTarget([&](char** out) {
    *out = small;
    return sizeof(small);
  });
  conn->SetOnData([&](const char* d, size_t n) {
    data.append(d, n);
    char peek = 0;
    // Once the socket is empty, the record just begun stays in the session.
    if (pause_in_handler && recv(conn->socket(), &peek, 1, MSG_PEEK | MSG_DONTWAIT) == -1 &&
        (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pause_in_handler = false;
      EXPECT_EQ(conn->PauseRead(), kConnOk);
    }
    return 0;
  });
  conn->SetOnError([&](int code) { error = code; });
  ASSERT_EQ(conn->Connect(), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return conn->state() == HttpConnection::kConnected; }));
  loop_.RunFor(300);
  EXPECT_TRUE(data.empty()) << "read while paused: " << data.size();

  pause_in_handler = true;
  ASSERT_EQ(conn->ResumeRead(), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return !pause_in_handler || error != 0; }));
  const std::string body = MidBody();
  auto whole = [&] {
    size_t head_end = data.find("\r\n\r\n");
    return head_end != std::string::npos && data.size() - head_end - 4 >= body.size();
  };
  ASSERT_FALSE(whole());
  char probe = 0;
  ASSERT_EQ(recv(conn->socket(), &probe, 1, MSG_PEEK | MSG_DONTWAIT), -1)
      << "the socket still has bytes; the case needs them all in the session";
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  const size_t paused_at = data.size();
  loop_.RunFor(200);
  EXPECT_EQ(data.size(), paused_at);

  ASSERT_EQ(conn->ResumeRead(), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return error != 0 || whole(); }, 3000)) << data.size();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(data.compare(0, 15, "HTTP/1.1 200 OK"), 0);
  EXPECT_TRUE(data.substr(data.find("\r\n\r\n") + 4) == body);
}

// A session paused in the handler leaves the rest in the socket (TCP holds
// the server back) instead of in its own buffer: it reads no further than the
// record it delivers from; every byte still arrives.
TEST_F(TlsConnectionTest, PausedSessionReadsNoFurtherThanItsRecord) {
  auto other = std::make_unique<HttpConnection>(ctx_.get(), Target("localhost"), "[tls2]", true);
  auto conn = std::make_unique<HttpConnection>(ctx_.get(), Target("localhost"), "[tls]", true);
  std::string data;
  int error = 0;
  AskMidBodyPaused(conn.get());
  conn->SetOnData([&](const char* d, size_t n) {
    data.append(d, n);
    EXPECT_EQ(conn->PauseRead(), kConnOk);
    return 0;
  });
  conn->SetOnError([&](int code) { error = code; });
  other->SetOnError([&](int code) { error = code; });
  ASSERT_EQ(other->Connect(), kConnOk);
  ASSERT_EQ(conn->Connect(), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] {
    return conn->state() == HttpConnection::kConnected && other->state() == HttpConnection::kConnected;
  }));
  EXPECT_EQ(ctx_->tls_sessions_, 2);
  loop_.RunFor(300);  // the whole answer waits in the socket

  ASSERT_EQ(conn->ResumeRead(), kConnOk);
  ASSERT_TRUE(loop_.RunUntil([&] { return !data.empty() || error != 0; }));
  char probe[65536];
  const ssize_t left = recv(conn->socket(), probe, sizeof(probe), MSG_PEEK | MSG_DONTWAIT);
  EXPECT_GT(left, 90000 - 24000 - 16384) << "the session read ahead past its share";

  const std::string body = MidBody();
  auto whole = [&] {
    size_t head_end = data.find("\r\n\r\n");
    return head_end != std::string::npos && data.size() - head_end - 4 >= body.size();
  };
  for (int turn = 0; turn < 200 && error == 0 && !whole(); ++turn) {
    ASSERT_EQ(conn->ResumeRead(), kConnOk);
    loop_.RunFor(5);
  }
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(whole()) << data.size();
  EXPECT_TRUE(data.substr(data.find("\r\n\r\n") + 4) == body);
  other.reset();
  conn.reset();
  EXPECT_EQ(ctx_->tls_sessions_, 0);
}

}  // namespace
}  // namespace zq
