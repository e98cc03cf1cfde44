/*
 * Exercises the pool of idle connections that an HttpContext keeps, against a real nginx or a
 * scripted peer on loopback. In the fixture, Target describes where to connect, Connect brings up
 * a connection the test owns, and Get runs one request on it. Ownership moves into the pool
 * through PutConnection and comes back through TakeIdleConnection, so tests keep raw pointers to
 * recognise a connection. Client-side events are handled while the test turns loop_. The last
 * test, outside the fixture, captures log output while keys are set on a context.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/dns_resolver.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/dns_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/sinker.h"

namespace zq {
namespace {

using zq_conn_test::ReadUntil;
using zq_conn_test::ScriptedPeer;
using zq_conn_test::TestLoop;
using zq_conn_test::WaitPeerClosed;
using zq_conn_test::WriteAll;
using zq_test::NginxServer;
using zq_test::ScratchDir;

constexpr char kBody[] = "pooled body\n";

// A real keep-alive origin: nginx on a free loopback port, logging each
// request with its connection number.
class ConnectionPoolTest : public ::testing::Test {
 protected:
  // Must run before Target is called without a port, because Target then reads nginx_.http_port().
  // The ASSERT leaves this helper alone, not the calling test, which goes on after a failed start.
  void StartNginx(int keepalive_timeout_s) {
    root_.Write("f.txt", kBody);
    NginxServer::Options o;
    o.root_dir = root_.path();
    o.access_log = root_.File("access.log");
    o.keepalive_timeout_s = keepalive_timeout_s;
    ASSERT_TRUE(nginx_.Start(o)) << nginx_.error_log();
  }

  ConnectionTarget Target(const std::string& host, int port = 0) {
    ConnectionTarget t;
    t.schema = "http";
    t.host = host;
    t.port = static_cast<uint16_t>(port != 0 ? port : nginx_.http_port());
    t.address.ip = "127.0.0.1";
    return t;
  }

  // A connected connection owned by the test (of ctx_ unless another given).
  std::unique_ptr<HttpConnection> Connect(ConnectionTarget target, HttpContext* ctx = nullptr) {
    auto c = std::make_unique<HttpConnection>(ctx != nullptr ? ctx : ctx_.get(), std::move(target),
                                              "[Client]", true);
    bool connected = false;
    c->SetOnConnected([&] { connected = true; });
    c->SetOnData([](const char*, size_t) { return 0; });
    c->SetOnError([](int) {});
    EXPECT_EQ(c->Connect(), kConnOk);
    EXPECT_TRUE(loop_.RunUntil([&] { return connected; }));
    // The callback writes to a local of this function, so it is cleared before returning; a later
    // call would touch a dead stack variable. The data and error handlers capture nothing and can
    // stay.
    c->SetOnConnected(nullptr);
    return c;
  }

  // One GET on an established connection; returns the response text.
  std::string Get(HttpConnection* c, const std::string& host) {
    std::string data;
    c->SetOnData([&](const char* d, size_t n) {
      data.append(d, n);
      return 0;
    });
    const std::string req = "GET /f.txt HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    EXPECT_EQ(c->Send(req.data(), req.size()), kConnOk);
    EXPECT_TRUE(loop_.RunUntil([&] { return data.find(kBody) != std::string::npos; }));
    // The collecting handler refers to the local data, so one without captures replaces it before
    // the function returns.
    c->SetOnData([](const char*, size_t) { return 0; });
    return data;
  }

  std::vector<std::string> AccessLog() {
    std::ifstream f(root_.File("access.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  // Members are destroyed in reverse order, which matters here: ctx_ goes first, while the loop it
  // was built on still exists, then loop_ and nginx_, and the directory nginx works in goes last.
  ScratchDir root_{"zqpool"};
  NginxServer nginx_;
  TestLoop loop_;
  std::unique_ptr<HttpContext> ctx_ = std::make_unique<HttpContext>(loop_.base(), "", false, "");
};

TEST_F(ConnectionPoolTest, KeepAliveConnectionIsReused) {
  StartNginx(65);
  auto conn = Connect(Target("localhost"));
  EXPECT_NE(Get(conn.get(), "localhost").find("200 OK"), std::string::npos);
  HttpConnection* raw = conn.get();
  ctx_->PutConnection(std::move(conn));
  EXPECT_EQ(ctx_->pool_size(), 1u);
  EXPECT_EQ(raw->prefix(), "[Conn " + raw->name() + "]");

  // Other schema, port, host or bind address: not served, left in place.
  struct Case {
    const char* name;
    ConnectionTarget target;
  };
  ConnectionTarget https = Target("localhost");
  https.schema = "https";
  ConnectionTarget bound = Target("localhost");
  bound.bind_address = "127.0.0.1";
  // Each target differs from the pooled one in a single field, so a hit would show that this field
  // is left out of the comparison. LOCALHOST shows that hosts are matched by case.
  const Case misses[] = {{"schema", https},
                         {"port", Target("localhost", nginx_.http_port() + 1)},
                         {"host", Target("LOCALHOST")},
                         {"bind address", bound}};
  for (const Case& c : misses) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ctx_->TakeIdleConnection(c.target), nullptr);
    EXPECT_EQ(ctx_->pool_size(), 1u);
  }

  // Another resolved address is still served by the same connection.
  ConnectionTarget other_ip = Target("localhost");
  other_ip.address.ip = "127.0.0.9";
  conn = ctx_->TakeIdleConnection(other_ip);
  ASSERT_EQ(conn.get(), raw);
  EXPECT_EQ(ctx_->pool_size(), 0u);
  conn->Reuse("[Client 2]");
  EXPECT_EQ(conn->use_count(), 2);
  EXPECT_NE(Get(conn.get(), "localhost").find("200 OK"), std::string::npos);
  conn.reset();
  // nginx is another process and may write its log line after the client has the response, so the
  // log is polled.
  ASSERT_TRUE(loop_.RunUntil([&] { return AccessLog().size() == 2; }));
  const std::vector<std::string> log = AccessLog();
  // "$connection $connection_requests $request": one connection, requests 1 and 2.
  std::istringstream a(log[0]), b(log[1]);
  std::string ca, cb;
  int ra = 0, rb = 0;
  // The first two fields are read from each line: lines starting "7 1" and "7 2" would give equal
  // connection numbers, ra 1 and rb 2. A second connection would show another number.
  a >> ca >> ra;
  b >> cb >> rb;
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(ra, 1);
  EXPECT_EQ(rb, 2);
}

// A request to a name that found no address lately ends in its lookup,
// unless something else carries it: an address in the URL or given to the
// client, or a pooled connection to that host and port, which then serves it.
TEST_F(ConnectionPoolTest, LookupEndsRequestOnlyWhenNothingElseCarriesIt) {
  StartNginx(65);
  // The fake clock stands still, so the failed lookup made below stays within its hold time
  // however long the test takes.
  zq_test::FakeClock clock;
  auto lookup = std::make_shared<zq_test::ScriptedLookup>();  // knows no name
  DnsManager dns(loop_.base(), "[Test]", true, "", clock.Fn(), lookup->Fn());
  HttpContext ctx(&dns, "", true, "");
  {
    // This first lookup finds nothing, which the manager then remembers for held.test. The wait
    // includes running_count, so the lookup is finished, not just answered, before the checks
    // start.
    DnsResolver resolver(&dns, "[Test]", false);
    bool answered = false;
    ASSERT_EQ(resolver.Resolve(
                  "held.test", [&](int32_t, const std::vector<DnsIPAddr>&) { answered = true; }, 0),
              kDnsResolveStarted);
    ASSERT_TRUE(loop_.RunUntil([&] { return answered && dns.running_count() == 0; }));
  }
  const std::string port = std::to_string(nginx_.http_port());
  const std::string url = "http://held.test:" + port + "/f.txt";
  AsyncClient client(&ctx, "[Client]", true);
  EXPECT_TRUE(client.LookupEndsRequest(url));
  EXPECT_FALSE(client.LookupEndsRequest("http://127.0.0.1:" + port + "/f.txt"));
  AsyncClient given(&ctx, "[Given]", true);
  given.AddIps({"127.0.0.1"});
  EXPECT_FALSE(given.LookupEndsRequest(url));

  auto conn = Connect(Target("held.test"), &ctx);
  EXPECT_NE(Get(conn.get(), "held.test").find("200 OK"), std::string::npos);
  ctx.PutConnection(std::move(conn));
  // Client and URL are the same as in the first check; the connection now in the pool turns the
  // answer to false.
  EXPECT_FALSE(client.LookupEndsRequest(url));
  bool done = false;
  int error = 0;
  client.OnDoneCallback = [&] { done = true; };
  client.OnErrorCallback = [&](int code) { error = code; };
  ASSERT_EQ(client.Get(url), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return done || error != 0; }));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(client.response().status, 200);
  // The one call is the failed lookup from the start, so the request ran on the pooled connection
  // without another.
  EXPECT_EQ(lookup->calls_for("held.test"), 1);
}

TEST_F(ConnectionPoolTest, SixthConnectionEvictsTheLongestIdleOfAnyHost) {
  StartNginx(65);
  EXPECT_EQ(ctx_->max_pool_size(), 5u);
  std::vector<HttpConnection*> raw;
  // Adding h5.test as the sixth exceeds the limit of 5, and h0.test, idle the longest, has to go
  // although its host differs.
  for (int i = 0; i < 6; ++i) {
    auto c = Connect(Target("h" + std::to_string(i) + ".test"));
    raw.push_back(c.get());
    loop_.RunFor(3);  // distinct idle-since times
    ctx_->PutConnection(std::move(c));
    EXPECT_LE(ctx_->pool_size(), 5u);
  }
  EXPECT_EQ(ctx_->pool_size(), 5u);
  EXPECT_EQ(ctx_->TakeIdleConnection(Target("h0.test")), nullptr);
  // raw[0] points to the evicted connection, so the loop stops at 1. Each remaining host must
  // return the very object that was put in.
  for (int i = 5; i >= 1; --i) {
    SCOPED_TRACE(i);
    auto c = ctx_->TakeIdleConnection(Target("h" + std::to_string(i) + ".test"));
    EXPECT_EQ(c.get(), raw[i]);
  }
  EXPECT_EQ(ctx_->pool_size(), 0u);

  // A smaller limit set by the owner holds as well.
  ctx_->set_max_pool_size(2);
  for (int i = 0; i < 4; ++i) ctx_->PutConnection(Connect(Target("x.test")));
  EXPECT_EQ(ctx_->pool_size(), 2u);
  ctx_->ClearPool();
  EXPECT_EQ(ctx_->pool_size(), 0u);
}

TEST_F(ConnectionPoolTest, ExpiredConnectionsAreDeletedOnLookup) {
  StartNginx(65);
  auto keep = Connect(Target("a.test"));
  keep->set_expire_ms(0);  // never expires
  auto old = Connect(Target("b.test"));
  old->set_expire_ms(1);
  ctx_->PutConnection(std::move(keep));
  ctx_->PutConnection(std::move(old));
  loop_.RunFor(20);
  EXPECT_EQ(ctx_->TakeIdleConnection(Target("b.test")), nullptr);
  EXPECT_EQ(ctx_->pool_size(), 1u);
  EXPECT_NE(ctx_->TakeIdleConnection(Target("a.test")), nullptr);
}

TEST_F(ConnectionPoolTest, ServerClosingAnIdleConnectionRemovesIt) {
  StartNginx(1);  // nginx closes idle keep-alive connections after 1 s
  auto conn = Connect(Target("localhost"));
  // The request matters: the 1 s keep-alive period of nginx starts once a response has been sent,
  // so it applies to this connection.
  Get(conn.get(), "localhost");
  HttpConnection* raw = conn.get();
  ctx_->PutConnection(std::move(conn));
  ctx_->PutConnection(Connect(Target("other.test")));  // no request: nginx keeps it longer
  EXPECT_EQ(ctx_->pool_size(), 2u);
  ASSERT_TRUE(loop_.RunUntil([&] { return !ctx_->IsPooled(raw); }, 5000));
  loop_.RunFor(10);  // the graveyard empties on the next turn
}

TEST_F(ConnectionPoolTest, BytesFromTheServerRemoveAnIdleConnection) {
  ScriptedPeer peer([](int fd) {
    ReadUntil(fd, "idle now");
    WriteAll(fd, "unexpected");
    WaitPeerClosed(fd);
  });
  auto conn = Connect(Target("peer.test", peer.port()));
  ASSERT_EQ(conn->Send("idle now", 8), kConnOk);
  loop_.RunFor(10);
  HttpConnection* raw = conn.get();
  ctx_->PutConnection(std::move(conn));
  ASSERT_TRUE(loop_.RunUntil([&] { return !ctx_->IsPooled(raw); }));
  EXPECT_EQ(ctx_->pool_size(), 0u);
  loop_.RunFor(10);
}

TEST_F(ConnectionPoolTest, ContextDeletesPooledConnections) {
  StartNginx(65);
  for (int i = 0; i < 3; ++i) ctx_->PutConnection(Connect(Target("d.test")));
  EXPECT_EQ(ctx_->pool_size(), 3u);
  ctx_.reset();  // under ASan: no leak, no handler runs
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// Keeps every line written while it is installed.
class CaptureSink : public lm::Sinker {
 public:
  CaptureSink() : lm::Sinker("%v") {}
  void Write(int, const char*, const lm::LogTime*, lm::LogLine* line) override {
    // The lock lets lines arrive on one thread while another reads. text() returns a copy, which
    // the caller can search without the lock.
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

TEST(HttpContextKey, KeyMaterialStaysOutOfTheLog) {
  TestLoop loop;
  HttpContext ctx(loop.base(), "", false, "");
  // Sinks and level are global to the logger, so both are saved and put back before the checks;
  // later tests log as before.
  const lm::SinkerList saved = lm::GetSinkers();
  const int saved_level = lm::GetLevel();
  auto sink = std::make_shared<CaptureSink>();
  lm::SetSinkers({sink});
  lm::SetLevel(lm::kDebug);
  // The dictionary bytes are 195 and 90 in decimal, which is why these two numbers are searched
  // for below.
  ctx.SetPrivateKey({0xC3, 0x5A}, "SecretKey-0123456789", "SecretIv-0123456789", 3);
  ctx.SetPrivateKey({}, "OtherSecret-0123456", "OtherSecret-0123456", 4);
  lm::SetLevel(saved_level);
  lm::SetSinkers(saved);
  const std::string log = sink->text();
  EXPECT_NE(log.find("Set key index 3"), std::string::npos) << log;
  EXPECT_NE(log.find("Set key index 4"), std::string::npos) << log;
  for (const char* secret : {"SecretKey", "SecretIv", "OtherSecret", "195", "90"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
  // An empty dictionary writes only the index line.
  EXPECT_EQ(log.find("dict", log.find("Set key index 4")), std::string::npos) << log;
  // The second call replaces the whole key: the two-byte dictionary of index 3 does not linger
  // when the new one is empty.
  EXPECT_EQ(ctx.private_key().index, 4);
  EXPECT_TRUE(ctx.private_key().dictionary.empty());
  EXPECT_EQ(ctx.private_key().aes_key, "OtherSecret-0123456");
}

}  // namespace
}  // namespace zq
