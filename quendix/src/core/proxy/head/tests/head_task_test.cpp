// The HEAD task against scripted loopback origins and a loopback player:
// redirect, relay of the origin's head (errors included), origins that fail,
// a player that hangs up, and what the log may show of credentials.
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/proxy/head/head_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/hop_server_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/head_config.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::LogCapture;
using zq_conn_test::ScriptedPeer;

struct Reply {
  int status = 0;
  std::string head;                            // raw, for letter case
  std::map<std::string, std::string> headers;  // lower-case names
  size_t header_count = 0;
  std::string body;
};

Reply Parse(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  size_t line_end = r.head.find("\r\n");
  if (line_end < 12) return r;
  r.status = std::stoi(r.head.substr(9, 3));
  for (size_t pos = line_end + 2; pos < r.head.size();) {
    size_t next = r.head.find("\r\n", pos);
    std::string line = r.head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      ++r.header_count;
    }
    pos = next + 2;
  }
  return r;
}

// The proxy's own form of an origin URL: "/host/path", "zqssl=1" for https.
std::string ProxyTarget(const std::string& origin) {
  const bool https = origin.compare(0, 8, "https://") == 0;
  std::string rest = origin.substr(https ? 8 : 7);
  if (!https) return "/" + rest;
  return "/" + rest + (rest.find('?') == std::string::npos ? "?" : "&") + "zqssl=1";
}

// An origin that answers one HEAD with `answer` and records the request.
std::unique_ptr<ScriptedPeer> Origin(const std::string& answer, std::string* seen) {
  return std::make_unique<ScriptedPeer>([answer, seen](int fd) {
    *seen = zq_conn_test::ReadUntil(fd, "\r\n\r\n", 3000);
    zq_conn_test::WriteAll(fd, answer);
    zq_conn_test::WaitPeerClosed(fd, 500);
  });
}

class HeadTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::HoldReports();
    context_ = std::make_unique<Context>(loop_.base());
    context_->proxy_manager_ = std::make_unique<ProxyManager>(context_.get());
    proxy_ = context_->proxy_manager_.get();
    config_ = context_->config_manager_->GetHeadConfig("", false);
    server_ = std::make_unique<HttpServer>(context_->http_context_.get(), "[PLAYER]", true);
    server_->AddHandler("*", [this](http::Request&& request, http::Responder* responder) {
      request.target = ProxyTarget(origin_url_);
      request.headers.erase("Host");
      request.headers.erase("Connection");
      MediaInfo media;
      media.bind_ip = bind_ip_;
      proxy_->CreateHeadTask(std::move(request), responder, media);
    });
    ASSERT_EQ(server_->Listen(0, "127.0.0.1"), 0);
  }
  void TearDown() override {
    context_->proxy_manager_.reset();
    server_.reset();
    config_.reset();
    context_.reset();
  }

  // One HEAD from a player; the loop runs meanwhile.
  Reply Head(const std::string& extra_headers = "") {
    std::string raw;
    std::atomic<bool> done{false};
    int port = server_->port();
    std::thread client([&] {
      zq_test::RawClient c(port);
      c.Send("HEAD /f HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
             extra_headers + "\r\n");
      raw = c.ReadAll(5000);
      done = true;
    });
    EXPECT_TRUE(loop_.RunUntil([&] { return done.load(); }, 10000)) << "the client got its answer";
    client.join();
    // The task goes on the turn after its answer finished.
    EXPECT_TRUE(loop_.RunUntil([&] { return proxy_->TaskCount(TaskKind::kHead) == 0; }, 2000))
        << "the task goes after its answer";
    return Parse(raw);
  }

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
  ProxyManager* proxy_ = nullptr;
  std::shared_ptr<HeadConfig> config_;
  std::unique_ptr<HttpServer> server_;
  std::string origin_url_;
  std::string bind_ip_;
};

// By default the origin is never asked: a 302 with exactly two headers.
TEST_F(HeadTaskTest, RedirectsToTheOriginByDefault) {
  LogCapture log(lm::kInfo);
  int port = zq_test::FreeLoopbackPort();  // nothing listens
  origin_url_ = "https://127.0.0.1:" + std::to_string(port) + "/v/a.mp4?t=1";
  Reply r = Head();
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header_count, 2u) << r.head;
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_EQ(r.headers["location"], origin_url_);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(proxy_->TaskCount(TaskKind::kHead), 0u);
  // The log masks query values.
  EXPECT_GE(log.Find("redirect to '" + lm::UrlForLog(origin_url_) + "'"), 0);
  EXPECT_GE(log.Find("send head response to client finish."), 0);
  EXPECT_GE(log.Find("DELETE"), 0);
}

// Relay mode: an origin's 200 or 206 reaches the player with its headers and
// "Connection: close". Any other status, a silent origin or none at all ends
// the task without an answer: the player's connection is closed.
TEST_F(HeadTaskTest, RelaysTheOriginsHeadOrClosesThePlayer) {
  config_->redirect_to_origin = false;
  config_->request_timeout = 300;
  config_->connect_timeout = 300;
  struct Case {
    const char* name;
    std::string answer;  // empty: accept and stay silent; "-": nothing listens
    int status;          // 0: closed without an answer
    std::map<std::string, std::string> want;  // lower-case names
    std::string connection_line;              // the relayed line, letter case included
  };
  const Case cases[] = {
      {"200 with length",
       "HTTP/1.1 200 OK\r\nContent-Length: 123456\r\nContent-Type: video/mp4\r\n"
       "Accept-Ranges: bytes\r\n\r\n",
       200,
       {{"content-length", "123456"}, {"content-type", "video/mp4"}, {"accept-ranges", "bytes"}},
       "Connection: close"},
      {"origin keep-alive in its own case",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
       "connection: Keep-Alive\r\n\r\n",
       200,
       {{"content-length", "5"}},
       "connection: close"},
      {"206 relayed",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100\r\nContent-Length: 10\r\n\r\n",
       206,
       {{"content-range", "bytes 0-9/100"}, {"content-length", "10"}},
       "Connection: close"},
      {"404 closes", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", 0, {}, ""},
      {"500 closes", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 0, {}, ""},
      {"silent origin", "", 0, {}, ""},
      {"nothing listens", "-", 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    std::unique_ptr<ScriptedPeer> origin;
    if (c.answer == "-") {
      origin_url_ = "http://127.0.0.1:" + std::to_string(zq_test::FreeLoopbackPort()) + "/a.mp4";
    } else if (c.answer.empty()) {
      origin = std::make_unique<ScriptedPeer>([](int fd) {
        zq_conn_test::ReadUntil(fd, "\r\n\r\n", 3000);
        zq_conn_test::WaitPeerClosed(fd, 3000);
      });
      origin_url_ = "http://127.0.0.1:" + std::to_string(origin->port()) + "/a.mp4";
    } else {
      origin = Origin(c.answer, &seen);
      origin_url_ = "http://127.0.0.1:" + std::to_string(origin->port()) + "/a.mp4";
    }
    LogCapture log(lm::kError);
    Reply r = Head("X-Player: p1\r\n");
    if (c.status == 0) {
      EXPECT_TRUE(r.head.empty()) << r.head;
      EXPECT_GE(log.Find("request failed: "), 0);
    } else {
      EXPECT_EQ(r.status, c.status) << r.head;
      EXPECT_EQ(r.headers["connection"], "close");
      EXPECT_NE(r.head.find("\r\n" + c.connection_line + "\r\n"), std::string::npos) << r.head;
      for (const auto& [name, value] : c.want) EXPECT_EQ(r.headers[name], value) << name;
    }
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(proxy_->TaskCount(TaskKind::kHead), 0u);
    origin.reset();
    if (!seen.empty()) {
      EXPECT_EQ(seen.compare(0, 12, "HEAD /a.mp4 "), 0) << seen;
      EXPECT_NE(seen.find("X-Player: p1\r\n"), std::string::npos) << seen;
    }
  }
}

// The player hangs up while the origin has not answered: the task goes at
// once, without waiting for the origin's timeouts.
TEST_F(HeadTaskTest, PlayerHangingUpRemovesTheTask) {
  LogCapture log(lm::kInfo);
  config_->redirect_to_origin = false;
  config_->request_timeout = 5000;
  std::atomic<bool> release{false};
  ScriptedPeer origin([&](int fd) {
    zq_conn_test::ReadUntil(fd, "\r\n\r\n", 3000);
    for (int i = 0; i < 500 && !release; ++i) usleep(10000);
  });
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/a.mp4";
  int port = server_->port();
  zq_test::RawClient c(port);
  c.Send("HEAD /f HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(loop_.RunUntil([&] { return log.Find("head '") >= 0; }, 3000));
  loop_.RunFor(50);
  EXPECT_EQ(proxy_->TaskCount(TaskKind::kHead), 1u);
  c.Close();
  EXPECT_TRUE(loop_.RunUntil([&] { return proxy_->TaskCount(TaskKind::kHead) == 0; }, 1000));
  EXPECT_GE(log.Find("responder on error"), 0);
  loop_.RunFor(20);  // the graveyard empties
  EXPECT_GE(log.Find("DELETE"), 0);
  release = true;
}

// Relayed credentials reach the origin but show in the log as lengths only.
TEST_F(HeadTaskTest, CredentialsAreRelayedButNotLogged) {
  LogCapture log(lm::kDebug);
  config_->redirect_to_origin = false;
  std::string seen;
  auto origin = Origin(
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nSet-Cookie: sid=origin-secret\r\n\r\n", &seen);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin->port()) + "/a.mp4";
  Reply r = Head("Cookie: sid=player-secret\r\nAuthorization: Bearer tok-secret\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["set-cookie"], "sid=origin-secret");
  origin.reset();
  EXPECT_NE(seen.find("Cookie: sid=player-secret\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Authorization: Bearer tok-secret\r\n"), std::string::npos) << seen;
  EXPECT_GE(log.Find("request header: [Cookie: <17 bytes>]"), 0);
  EXPECT_GE(log.Find("request header: [Authorization: <17 bytes>]"), 0);
  for (const char* secret : {"player-secret", "tok-secret", "origin-secret"}) {
    EXPECT_EQ(log.Find(secret), -1) << secret;
  }
}

// Headers whose names no list knows may carry credentials, in both
// directions: they are relayed but logged by length only.
TEST_F(HeadTaskTest, UnlistedHeadersAreRelayedButLoggedByLength) {
  LogCapture log(lm::kDebug);
  config_->redirect_to_origin = false;
  std::string seen;
  auto origin = Origin(
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nRefresh: 0; url=http://h.example/n?token=RefT0ken\r\n"
      "X-Redirect-Url: https://h.example/r?sig=RedS1g\r\n\r\n",
      &seen);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin->port()) + "/a.mp4";
  Reply r = Head("X-Amz-Credential: AmzCr3d/20260101/s3\r\nX-Jwt-Assertion: eyJ.JwtAss3rt.s\r\n"
                 "X-Forwarded-Uri: http://h.example/a?token=FwdT0ken\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["refresh"], "0; url=http://h.example/n?token=RefT0ken");
  origin.reset();
  EXPECT_NE(seen.find("X-Amz-Credential: AmzCr3d/20260101/s3\r\n"), std::string::npos) << seen;
  EXPECT_GE(log.Find("request header: [X-Amz-Credential: <19 bytes>]"), 0);
  EXPECT_GE(log.Find("request header: [X-Forwarded-Uri: <33 bytes>]"), 0);
  EXPECT_GE(log.Find("response header: [Refresh: <40 bytes>]"), 0);
  EXPECT_GE(log.Find("response header: [X-Redirect-Url: <30 bytes>]"), 0);
  for (const char* secret : {"AmzCr3d", "JwtAss3rt", "FwdT0ken", "RefT0ken", "RedS1g"}) {
    EXPECT_EQ(log.Find(secret), -1) << secret;
  }
}

// The HEAD road: the player's credentials follow the origin's redirects
// only within the origin.
TEST_F(HeadTaskTest, CredentialsFollowRedirectsOnlyWithinTheOrigin) {
  config_->redirect_to_origin = false;
  zq_test::HopServer hops;
  ASSERT_TRUE(hops.ok());
  for (const zq_test::HopCase& c : zq_test::CredentialHopCases()) {
    SCOPED_TRACE(c.name + " " + c.path);
    hops.ClearHops();
    origin_url_ = hops.Url(c.first, c.path);
    Reply r = Head("Cookie: sid=player-secret\r\nAuthorization: Bearer tok-secret\r\n"
                   "Proxy-Authorization: Basic eA==\r\n");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(hops.Hops(), c.want);
  }
}

// The bind address: the request's own, else the Context's, else none.
TEST_F(HeadTaskTest, BindAddressComesFromTheRequestOrTheContext) {
  TaskArgs args;
  args.context = context_.get();
  args.proxy = proxy_;
  HeadTask task(args);
  task.SetBindIP("127.0.0.1");
  task.SetBindIP("");
  EXPECT_EQ(task.local_bind_ip(), "127.0.0.1");
  HeadTask other(args);
  other.SetBindIP("");
  EXPECT_EQ(other.local_bind_ip(), "");

  // Through the relay: the bound origin connection still answers.
  config_->redirect_to_origin = false;
  std::string seen;
  auto origin = Origin("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", &seen);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin->port()) + "/a.mp4";
  bind_ip_ = "127.0.0.1";
  EXPECT_EQ(Head().status, 200);
}

}  // namespace
}  // namespace zq
