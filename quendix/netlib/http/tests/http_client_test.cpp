#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_client_test_helper.h"
#include "quendix/netlib/log/history_sinker.h"
#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

using zq_client_test::BlackHole;
using zq_client_test::MiniServer;
using zq_client_test::ReadRequest;
using zq_client_test::SeenRequest;
using zq_client_test::SendAll;

std::string Reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Answers every request on the connection with `reply`, until close.
MiniServer::Handler Answer(const std::string& reply) {
  return [reply](int fd, int) {
    SeenRequest req;
    while (ReadRequest(fd, &req)) {
      if (!SendAll(fd, reply)) return;
    }
  };
}

// Blocks until the peer closes (or the server shuts the socket down).
void WaitClosed(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof(buf), 0) > 0) {
  }
}

class ClientTest : public ::testing::Test {
 protected:
  // The system lookup's state, shared with its worker threads: the manager
  // does not wait for them, so one may still run after the test has ended.
  struct LookupState {
    std::mutex mutex;
    HostAddresses answer;
  };

  ClientTest()
      : dns_(loop_.base(), "", true, "", nullptr,
             [state = lookup_](const std::string& domain, int32_t) {
               std::lock_guard<std::mutex> lock(state->mutex);
               if (domain == "slow.test") {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1500));
               }
               return state->answer;
             }),
        context_(&dns_, "", true, "") {}

  void SetLookup(HostAddresses answer) {
    std::lock_guard<std::mutex> lock(lookup_->mutex);
    lookup_->answer = std::move(answer);
  }

  std::unique_ptr<AsyncClient> NewClient() {
    auto client = std::make_unique<AsyncClient>(&context_, "[T]", true);
    client->OnDoneCallback = [this] { ++done_; };
    client->OnErrorCallback = [this](int code) { error_ = code; };
    return client;
  }
  // Waits for the next outcome; true when it was OnDoneCallback. The bounds
  // only give up on an outcome that never comes: a sanitizer build reaches
  // it several times later.
  bool WaitDone(int timeout_ms = 5000) {
    int before = done_;
    error_ = -1;
    const bool ended = loop_.RunUntil([&] { return done_ != before || error_ != -1; },
                                      timeout_ms * zq_test::kSlowBuildScale);
    return ended && done_ != before;
  }
  int WaitError(int timeout_ms = 5000) {
    error_ = -1;
    if (!loop_.RunUntil([&] { return error_ != -1; }, timeout_ms * zq_test::kSlowBuildScale)) return -1;
    return error_;
  }

  zq_conn_test::TestLoop loop_;
  std::shared_ptr<LookupState> lookup_ = std::make_shared<LookupState>();
  DnsManager dns_;
  HttpContext context_;
  int done_ = 0;
  int error_ = -1;
};

TEST_F(ClientTest, SynchronousRefusals) {
  auto client = std::make_unique<AsyncClient>(&context_, "[T]", true);
  EXPECT_EQ(client->Get("http://127.0.0.1:1/"), kClientNoDoneCallback);
  client->OnDoneCallback = [] {};
  EXPECT_EQ(client->Get("http://127.0.0.1:1/"), kClientNoErrorCallback);
  client->OnErrorCallback = [](int) {};
  EXPECT_EQ(client->Get("nonsense url"), kClientBadUrl);
  EXPECT_EQ(client->Get("ftp://127.0.0.1/"), kClientBadUrlSchema);
  BlackHole hole;
  client->connect_timeout_ms = 0;
  EXPECT_EQ(client->Get("http://127.0.0.1:" + std::to_string(hole.port()) + "/"), 0);
  EXPECT_EQ(client->Get("http://127.0.0.1:1/"), kClientWrongState);
}

TEST_F(ClientTest, RangeAndHeaders) {
  auto client = NewClient();
  client->SetRange(100, UINT64_MAX);
  EXPECT_EQ(client->request().headers.at("range"), "bytes=100-");
  client->SetRange(0, 99);
  EXPECT_EQ(client->request().headers.at("Range"), "bytes=0-99");
  EXPECT_TRUE(client->HasRangeHeader());
  client->RemoveHeader("RANGE");
  EXPECT_FALSE(client->HasRangeHeader());
}

TEST_F(ClientTest, KeepAliveReuseInClientAndFromPool) {
  MiniServer server(Answer(Reply(200, "hello")));
  auto client = NewClient();
  ASSERT_EQ(client->Get(server.Url("/a")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().body, "hello");
  EXPECT_TRUE(client->new_connection());
  ASSERT_EQ(client->Get(server.Url("/b")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(client->new_connection());
  EXPECT_EQ(client->reuse_count(), 2);

  client.reset();  // hands the connection to the pool
  EXPECT_EQ(context_.pool_size(), 1u);
  auto second = NewClient();
  ASSERT_EQ(second->Get(server.Url("/c")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(second->reuse_count(), 3);
  EXPECT_EQ(server.accepted(), 1);

  // Forbidden reuse: the connection is closed, not pooled.
  second->SetForbidReuse(true);
  second.reset();
  EXPECT_EQ(context_.pool_size(), 0u);
}

// An origin that closes a kept connection as the next request arrives: a
// GET or HEAD that got no byte of its answer goes again, once, on a new
// connection, and the caller sees only the answer; anything else fails.
TEST_F(ClientTest, KeptConnectionClosedAsRequestArrives) {
  enum End { kFin, kFinUnread, kReset, kPartialHead };
  struct Case {
    const char* name;
    const char* method;
    End end;               // how the kept connection ends at the next request
    bool from_pool;        // taken from the pool rather than kept by the client
    bool new_ones_close;   // the new connections end the same way (FIN)
    bool want_done;
    int want_error;
    int want_accepted;
  };
  const Case cases[] = {
      {"GET, FIN after the request is read", "GET", kFin, false, false, true, -1, 2},
      {"GET, FIN with the request unread", "GET", kFinUnread, false, false, true, -1, 2},
      {"GET, reset", "GET", kReset, false, false, true, -1, 2},
      {"HEAD, FIN", "HEAD", kFin, false, false, true, -1, 2},
      {"GET on a pooled connection", "GET", kFin, true, false, true, -1, 2},
      {"POST is not repeated", "POST", kFin, false, false, false, kConnPeerClosed, 1},
      {"part of the answer came", "GET", kPartialHead, false, false, false, kConnPeerClosed, 1},
      {"a new connection that fails is not repeated", "GET", kFin, false, true, false,
       kConnPeerClosed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiniServer server([&c](int fd, int index) {
      SeenRequest req;
      if (index == 0) {
        if (!ReadRequest(fd, &req) || !SendAll(fd, Reply(200, "first"))) return;
        if (c.end == kFinUnread) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 5000) != 1) return;
        } else if (!ReadRequest(fd, &req)) {
          return;
        }
        if (c.end == kPartialHead) SendAll(fd, "HTTP/1.1 20");
        if (c.end == kReset) {
          // Closed with a reset: the descriptor number is kept for the
          // server's own clean-up.
          linger off{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
          const int placeholder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          dup2(placeholder, fd);
          close(placeholder);
          return;
        }
        shutdown(fd, SHUT_RDWR);
        return;
      }
      while (ReadRequest(fd, &req)) {
        if (c.new_ones_close) break;
        const std::string reply = Reply(200, "second");
        if (!SendAll(fd, req.method == "HEAD" ? reply.substr(0, reply.size() - 6) : reply)) return;
      }
      shutdown(fd, SHUT_RDWR);
    });
    auto client = NewClient();
    ASSERT_EQ(client->Get(server.Url("/a")), 0);
    ASSERT_TRUE(WaitDone());
    ASSERT_EQ(client->response().body, "first");
    if (c.from_pool) {
      client.reset();
      ASSERT_EQ(context_.pool_size(), 1u);
      client = NewClient();
    }
    const std::string url = server.Url("/b");
    const std::string method = c.method;
    const int rc = method == "GET"    ? client->Get(url)
                   : method == "HEAD" ? client->Head(url)
                                      : client->Post(url, std::string("x"));
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(client->new_connection());  // it went out on the kept one
    const bool done = WaitDone();
    EXPECT_EQ(done, c.want_done) << error_;
    if (done) {
      EXPECT_EQ(client->response().status, 200u);
      EXPECT_EQ(client->response().body, method == "HEAD" ? "" : "second");
      EXPECT_TRUE(client->new_connection());
    } else {
      EXPECT_EQ(error_, c.want_error);
    }
    EXPECT_EQ(server.accepted(), c.want_accepted);
  }
}

// A header that would break its line is refused when the request is made,
// with a code of its own, and the kept connection carries the next request.
TEST_F(ClientTest, HeaderWithLineBreakRefusedBeforeTouchingConnection) {
  MiniServer server(Answer(Reply(200, "x")));
  auto client = NewClient();
  ASSERT_EQ(client->Get(server.Url("/a")), 0);
  ASSERT_TRUE(WaitDone());
  ASSERT_TRUE(client->has_connection());
  struct Case {
    const char* name;
    std::string header;
    std::string value;
  };
  const Case cases[] = {
      {"CR LF in value", "X-A", "1\r\nX-Injected: 1"},
      {"bare LF in value", "X-A", "1\nGET / HTTP/1.1"},
      {"bare CR in value", "X-A", "1\r"},
      {"LF in name", "X\nB", "1"},
      {"colon in name", "X:B", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->SetHeader(c.header, c.value);
    EXPECT_EQ(client->Get(server.Url("/b")), kClientBadHeader);
    EXPECT_TRUE(client->has_connection());
    EXPECT_EQ(client->status(), AsyncClient::kDone);
    client->RemoveHeader(c.header);
  }
  ASSERT_EQ(client->Get(server.Url("/c")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(client->new_connection());
  EXPECT_EQ(server.accepted(), 1);
}

// An address taken from an IP-literal URL belongs to that URL's host only;
// addresses given through AddIps stay for every host.
TEST_F(ClientTest, UrlAddressIsForgottenForAnotherHost) {
  MiniServer a(Answer(Reply(200, "a")));
  MiniServer b(Answer(Reply(200, "b")), /*ipv6=*/true);
  SetLookup(HostAddresses{{}, {"::1"}});
  auto client = NewClient();
  client->SetIpType(2);
  ASSERT_EQ(client->Get(a.Url("/")), 0);  // http://127.0.0.1:Pa/
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().body, "a");
  ASSERT_EQ(client->Get("http://b.test:" + std::to_string(b.port()) + "/"), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().body, "b");
  EXPECT_EQ(client->target().address.ip, "::1");

  // Given addresses are kept: the name is never resolved.
  SetLookup(HostAddresses{});
  auto given = NewClient();
  given->AddIps({"127.0.0.1"});
  for (const char* path : {"/1", "/2"}) {
    SCOPED_TRACE(path);
    given->fresh_connect = true;
    ASSERT_EQ(given->Get("http://named.test:" + std::to_string(a.port()) + path), 0);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(given->response().body, "a");
  }
}

TEST_F(ClientTest, MaxReuseCountStopsPooling) {
  MiniServer server(Answer(Reply(200, "x")));
  auto client = NewClient();
  client->connection_max_reuse_count = 2;
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(client->Get(server.Url("/")), 0);
    ASSERT_TRUE(WaitDone());
  }
  EXPECT_EQ(server.accepted(), 2);  // the third request needed a new connection
}

TEST_F(ClientTest, ServerClosingIdleConnectionIsDroppedSilently) {
  MiniServer server([](int fd, int) {
    SeenRequest req;
    if (ReadRequest(fd, &req)) SendAll(fd, Reply(200, "x"));
    shutdown(fd, SHUT_RDWR);
  });
  auto client = NewClient();
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  ASSERT_TRUE(WaitDone());
  ASSERT_TRUE(loop_.RunUntil([&] { return !client->has_connection(); }, 3000));
  EXPECT_FALSE(client->has_connection());
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(ClientTest, ResponseBodies) {
  struct Case {
    const char* name;
    std::string wire;  // the server's whole answer
    bool close_after;
    bool want_done;
    int want_error;
    std::string want_body;
    bool want_kept;  // connection kept for reuse
    bool one_piece = false;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string k206 = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-14/100\r\n";
  const Case cases[] = {
      {"content length", Reply(200, "0123456789"), false, true, -1, "0123456789", true},
      {"empty 200", Reply(200, ""), false, true, -1, "", true},
      {"chunked", chunked + "4\r\nWiki\r\n5;e=1\r\npedia\r\n0\r\n\r\n", false, true, -1,
       "Wikipedia", true},
      {"no length, no chunking: read to close",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", true, true, -1,
       "until the end", false},
      // 204 is not an accepted status: complete, but the connection is closed.
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, true, -1, "", false},
      {"connection close", Reply(200, "ab", "Connection: close\r\n"), false, true, -1, "ab", false},
      {"extra body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789AB", false, false,
       kClientExtraBody, "", false, true},
      {"bad chunk size", chunked + "0x4\r\nWiki\r\n0\r\n\r\n", false, false, kClientBadChunk, "",
       false},
      {"negative chunk size", chunked + "-1\r\nW\r\n0\r\n\r\n", false, false, kClientBadChunk, "",
       false},
      {"bad chunk terminator", chunked + "4\r\nWikiXY", false, false, kClientBadChunk, "", false},
      // Trailer fields are read and dropped: the body ends at the empty line.
      {"trailer field", chunked + "0\r\nX-T: 1\r\n\r\n", false, true, -1, "", true},
      {"data then trailers", chunked + "4\r\nWiki\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", false,
       true, -1, "Wiki", true},
      {"chunk longer than its size line", chunked + "2\r\nWiki\r\n0\r\n\r\n", false, false,
       kClientBadChunk, "", false},
      // Interim answers are skipped; the final answer is what the caller sees.
      {"100 and 103 before the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; "
       "rel=preload\r\n\r\n" + Reply(200, "final"),
       false, true, -1, "final", true},
      {"103 before a chunked answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + chunked + "2\r\nok\r\n0\r\n\r\n",
       false, true, -1, "ok", true},
      // Codings: chunked last frames the body; any other was not asked for.
      {"chunked with a trailing blank",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked \r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
       true, -1, "ok", true},
      {"gzip, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, false, kClientBadHead, "", false},
      {"gzip without chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzzzz", true,
       false, kClientBadHead, "", false},
      {"chunked with a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       false, false, kClientBadHead, "", false},
      // Bare LF line ends and blanks around a length are read.
      {"bare LF head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, true, -1, "ok", true},
      {"tabs around a length", "HTTP/1.1 200 OK\r\nContent-Length: \t2\t\r\n\r\nok", false, true,
       -1, "ok", true},
      {"extra after last chunk", chunked + "0\r\n\r\nJUNK", false, false, kClientBadChunk, "",
       false, true},
      {"bad head", "HTTP/1.1 abc\r\n\r\n", false, false, kClientBadHead, "", false},
      {"206 with mismatched range",
       Reply(206, "abcd", "Content-Range: bytes 0-9/100\r\n"), false, false, kClientBadHead, "",
       false},
      {"truncated read-to-close body is still complete at close",
       "HTTP/1.0 200 OK\r\n\r\nold", true, true, -1, "old", false},
      // HTTP/1.0 with a length ends there, without waiting for the close; a
      // close before it is a cut, not an end.
      {"HTTP/1.0 with length ends at its length", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       false, true, -1, "abc", false},
      {"HTTP/1.0 with length cut by the close", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabc",
       true, false, kConnPeerClosed, "", false},
      // A 206 without Content-Length is held to its Content-Range.
      {"206 chunked", k206 + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, true, -1, "abcde", true},
      {"206 chunked short", k206 + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, false, kClientShortBody, "", false},
      {"206 chunked long", k206 + "Transfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n",
       false, false, kClientExtraBody, "", false},
      {"206 by the close ends at its range", k206 + "\r\nabcde", false, true, -1, "abcde", false},
      {"206 by the close, cut", k206 + "\r\nabc", true, false, kConnPeerClosed, "", false},
      {"206 by the close, long", k206 + "\r\nabcdefgh", true, false, kClientExtraBody, "", false,
       true},
      // A 101 nobody asked for: what follows on the connection is no answer
      // of this request's, and the connection never carries another.
      {"unasked 101 then a 200", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" +
       Reply(200, "other"), false, false, kClientBadHead, "", false},
      {"unasked 101 then a 200, one piece", "HTTP/1.1 101 Switching Protocols\r\n\r\n" +
       Reply(200, "other"), false, false, kClientBadHead, "", false, true},
      {"unasked 101 alone", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", false,
       false, kClientBadHead, "", false},
      // Statuses outside HTTP and spaced field names are bad heads.
      {"status 099", "HTTP/1.1 099 Low\r\nContent-Length: 2\r\n\r\nok", false, false,
       kClientBadHead, "", false},
      {"status 20", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", false, false,
       kClientBadHead, "", false},
      {"status 600", "HTTP/1.1 600 High\r\nContent-Length: 2\r\n\r\nok", false, false,
       kClientBadHead, "", false},
      {"spaced Content-Length", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", false,
       false, kClientBadHead, "", false},
      // A redirect that names no place can be neither followed nor relayed.
      {"302 without Location", Reply(302, ""), false, false, kClientBadHead, "", false},
      {"308 with an empty Location", Reply(308, "", "Location:\r\n"), false, false,
       kClientBadHead, "", false},
      // Bytes behind an answer without body are not the next answer.
      {"empty 200 then bytes", Reply(200, "") + Reply(200, "other"), false, true, -1, "", false,
       true},
      {"200 then a second answer", Reply(200, "first") + Reply(200, "other"), false, false,
       kClientExtraBody, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiniServer server([&c](int fd, int) {
      SeenRequest req;
      if (!ReadRequest(fd, &req)) return;
      // Byte by byte, so every split of head and body is decoded, except
      // where the fault is only visible in one piece (bytes past the end).
      if (c.one_piece) {
        if (!SendAll(fd, c.wire)) return;
      } else {
        for (char ch : c.wire) {
          if (!SendAll(fd, std::string(1, ch))) return;
        }
      }
      if (c.close_after) {
        shutdown(fd, SHUT_WR);
      } else {
        WaitClosed(fd);
      }
    });
    auto client = NewClient();
    ASSERT_EQ(client->Get(server.Url("/")), 0);
    bool done = WaitDone();
    EXPECT_EQ(done, c.want_done);
    if (c.want_done) {
      EXPECT_EQ(client->response().body, c.want_body);
      EXPECT_EQ(client->has_connection(), c.want_kept);
    } else {
      EXPECT_EQ(error_, c.want_error);
      EXPECT_FALSE(client->has_connection());
    }
    EXPECT_EQ(client->status(), AsyncClient::kDone);
  }
}

// With verbose_log every chunk piece is logged with the chunk's length, the
// offset before the piece, the bytes it still needs and what is buffered.
TEST_F(ClientTest, VerboseChunkLinesShowEachPiece) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
  MiniServer server([&wire](int fd, int) {
    SeenRequest req;
    if (!ReadRequest(fd, &req)) return;
    // The head first, then the whole body in one piece.
    const size_t head = wire.find("\r\n\r\n") + 4;
    if (!SendAll(fd, wire.substr(0, head))) return;
    usleep(100000);
    if (!SendAll(fd, wire.substr(head))) return;
    WaitClosed(fd);
  });
  const lm::SinkerList saved_sinks = lm::GetSinkers();
  const int saved_level = lm::GetLevel();
  auto sink = std::make_shared<lm::HistorySinker>(1000, "%v");
  sink->enabled_ = true;
  lm::AddSinker(sink);
  lm::SetLevel(lm::kDebug);
  // A client that logs (the fixture's are quiet).
  auto client = std::make_unique<AsyncClient>(&context_, "[T]", false);
  client->OnDoneCallback = [this] { ++done_; };
  client->OnErrorCallback = [this](int code) { error_ = code; };
  client->verbose_log = true;
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  const bool done = WaitDone();
  lm::SetSinkers(saved_sinks);
  lm::SetLevel(saved_level);
  ASSERT_TRUE(done);
  EXPECT_EQ(client->response().body, "Wikipedia");
  std::string text;
  sink->Dump([&](const lm::HistorySinker::Lines& lines) {
    for (const auto& entry : lines) text += entry.second + "\n";
  });
  // 21 bytes follow the first size line, 12 the second.
  for (const char* want : {"ChunkLength:4 ChunkOffset:0 need:4 size:21 BufferLeft:17",
                           "ChunkLength:5 ChunkOffset:0 need:5 size:12 BufferLeft:7",
                           "chunk data decode finish, wait chunk terminator."}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// With verbose_log the chunk decoder tells each step of the framing, in
// order, however the body is split into reads; without it, nothing.
TEST_F(ClientTest, VerboseLogTracesChunkDecoding) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;e=1\r\npedia\r\n0\r\n\r\n";
  const std::vector<std::string> want = {
      "chunk size (4) decode finish, wait chunk data.", "chunk data decode finish, wait chunk terminator.",
      "erase chunk terminator from buffer.",           "chunk size (5) decode finish, wait chunk data.",
      "chunk data decode finish, wait chunk terminator.", "erase chunk terminator from buffer.",
      "chunk size (0) decode finish, wait chunk data.", "trailer chunk found.",
      "erase chunk terminator from buffer.",
  };
  for (bool verbose : {true, false}) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(verbose ? "verbose" : "quiet") + (byte_by_byte ? ", byte by byte" : ", one piece"));
      auto sink = std::make_shared<lm::HistorySinker>(10000, "%v");
      sink->enabled_ = true;
      const auto sinks = lm::GetSinkers();
      const int level = lm::GetLevel();
      lm::SetSinkers({sink});  // only the capture: the trace would flood the console
      lm::SetLevel(lm::kDebug);
      MiniServer server([&](int fd, int) {
        SeenRequest req;
        if (!ReadRequest(fd, &req)) return;
        if (byte_by_byte) {
          for (char ch : wire) {
            if (!SendAll(fd, std::string(1, ch))) return;
          }
        } else if (!SendAll(fd, wire)) {
          return;
        }
        WaitClosed(fd);
      });
      auto client = std::make_unique<AsyncClient>(&context_, "[T]", /*quiet=*/false);
      client->OnDoneCallback = [this] { ++done_; };
      client->OnErrorCallback = [this](int code) { error_ = code; };
      client->verbose_log = verbose;
      ASSERT_EQ(client->Get(server.Url("/")), 0);
      const bool done = WaitDone();
      lm::SetSinkers(sinks);
      lm::SetLevel(level);
      ASSERT_TRUE(done);
      EXPECT_EQ(client->response().body, "Wikipedia");
      std::vector<std::string> steps;
      int data_lines = 0;
      sink->Dump([&](const lm::HistorySinker::Lines& lines) {
        for (const auto& entry : lines) {
          if (entry.second.find("[T][Client ") == std::string::npos) continue;
          for (const std::string& w : want) {
            if (entry.second.find("] " + w) != std::string::npos) {
              steps.push_back(w);
              break;
            }
          }
          if (entry.second.find("] ChunkLength:5 ChunkOffset:") != std::string::npos) ++data_lines;
        }
      });
      EXPECT_EQ(steps, verbose ? want : std::vector<std::string>{});
      if (verbose) {
        EXPECT_GE(data_lines, 1);
      } else {
        EXPECT_EQ(data_lines, 0);
      }
    }
  }
}

TEST_F(ClientTest, HugeHeadFails) {
  MiniServer server([](int fd, int) {
    SeenRequest req;
    if (!ReadRequest(fd, &req)) return;
    std::string head = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(AsyncClient::kMaxHeadBytes, 'a');
    SendAll(fd, head);
    WaitClosed(fd);
  });
  auto client = NewClient();
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  EXPECT_EQ(WaitError(), kClientHeadTooLarge);
}

TEST_F(ClientTest, HeadRequestIgnoresContentLength) {
  MiniServer server(Answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"));
  auto client = NewClient();
  ASSERT_EQ(client->Head(server.Url("/")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().content_length, 1000u);
  EXPECT_TRUE(client->has_connection());
}

TEST_F(ClientTest, BodyCallbackStreamsAndCanStop) {
  std::string body(200000, 'z');
  MiniServer server(Answer(Reply(200, body)));
  auto client = NewClient();
  std::string got;
  client->OnBodyCallback = [&](const char* d, size_t n) {
    got.append(d, n);
    return 0;
  };
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(got, body);
  EXPECT_TRUE(client->response().body.empty());

  client->OnBodyCallback = [](const char*, size_t) { return 1; };
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  loop_.RunFor(300);
  EXPECT_EQ(error_, -1);  // stopped silently
}

// A plain body read straight into the owner's memory: the bytes are the
// body's, the memory is never written past the body (the next answer on the
// kept connection starts right behind it), and a chunked body, whose framing
// is not body, never uses it.
TEST_F(ClientTest, BodyTargetTakesExactlyTheBody) {
  std::string plain(1 << 20, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::string chunked_reply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  MiniServer server([&](int fd, int) {
    SeenRequest req;
    while (ReadRequest(fd, &req)) {
      if (!SendAll(fd, req.target == "/chunked" ? chunked_reply : Reply(200, plain))) return;
    }
  });
  auto client = NewClient();
  std::string target;  // the owner's memory, with room to spare
  std::string got;
  size_t into_target = 0;
  client->OnBodyTargetCallback = [&](char** out, uint64_t left) -> size_t {
    const size_t done = got.size();
    *out = &target[done];
    return target.size() - done;  // more than left: the client caps it
  };
  client->OnBodyCallback = [&](const char* d, size_t n) {
    if (d == target.data() + got.size()) into_target += n;
    got.append(d, n);
    return 0;
  };
  for (const char* path : {"/a", "/b"}) {
    SCOPED_TRACE(path);
    target.assign(plain.size() + 4096, '#');
    got.clear();
    into_target = 0;
    ASSERT_EQ(client->Get(server.Url(path)), 0);
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(got == plain) << "body differs";
    // 1 MiB does not fit one read of the receive buffer: most of it went
    // straight to the target.
    EXPECT_GT(into_target, plain.size() / 2);
    EXPECT_EQ(target.substr(plain.size()), std::string(4096, '#'));
  }
  EXPECT_EQ(server.accepted(), 1);
  got.clear();
  into_target = 0;
  target.assign(64, '#');
  ASSERT_EQ(client->Get(server.Url("/chunked")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(into_target, 0u);
  EXPECT_EQ(target, std::string(64, '#'));
}

// A body read straight into the owner's memory stops at its end, so the
// bytes of an answer nobody asked for that follow it stay in the socket:
// they are found when the answer ends, and the connection is closed, never
// kept or pooled; the next request gets its own answer on a new connection.
TEST_F(ClientTest, BytesPastAnExactBodyNeverReachTheNextRequest) {
  const std::string body(100000, 'b');
  const std::string decoy(100000, 'D');
  MiniServer server([&](int fd, int) {
    SeenRequest req;
    while (ReadRequest(fd, &req)) {
      if (!SendAll(fd, Reply(200, body) + Reply(200, decoy))) return;
    }
  });
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "through the pool" : "in the client");
    auto client = NewClient();
    std::string target(body.size(), '#');
    std::string got;
    client->OnBodyTargetCallback = [&](char** out, uint64_t) -> size_t {
      *out = &target[got.size()];
      return target.size() - got.size();
    };
    client->OnBodyCallback = [&](const char* d, size_t n) {
      got.append(d, n);
      return 0;
    };
    ASSERT_EQ(client->Get(server.Url("/a")), 0);
    // An error is as good, as long as no byte of the decoy is taken.
    if (WaitDone()) {
      EXPECT_TRUE(got == body) << got.size();
    }
    EXPECT_FALSE(client->has_connection());
    if (pooled) {
      client.reset();
      EXPECT_EQ(context_.pool_size(), 0u);
      client = NewClient();
    }
    got.clear();
    client->OnBodyTargetCallback = nullptr;
    client->OnBodyCallback = [&](const char* d, size_t n) {
      got.append(d, n);
      return 0;
    };
    ASSERT_EQ(client->Get(server.Url("/b")), 0);
    if (WaitDone()) {
      EXPECT_TRUE(got == body) << got.size();
    }
    EXPECT_TRUE(client->new_connection());
  }
}

// A 101 to a request that asked an upgrade is its answer, but the
// connection has left HTTP: it is never kept.
TEST_F(ClientTest, AskedSwitchEndsTheConnection) {
  MiniServer server(Answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"));
  auto client = NewClient();
  client->SetHeader("Upgrade", "h2c");
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().status, 101u);
  EXPECT_FALSE(client->has_connection());
  client.reset();
  EXPECT_EQ(context_.pool_size(), 0u);
}

// Paused from inside the body callback: nothing more arrives, the receive
// timer does not count the pause as the server's silence, and the response
// completes after ResumeRead; the next request on the kept connection starts
// unpaused.
TEST_F(ClientTest, PausedReadHoldsBodyAndReceiveTimer) {
  std::string body(2 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4093);
  MiniServer server(Answer(Reply(200, body)));
  auto client = NewClient();
  client->recv_timeout_ms = 200;
  EXPECT_EQ(client->PauseRead(), kClientWrongState);  // no request
  std::string got;
  bool pause_next = true;
  client->OnBodyCallback = [&](const char* d, size_t n) {
    got.append(d, n);
    if (pause_next) {
      pause_next = false;
      EXPECT_EQ(client->PauseRead(), kClientOk);
      EXPECT_TRUE(client->read_paused());
    }
    return 0;
  };
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return !got.empty() || error_ != -1; }));
  const size_t paused_at = got.size();
  loop_.RunFor(700);  // over three receive time-outs
  EXPECT_EQ(error_, -1);
  EXPECT_EQ(got.size(), paused_at);
  EXPECT_EQ(client->status(), AsyncClient::kReadingBody);

  ASSERT_EQ(client->ResumeRead(), kClientOk);
  EXPECT_FALSE(client->read_paused());
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(got == body) << got.size();
  EXPECT_EQ(client->PauseRead(), kClientWrongState);  // done

  got.clear();
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(got == body) << got.size();
  EXPECT_EQ(server.accepted(), 1);
}

// Redirects: relative Location, at most three followed.
TEST_F(ClientTest, RelativeRedirectsUpToThree) {
  MiniServer server([](int fd, int) {
    SeenRequest req;
    while (ReadRequest(fd, &req)) {
      int n = req.target.back() - '0';
      std::string next = "/r" + std::to_string(n + 1);
      SendAll(fd, Reply(n < 9 ? 301 : 200, "moved", "Location: " + next + "\r\n"));
    }
  });
  auto client = NewClient();
  std::string first = server.Url("/r0");
  ASSERT_EQ(client->Get(first), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().status, 301u);  // the fourth is delivered as is
  EXPECT_EQ(client->redirect_count(), 3);
  EXPECT_EQ(client->redirect_url(), server.Url("/r3"));
  EXPECT_FALSE(client->has_connection());  // 301 is not accepted: closed
  // Redirect bodies were complete, so one connection carried all four.
  EXPECT_EQ(server.accepted(), 1);
  // The same URL again goes straight to the last target (whose 301 is not
  // followed: the chain already used its three redirects).
  ASSERT_EQ(client->Get(first), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().status, 301u);
  EXPECT_EQ(client->response().headers.at("Location"), "/r4");
  // Another URL forgets the redirect.
  ASSERT_EQ(client->Get(server.Url("/r8")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().status, 200u);
  EXPECT_EQ(client->redirect_count(), 1);
}

// A fragment is the client's own: no request target holds one, asked
// directly or through a redirect whose Location carries one.
TEST_F(ClientTest, RequestTargetsCarryNoFragment) {
  std::mutex m;
  std::vector<std::string> targets;
  MiniServer server([&](int fd, int) {
    SeenRequest req;
    while (ReadRequest(fd, &req)) {
      {
        std::lock_guard<std::mutex> lock(m);
        targets.push_back(req.target);
      }
      const bool moved = req.target.compare(0, 5, "/next") != 0;
      SendAll(fd, moved ? Reply(302, "", "Location: /next?b=2#there\r\n") : Reply(200, "ok"));
    }
  });
  auto client = NewClient();
  ASSERT_EQ(client->Get(server.Url("/cfg?token=t&v=1#frag&v=2")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().body, "ok");
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(targets, (std::vector<std::string>{"/cfg?token=t&v=1", "/next?b=2"}));
}

// A path-only Location from an IPv6-literal URL keeps the host bracketed.
TEST_F(ClientTest, RelativeRedirectFromIpv6Literal) {
  MiniServer server(
      [](int fd, int) {
        SeenRequest req;
        while (ReadRequest(fd, &req)) {
          SendAll(fd, req.target == "/next" ? Reply(200, "there")
                                             : Reply(302, "", "Location: /next\r\n"));
        }
      },
      /*ipv6=*/true);
  auto client = NewClient();
  const std::string base = "http://[::1]:" + std::to_string(server.port());
  ASSERT_EQ(client->Get(base + "/first"), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().status, 200u);
  EXPECT_EQ(client->response().body, "there");
  EXPECT_EQ(client->redirect_url(), base + "/next");
}

TEST_F(ClientTest, RedirectWithUnreadBodyDoesNotReuseConnection) {
  std::atomic<int> requests{0};
  MiniServer server([&](int fd, int) {
    SeenRequest req;
    while (ReadRequest(fd, &req)) {
      if (requests++ == 0) {
        // Content-Length 10, only 4 bytes sent now: the rest would be taken
        // for the next answer if this connection carried the next request.
        SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 10\r\n\r\nabcd");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SendAll(fd, "efghij");
      } else {
        SendAll(fd, Reply(200, "final"));
      }
    }
  });
  auto client = NewClient();
  ASSERT_EQ(client->Get(server.Url("/start")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().body, "final");
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(ClientTest, PostRedirectedBecomesGetWithoutBody) {
  std::mutex m;
  std::vector<SeenRequest> seen;
  MiniServer server([&](int fd, int) {
    SeenRequest req;
    while (ReadRequest(fd, &req)) {
      {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(req);
      }
      SendAll(fd, req.target == "/form" ? Reply(302, "", "Location: /done\r\n") : Reply(200, "ok"));
    }
  });
  auto client = NewClient();
  ASSERT_EQ(client->Post(server.Url("/form"), std::string("a=1&b=2")), 0);
  ASSERT_TRUE(WaitDone());
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "a=1&b=2");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/done");
  EXPECT_TRUE(seen[1].body.empty());
  EXPECT_EQ(seen[1].head.find("Content-Length"), std::string::npos);
}

// 307 and 308 are followed for GET and HEAD like 301 and 302, their method
// kept; a Location without a schema resolves against the URL just asked.
TEST_F(ClientTest, TemporaryAndPermanentRedirects) {
  std::atomic<int> port{0};
  std::mutex m;
  std::vector<SeenRequest> seen;
  MiniServer server([&](int fd, int) {
    SeenRequest req;
    while (ReadRequest(fd, &req)) {
      {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(req);
      }
      std::string reply;
      if (req.target == "/a/b/t307") {
        reply = Reply(307, "", "Location: f.bin\r\n");
      } else if (req.target == "/a/b/t308") {
        reply = Reply(308, "", "Location: ../c/./g.bin?x=1\r\n");
      } else if (req.target == "/a/b/net") {
        reply = Reply(307, "", "Location: //127.0.0.1:" + std::to_string(port.load()) + "/h\r\n");
      } else if (req.target == "/a/loop") {
        reply = Reply(308, "", "Location: loop\r\n");
      } else if (req.method == "HEAD") {
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n";
      } else {
        reply = Reply(200, req.method + " " + req.target);
      }
      if (!SendAll(fd, reply)) return;
    }
  });
  port = server.port();
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    uint32_t want_status;
    std::string want_url;  // the last URL asked
    std::string want_body;
    int want_redirects;
  };
  const Case cases[] = {
      {"307 relative", "GET", "/a/b/t307", 200, "/a/b/f.bin", "GET /a/b/f.bin", 1},
      {"308 climbing, dot segments removed", "GET", "/a/b/t308", 200, "/a/c/g.bin?x=1",
       "GET /a/c/g.bin?x=1", 1},
      {"307 to a network path", "GET", "/a/b/net", 200, "/h", "GET /h", 1},
      {"308 keeps HEAD", "HEAD", "/a/b/t308", 200, "/a/c/g.bin?x=1", "", 1},
      // Repeating a body elsewhere is not followed: the answer is delivered.
      {"307 to a POST is delivered", "POST", "/a/b/t307", 307, "", "", 0},
      // A loop ends at the limit with the redirect as the (unaccepted) answer.
      {"308 loop", "GET", "/a/loop", 308, "/a/loop", "", AsyncClient::kMaxRedirects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(m);
      seen.clear();
    }
    auto client = NewClient();
    const std::string method = c.method;
    const int rc = method == "GET"    ? client->Get(server.Url(c.path))
                   : method == "HEAD" ? client->Head(server.Url(c.path))
                                      : client->Post(server.Url(c.path), std::string("a=1"));
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(WaitDone()) << error_;
    EXPECT_EQ(client->response().status, c.want_status);
    EXPECT_EQ(client->response().body, c.want_body);
    EXPECT_EQ(client->redirect_count(), c.want_redirects);
    EXPECT_EQ(client->redirect_url(), c.want_url.empty() ? "" : server.Url(c.want_url));
    if (c.want_status != 200) {
      EXPECT_FALSE(client->has_connection());
    }
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.want_redirects + 1));
    for (const SeenRequest& req : seen) EXPECT_EQ(req.method, method);
  }
}

TEST_F(ClientTest, BadRedirectLocationEndsWithUrlCode) {
  MiniServer server(Answer(Reply(302, "", "Location: ftp://elsewhere/x\r\n")));
  auto client = NewClient();
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  EXPECT_EQ(WaitError(), kClientBadUrlSchema);
}

// Every time-out of a request, each produced by a real server.
TEST_F(ClientTest, TimeoutCodes) {
  auto silent = [](int fd, int) {
    SeenRequest req;
    ReadRequest(fd, &req);
    WaitClosed(fd);
  };
  auto trickle = [](int fd, int) {
    SeenRequest req;
    if (!ReadRequest(fd, &req)) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int n = 0; n < 100; ++n) {
      if (!SendAll(fd, "x")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  };
  // The head a byte at a time, 150 ms apart: whole only after about 7 s.
  auto drip_head = [](int fd, int) {
    SeenRequest req;
    if (!ReadRequest(fd, &req)) return;
    for (char ch : std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")) {
      if (!SendAll(fd, std::string(1, ch))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    WaitClosed(fd);
  };
  // A head and part of the body, then silence on an open connection.
  auto stall = [](int fd, int) {
    SeenRequest req;
    if (!ReadRequest(fd, &req)) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
    WaitClosed(fd);
  };
  MiniServer silent_server(silent);
  MiniServer slow_server(trickle);
  MiniServer drip_server(drip_head);
  MiniServer stall_server(stall);
  BlackHole hole;
  // Accepts and never reads, so a large body fills the socket buffers; it
  // returns once the socket is hung up or reset.
  MiniServer deaf_server([](int fd, int) {
    pollfd p{fd, 0, 0};
    while (poll(&p, 1, 100) == 0) {
    }
  });

  struct Case {
    const char* name;
    std::string url;
    std::function<void(AsyncClient*)> setup;
    int want;
  };
  const std::string hole_url = "http://127.0.0.1:" + std::to_string(hole.port()) + "/";
  const Case cases[] = {
      {"receive", silent_server.Url("/"), [](AsyncClient* c) { c->recv_timeout_ms = 200; },
       kClientRecvTimeout},
      {"receive, head dripped a byte at a time", drip_server.Url("/"),
       [](AsyncClient* c) { c->recv_timeout_ms = 300; }, kClientRecvTimeout},
      {"receive, body silent after a part", stall_server.Url("/"),
       [](AsyncClient* c) { c->recv_timeout_ms = 200; }, kClientRecvTimeout},
      {"perform", silent_server.Url("/"),
       [](AsyncClient* c) {
         c->recv_timeout_ms = 5000;
         c->perform_timeout_ms = 200;
       },
       kClientPerformTimeout},
      {"request, server answers slowly", slow_server.Url("/"),
       [](AsyncClient* c) {
         c->recv_timeout_ms = 3000;  // kept alive by the trickle
         c->request_timeout_ms = 300;
       },
       kClientRequestTimeout},
      {"connect", hole_url, [](AsyncClient* c) { c->connect_timeout_ms = 200; },
       kClientConnectTimeout},
      {"resolve", "http://slow.test:1/", [](AsyncClient* c) { c->resolve_timeout_ms = 200; },
       kClientResolveTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient();
    c.setup(client.get());
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client->Get(c.url), 0);
    EXPECT_EQ(WaitError(), c.want);
    // The defaults are 5000 ms: ending earlier shows the configured timer
    // fired, not a default one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_EQ(client->status(), AsyncClient::kDone);
  }
  // Send: 64 MiB to a peer that never reads.
  auto client = NewClient();
  client->send_timeout_ms = 300;
  ASSERT_EQ(client->Post(deaf_server.Url("/"), std::string(64 << 20, 'p')), 0);
  // Copying 64 MiB into the socket buffers takes seconds on a loaded machine.
  EXPECT_EQ(WaitError(30000), kClientSendTimeout);
}

TEST_F(ClientTest, ResolveFailuresAndConnectRefused) {
  SetLookup(HostAddresses{});
  auto client = NewClient();
  ASSERT_EQ(client->Get("http://nothing.test/"), 0);
  EXPECT_EQ(WaitError(), kClientResolveFailed);

  int port = zq_client_test::ClosedPort();
  ASSERT_EQ(client->Get("http://127.0.0.1:" + std::to_string(port) + "/"), 0);
  EXPECT_EQ(WaitError(), kConnConnectFailed);
}

TEST_F(ClientTest, ResolvedHostConnectsAndOnResolvedCanStop) {
  MiniServer server(Answer(Reply(200, "named")));
  SetLookup(HostAddresses{{"127.0.0.1"}, {}});
  auto client = NewClient();
  std::string url = "http://origin.test:" + std::to_string(server.port()) + "/";
  ASSERT_EQ(client->Get(url), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().body, "named");
  EXPECT_EQ(client->first_conn_ip(), "127.0.0.1");

  auto stopper = NewClient();
  stopper->OnResolvedCallback = [] { return 1; };
  stopper->fresh_connect = true;
  ASSERT_EQ(stopper->Get(url), 0);
  loop_.RunFor(300);
  EXPECT_EQ(error_, -1);
  EXPECT_EQ(stopper->status(), AsyncClient::kResolving);  // stopped where it was
}

// Connect race: an address that never answers first, then a working one
// started after multi_ip_delay wins.
TEST_F(ClientTest, RaceSkipsBlackHoledIpv6) {
  MiniServer server(Answer(Reply(200, "v4")));
  BlackHole hole(/*ipv6=*/true, server.port());
  SetLookup(HostAddresses{{"127.0.0.1"}, {"::1"}});
  auto client = NewClient();
  client->SetIpType(2);
  client->multi_ip_connect = true;
  client->multi_ip_delay = 100;
  ASSERT_EQ(client->Get("http://dual.test:" + std::to_string(server.port()) + "/"), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().body, "v4");
  EXPECT_EQ(client->target().address.ip, "127.0.0.1");
  EXPECT_EQ(client->first_conn_ip(), "::1");  // tried first
  EXPECT_EQ(client->pending_connection_count(), 0u);
}

TEST_F(ClientTest, RacePrefersIpv6AndRefusalMovesOnAtOnce) {
  MiniServer v4(Answer(Reply(200, "v4")));
  MiniServer v6(Answer(Reply(200, "v6")), /*ipv6=*/true, v4.port());
  SetLookup(HostAddresses{{"127.0.0.1"}, {"::1"}});
  auto client = NewClient();
  client->SetIpType(2);
  client->multi_ip_connect = true;
  client->multi_ip_delay = 2000;  // the second start must not wait for it
  std::string url = "http://dual.test:" + std::to_string(v4.port()) + "/";
  ASSERT_EQ(client->Get(url), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().body, "v6");
  EXPECT_EQ(client->target().address.family, 1);

  // IPv6 refuses: the IPv4 candidate starts at once.
  int port = zq_client_test::ClosedPort(true);
  MiniServer only_v4(Answer(Reply(200, "v4")), false, port);
  auto second = NewClient();
  second->SetIpType(2);
  second->multi_ip_connect = true;
  second->multi_ip_delay = 20000;  // far beyond the wait, so loading the machine cannot pass it
  dns_.ClearCache("", "");
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(second->Get("http://dual.test:" + std::to_string(port) + "/"), 0);
  ASSERT_TRUE(WaitDone(15000));
  EXPECT_EQ(second->response().body, "v4");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15000));
}

TEST_F(ClientTest, ConnectOnlyThenRequestReusesConnection) {
  MiniServer server(Answer(Reply(200, "after")));
  auto client = NewClient();
  int connected = 0;
  client->OnConnect = [&] { ++connected; };
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return connected == 1; }, 3000));
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(client->status(), AsyncClient::kDone);
  EXPECT_TRUE(client->has_connection());
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(client->response().body, "after");
  EXPECT_EQ(server.accepted(), 1);

  // With a pooled connection, OnConnect fires on the next loop turn.
  client.reset();
  ASSERT_EQ(context_.pool_size(), 1u);
  auto second = NewClient();
  second->OnConnect = [&] { ++connected; };
  ASSERT_EQ(second->Get(server.Url("/")), 0);
  EXPECT_EQ(connected, 1);  // not inside Get
  ASSERT_TRUE(loop_.RunUntil([&] { return connected == 2; }, 3000));
  EXPECT_EQ(connected, 2);
  EXPECT_EQ(second->reuse_count(), 3);
}

// The owner may destroy the client inside every callback.
TEST_F(ClientTest, DestroyInsideEachCallback) {
  MiniServer server(Answer(Reply(200, std::string(100000, 'b'))));
  SetLookup(HostAddresses{{"127.0.0.1"}, {}});
  const std::string named = "http://kill.test:" + std::to_string(server.port()) + "/";
  BlackHole hole;
  enum Which { kResolved, kConnected, kHeader, kBody, kDone, kError };
  struct Case {
    const char* name;
    Which which;
    std::string url;
  };
  const Case cases[] = {
      {"resolved", kResolved, named},
      {"connect", kConnected, server.Url("/")},
      {"header", kHeader, server.Url("/")},
      {"body", kBody, server.Url("/")},
      {"done", kDone, server.Url("/")},
      {"error", kError, "http://127.0.0.1:" + std::to_string(hole.port()) + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AsyncClient> client = NewClient();
    client->connect_timeout_ms = 100;
    switch (c.which) {
      case kResolved:
        client->OnResolvedCallback = [&] { client.reset(); return 1; };
        break;
      case kConnected:
        client->OnConnect = [&] { client.reset(); };
        break;
      case kHeader:
        client->OnHeaderCallback = [&](const char*, size_t) { client.reset(); return 1; };
        break;
      case kBody:
        client->OnBodyCallback = [&](const char*, size_t) { client.reset(); return 1; };
        break;
      case kDone:
        client->OnDoneCallback = [&] { client.reset(); };
        break;
      case kError:
        client->OnErrorCallback = [&](int) { client.reset(); };
        break;
    }
    ASSERT_EQ(client->Get(c.url), 0);
    EXPECT_TRUE(loop_.RunUntil([&] { return !client; }, 3000));
    loop_.RunFor(50);  // pooled connections and timers settle
  }
  context_.ClearPool();
}

TEST_F(ClientTest, NextRequestFromInsideDone) {
  MiniServer server(Answer(Reply(200, "again")));
  auto client = NewClient();
  int completed = 0;
  client->OnDoneCallback = [&] {
    if (++completed < 3) { EXPECT_EQ(client->Get(server.Url("/")), 0); }
  };
  ASSERT_EQ(client->Get(server.Url("/")), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return completed == 3; }, 3000));
  EXPECT_EQ(completed, 3);
  EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
}  // namespace zq
