/*
 * Checks an HTTP server from the outside: handlers are registered on a live loop thread, a
 * blocking client sends raw bytes over loopback, and the complete reply is compared with the
 * expected text. Handlers and responder callbacks run on the loop thread, while the test body
 * sends and reads on its own thread. Values recorded by a handler are therefore read back through
 * RunOnLoop, after the server has gone idle, so that late callbacks have already run. Where a test
 * needs two client messages to arrive separately, it waits for a visible server state between
 * them.
 */
#include "quendix/netlib/http/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"

namespace {

using zq_test::LoopServer;
using zq_test::RawClient;

// The error replies carry no Content-Length, so the closing connection marks their end. They are
// compared byte for byte, header order included.
const char k400[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
const char k404[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
const char k413[] = "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n\r\n";

// Reports the size of the body rather than its content, so a 10 MiB upload can be checked with a
// short answer: a POST of "hello" gives "POST /echo 5".
std::string EchoBody(const std::string& method, const std::string& path, size_t body) {
  return method + " " + path + " " + std::to_string(body);
}

// The answer of the echo handler: Send with an empty header map.
std::string EchoAnswer(const std::string& method, const std::string& path, size_t body) {
  std::string text = EchoBody(method, path, body);
  // The length is that of the echoed text, not of the request body: "GET /echo 0" has 11
  // characters, so a GET without a body expects Content-Length: 11.
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nContent-Type: plain/text\r\n\r\n" + text;
}

// Each test gets a new loop, server and port, so handlers added by one test can't answer in
// another.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::make_unique<LoopServer>();
    // Handlers are added on the loop thread, where the server uses them. Listen posts its own task
    // to the loop, so it is called outside this lambda: from inside, it would wait for the very
    // thread it runs on.
    loop_->RunOnLoop([this] {
      loop_->server()->AddHandler("/echo*", [](http::Request&& req, http::Responder* r) {
        r->Send(EchoBody(req.method, req.path, req.body.size()));
      });
    });
    port_ = loop_->Listen();
    ASSERT_GT(port_, 0);
  }
  // The locals of the test body are gone by now. A handler or callback that captured them by
  // reference must have finished before, which is one reason the tests wait for Idle at their end.
  void TearDown() override { loop_.reset(); }

  // True once no request is being received and no answer is open. Both counts are read in one loop
  // task, so they belong to the same moment; false means that the wait ran out.
  bool Idle() {
    return loop_->WaitFor([this] {
      return loop_->server()->receiver_count() == 0 && loop_->server()->responder_count() == 0;
    });
  }

  std::unique_ptr<LoopServer> loop_;
  int port_ = 0;
};

TEST_F(HttpServerTest, RawRequestsGetTheirAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other
    std::string want;
  };
  // One string per character makes the server meet the request in many small reads, with line ends
  // and the blank line split between them.
  std::vector<std::string> bytewise;
  for (char c : std::string("POST /echo?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello")) {
    bytewise.emplace_back(1, c);
  }
  // Two numbers need working out. 10485761 is 10 * 1024 * 1024 + 1, one byte over the body limit,
  // and is refused on the header alone since no body is sent. The 22 of the pipelined GETs is the
  // length of the second request: 18 characters for "GET /echo HTTP/1.1" and 4 for the two line
  // ends.
  const Case cases[] = {
      {"no handler for the path", {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n"}, k404},
      {"no Content-Length is complete at once", {"GET /echo?x=1 HTTP/1.1\r\n\r\n"},
       EchoAnswer("GET", "/echo", 0)},
      {"head one byte at a time", bytewise, EchoAnswer("POST", "/echo", 5)},
      {"lower-case content-length, body over two reads",
       {"POST /echo HTTP/1.1\r\ncontent-length: 5\r\n\r\nhe", "llo"}, EchoAnswer("POST", "/echo", 5)},
      {"Content-Length 0", {"POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
       EchoAnswer("POST", "/echo", 0)},
      {"leading blanks in Content-Length",
       {"POST /echo HTTP/1.1\r\nContent-Length:   3\r\n\r\nabc"}, EchoAnswer("POST", "/echo", 3)},
      // The head parser already refuses a Content-Length with trailing text.
      {"trailing text in Content-Length",
       {"POST /echo HTTP/1.1\r\nContent-Length: 3xyz\r\n\r\nabc"}, k400},
      {"six body bytes for five", {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello!"}, k400},
      {"non-numeric Content-Length", {"POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n"}, k400},
      {"negative Content-Length", {"POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n"}, k400},
      {"Content-Length beyond 64 bits",
       {"POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"}, k400},
      {"Content-Length 10485761", {"POST /echo HTTP/1.1\r\nContent-Length: 10485761\r\n\r\n"}, k413},
      {"malformed head", {"BLAH\r\n\r\n"}, k400},
      // The second request stays in the first one's body and is never answered.
      {"pipelined GETs", {"GET /echo HTTP/1.1\r\n\r\nGET /echo HTTP/1.1\r\n\r\n"},
       EchoAnswer("GET", "/echo", 22)},
      {"pipelined request after a body",
       {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /echo HTTP/1.1\r\n\r\n"}, k400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    int one = 1;
    // Without TCP_NODELAY the kernel could hold back small pieces and join them, and the cases
    // about split input would no longer test a split.
    setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    for (const std::string& piece : c.pieces) ASSERT_TRUE(client.Send(piece));
    EXPECT_EQ(client.ReadAll(), c.want);
    // Refused requests must release their receiver too, so the check follows every case and not
    // just the answered ones.
    EXPECT_TRUE(Idle());
  }
}

TEST_F(HttpServerTest, HeadOverOneMebibyteGets413) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string prefix = "GET /echo HTTP/1.1\r\nX-Big: ";
  // The prefix length is subtracted so that the bytes before any terminator come to exactly
  // 1048600, which is 1 MiB (1048576) plus 24. The second case shows that a terminator found past
  // the limit doesn't rescue the head.
  const Case cases[] = {
      {"no terminator after 1 MiB", prefix + std::string(1048600 - prefix.size(), 'a')},
      {"terminator beyond 1 MiB", prefix + std::string(1048600 - prefix.size(), 'a') + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_EQ(client.ReadAll(), k413);
    EXPECT_TRUE(Idle());
  }
}

TEST_F(HttpServerTest, BodyOfExactlyTenMebibytesIsAccepted) {
  // A sanitizer build reads the body many times slower: the request's time
  // bound stretches, so the test sees the size bound, not the time bound.
  loop_->RunOnLoop([this] {
    loop_->server()->set_request_timeout_ms(zq::HttpServer::kDefaultRequestTimeoutMs * zq_test::kSlowBuildScale);
  });
  RawClient client(port_);
  // 10485760 is exactly 10 * 1024 * 1024. Together with the 413 for one byte more, this pins the
  // limit as inclusive.
  std::string body(10485760, 'b');
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nContent-Length: 10485760\r\n\r\n" + body));
  EXPECT_EQ(client.ReadAll(), EchoAnswer("POST", "/echo", 10485760));
}

TEST_F(HttpServerTest, CurlGetsTheAnswersOverHttp) {
  zq_test::TempDir dir;
  std::string url = "http://127.0.0.1:" + std::to_string(port_);
  int status = 0;
  EXPECT_EQ(zq_test::RunCommand("curl -s --max-time 10 " + url + "/echo?a=b", &status),
            EchoBody("GET", "/echo", 0));
  EXPECT_EQ(status, 0);
  // The body goes to /dev/null and -w prints just the status code, so the captured output is the
  // bare number.
  EXPECT_EQ(zq_test::RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + url + "/nope"),
            "404");
  // Over 10 MiB: 413 before the body is sent (curl waits for 100-continue).
  std::string big = dir.path() + "/big";
  // 11534336 is 11 MiB, one MiB over the limit.
  zq_test::RunCommand("head -c 11534336 /dev/zero > " + big);
  EXPECT_EQ(zq_test::RunCommand("curl -s --max-time 20 -o /dev/null -w '%{http_code}' --data-binary @" +
                                big + " " + url + "/echo"),
            "413");
  std::string ten = dir.path() + "/ten";
  zq_test::RunCommand("head -c 10485760 /dev/zero > " + ten);
  EXPECT_EQ(zq_test::RunCommand("curl -s --max-time 20 --data-binary @" + ten + " " + url + "/echo"),
            EchoBody("POST", "/echo", 10485760));
}

TEST_F(HttpServerTest, ClientsThatGiveUpCostNothing) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The middle case announces 1000 bytes and sends 10, so the receiver is still waiting for 990
  // when the client leaves.
  const Case cases[] = {
      {"slowloris partial head", "GET /echo HTTP/1.1\r\nHost: h\r\nX-Slow: "},
      {"mid-body disconnect", "POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n0123456789"},
      {"connect and close", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    // The last case sends nothing: an accepted connection must count as a receiver before its
    // first byte arrives.
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client.Send(c.bytes));
    }
    // The partial request holds a receiver until the client goes.
    EXPECT_TRUE(loop_->WaitFor([this] { return loop_->server()->receiver_count() == 1; }));
    client.Close();
    EXPECT_TRUE(Idle());
  }
}

// Uses a LoopServer of its own instead of the fixture, whose "/echo*" handler would already stand
// first in the list.
TEST(HttpServerDispatch, FirstMatchingPatternWins) {
  LoopServer loop;
  loop.RunOnLoop([&] {
    // The inner lambda holds its own copy of the name, because the handlers are called long after
    // this setup task has returned.
    auto reply = [](std::string name) {
      return [name](http::Request&&, http::Responder* r) { r->Send(name); };
    };
    loop.server()->AddHandler("/a*", reply("A"));
    loop.server()->AddHandler("/b?", reply("B"));
    // "*" matches every path, so it has to be added last; placed first it would answer for the
    // other two.
    loop.server()->AddHandler("*", reply("C"));
  });
  int port = loop.Listen();
  ASSERT_GT(port, 0);
  struct Case {
    const char* target;
    const char* want;
  };
  // "*" may stand for nothing ("/a" gives A), while "?" needs exactly one character, so "/b" and
  // "/b12" both fall through to C. The query takes no part in the match: "/abc?q=/b1" is matched
  // as "/abc". Patterns cover the path from its start and respect case, hence C for "/x/a" and
  // "/A".
  const Case cases[] = {
      {"/abc", "A"}, {"/a", "A"},  {"/abc?q=/b1", "A"}, {"/b1", "B"}, {"/b1?x=/abc", "B"},
      {"/b12", "C"}, {"/b", "C"},  {"/", "C"},          {"/x/a", "C"}, {"/A", "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(port);
    ASSERT_TRUE(client.Send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"));
    std::string answer = client.ReadAll();
    // Each handler sends a single letter as its body, so the last character of the reply tells
    // which one ran.
    EXPECT_EQ(answer.substr(answer.size() - 1), c.want) << answer;
  }
}

// What a handler saw of its responder, recorded on the loop thread.
struct Probe {
  // Return codes in the order of the calls, compared as one list at the end.
  std::vector<int> results;
  uint64_t pending_after_queue = 0;
  int finish_calls = 0;
  // Starts at the largest value so that a finish callback that never ran can't pass for one that
  // saw an empty queue. The -1 of the buffer fields serves the same purpose.
  uint64_t pending_at_finish = ~0ull;
  std::vector<int> errors;
  int send_buffer = -1;
  int set_send_buffer = -1;
};

// Walks one responder through its states: before the head, after it, and after End. The codes show
// that a call made in the wrong state is refused without disturbing the calls that follow.
TEST_F(HttpServerTest, ResponderWritesHeadOnceThenBodyThenEnds) {
  Probe probe;
  loop_->RunOnLoop([&] {
    loop_->server()->AddHandler("/resp", [&](http::Request&&, http::Responder* r) {
      // The callback asks the stream for its pending bytes, so the responder and its stream must
      // still be alive when finish is reported.
      r->SetFinishCallback([&probe, r] {
        ++probe.finish_calls;
        probe.pending_at_finish = r->stream()->GetPendingBytes();
      });
      r->SetErrorCallback([&](int code) { probe.errors.push_back(code); });
      probe.results.push_back(r->Write("early"));                          // 29
      // Header text that would break its line: refused, nothing written.
      probe.results.push_back(r->WriteHead(200, {{"X-A", "1\r\nX-B: 2"}}));  // 34
      probe.results.push_back(r->WriteHead(200, {{"X-A", "1\n"}}));          // 34
      probe.results.push_back(r->WriteHead(200, {{"X\r\nB", "1"}}));        // 34
      probe.results.push_back(r->WriteHead(200, {{"X-A", "1"}}));         // 0
      probe.results.push_back(r->WriteHead(200, {}));                      // 29
      probe.results.push_back(r->Write("abc"));                            // 0
      probe.results.push_back(r->Write(""));                               // 17
      probe.results.push_back(r->Write("xyz", 1));                         // 0: "yz"
      probe.results.push_back(r->Write("q", 1));                           // 17: nothing after offset
      // Nothing has left yet while the handler runs, so the count covers all accepted bytes: a
      // head of 46 (17 + 19 + 8 + 2) and the 5 of "abc" and "yz", 51 in total. A refused call that
      // had queued anything would show up here.
      probe.pending_after_queue = r->stream()->GetPendingBytes();
      probe.send_buffer = r->stream()->GetSendBufferSize();
      probe.set_send_buffer = r->stream()->SetSendBufferSize(65536);
      probe.results.push_back(r->End());                                   // 0
      probe.results.push_back(r->End());                                   // 29
      probe.results.push_back(r->Write("late"));                           // 29
      EXPECT_EQ(probe.finish_calls, 0);  // never from inside End
    });
  });
  RawClient client(port_);
  ASSERT_TRUE(client.Send("GET /resp HTTP/1.1\r\n\r\n"));
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\r\n";
  EXPECT_EQ(client.ReadAll(), head + "abcyz");
  // The client can see the connection end before the loop thread has finished with the responder;
  // waiting for Idle puts the finish callback before the checks.
  ASSERT_TRUE(Idle());
  loop_->RunOnLoop([&] {
    EXPECT_EQ(probe.results, (std::vector<int>{29, 34, 34, 34, 0, 29, 0, 17, 0, 17, 0, 29, 29}));
    EXPECT_EQ(probe.pending_after_queue, head.size() + 5);
    EXPECT_EQ(probe.finish_calls, 1);
    // Finish is reported only after the queue has emptied, not when End is called.
    EXPECT_EQ(probe.pending_at_finish, 0u);
    EXPECT_TRUE(probe.errors.empty());
    EXPECT_GT(probe.send_buffer, 0);
    EXPECT_EQ(probe.set_send_buffer, 0);
  });
}

// Every cookie of an answer that sets several goes on a line of its own
// (joined by a comma, an Expires date would split a cookie in two); a head
// whose cookies would leave an empty line is refused whole.
TEST_F(HttpServerTest, ResponderWritesEachSetCookieOnItsOwnLine) {
  std::vector<int> results;
  loop_->RunOnLoop([&] {
    loop_->server()->AddHandler("/cookies", [&](http::Request&&, http::Responder* r) {
      // A newline separates cookies, so the doubled one would leave an empty cookie between a=1
      // and b=2, and the trailing one in the next call an empty cookie at the end.
      results.push_back(r->WriteHead(200, {{"Set-Cookie", "a=1\n\nb=2"}}));  // 34
      results.push_back(r->WriteHead(200, {{"Set-Cookie", "a=1\n"}}));        // 34
      // Only Set-Cookie is split at newlines; in another header the same character is refused.
      results.push_back(r->WriteHead(200, {{"X-A", "1\n2"}}));                // 34
      results.push_back(r->WriteHead(
          200, {{"Set-Cookie", "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT\nb=2\nc=3"}, {"X-A", "1"}}));
      results.push_back(r->End());
    });
  });
  RawClient client(port_);
  ASSERT_TRUE(client.Send("GET /cookies HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.ReadAll(),
            "HTTP/1.1 200 OK\r\nConnection: close\r\n"
            "Set-Cookie: a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT\r\nSet-Cookie: b=2\r\nSet-Cookie: c=3\r\n"
            "X-A: 1\r\n\r\n");
  ASSERT_TRUE(Idle());
  loop_->RunOnLoop([&] { EXPECT_EQ(results, (std::vector<int>{34, 34, 34, 0, 0})); });
}

// The blocks share one probe and run in order, so their expected counts build on each other:
// finish_calls is still 1 after the second block because Close(false) added nothing.
TEST_F(HttpServerTest, ResponderEndsCloseAndFailures) {
  Probe probe;
  // Set by the /wait handler to show that its answer is open. The error callback clears it, so the
  // next block can wait for a new responder instead of seeing the old one.
  http::Responder* waiting = nullptr;
  const std::string big(4 << 20, 'z');
  loop_->RunOnLoop([&] {
    auto* server = loop_->server();
    server->AddHandler("/endonly", [&](http::Request&&, http::Responder* r) {
      r->SetFinishCallback([&] { ++probe.finish_calls; });
      r->End();
    });
    server->AddHandler("/closenow", [&](http::Request&&, http::Responder* r) {
      r->SetFinishCallback([&] { ++probe.finish_calls; });
      r->SetErrorCallback([&](int code) { probe.errors.push_back(code); });
      r->WriteHead(200, {});
      r->Close(false);
    });
    server->AddHandler("/closeflush", [&](http::Request&&, http::Responder* r) {
      // A Connection header from the handler replaces the default "Connection: close" instead of
      // being added beside it.
      r->WriteHead(200, {{"Connection", "keep-alive"}});
      r->Write(big);
      r->Close(true);
    });
    server->AddHandler("/wait", [&](http::Request&&, http::Responder* r) {
      waiting = r;
      r->SetErrorCallback([&](int code) {
        probe.errors.push_back(code);
        waiting = nullptr;
      });
      // Neither End nor Close follows, so the answer stays open until the client does something.
      r->WriteHead(200, {});
    });
  });

  {  // End right away: nothing is sent and the connection closes.
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /endonly HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.ReadAll(), "");
    ASSERT_TRUE(Idle());
    loop_->RunOnLoop([&] { EXPECT_EQ(probe.finish_calls, 1); });
  }
  {  // Close(false): released at once, queued bytes dropped, no callback.
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /closenow HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.ReadAll(), "");
    ASSERT_TRUE(Idle());
    loop_->RunOnLoop([&] {
      EXPECT_EQ(probe.finish_calls, 1);
      EXPECT_TRUE(probe.errors.empty());
    });
  }
  {  // Close(true): every queued byte still leaves; a given Connection stays.
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /closeflush HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.ReadAll(), "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n" + big);
    ASSERT_TRUE(Idle());
  }
  {  // Bytes from the client while the answer is open fail it with 41.
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\n\r\n"));
    // The handler must have run before more bytes are sent. If both requests arrived in one read,
    // the second would count as body of the first, as in the pipelined GETs case, and no answer
    // would be open to fail.
    ASSERT_TRUE(loop_->WaitFor([&] { return waiting != nullptr; }));
    ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(Idle());
    loop_->RunOnLoop([&] { EXPECT_EQ(probe.errors, std::vector<int>{http::kResponderClientData}); });
  }
  {  // A client gone in the middle of the answer fails it with its close code.
    // Drops the entry left by the previous block, so that the size check below counts this failure
    // alone.
    probe.errors.clear();
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(loop_->WaitFor([&] { return waiting != nullptr; }));
    client.Close();
    ASSERT_TRUE(Idle());
    loop_->RunOnLoop([&] {
      ASSERT_EQ(probe.errors.size(), 1u);
      int code = probe.errors[0];
      // Which code appears depends on how the close reaches the server: an orderly end gives
      // kStreamPeerClosed, while a reset gives 1000 plus the errno. A reset is possible because
      // the client closes without reading the head.
      EXPECT_TRUE(code == http::kStreamPeerClosed || code == 1000 + ECONNRESET) << code;
    });
  }
}

// A chunked head frames every write as a chunk; End adds the last chunk,
// while Close (flushed or not) leaves it out, so the client can tell a cut
// answer from a whole one. A Transfer-Encoding header alone changes nothing
// (a relayed HEAD answer has no body to frame).
TEST_F(HttpServerTest, ChunkedAnswerEndsWithTheLastChunkOnlyWhenEnded) {
  const std::string big(300000, 'b');
  struct Case {
    const char* path;
    std::string want_body;  // after the head
  };
  // Chunk sizes are in hexadecimal: the 300000 bytes of big are announced as 493e0. The flush case
  // has both chunks complete but no "0" chunk, which marks the answer as cut.
  const Case cases[] = {
      {"/chunk-end", "3\r\nabc\r\n2\r\nyz\r\n0\r\n\r\n"},
      {"/chunk-empty", "0\r\n\r\n"},
      {"/chunk-flush", "3\r\nabc\r\n493e0\r\n" + big + "\r\n"},
      {"/chunk-close", ""},
      {"/header-only", "abc"},
  };
  std::vector<int> results;
  loop_->RunOnLoop([&] {
    auto* server = loop_->server();
    server->AddHandler("/chunk-end", [&](http::Request&&, http::Responder* r) {
      // The third argument turns chunk framing on; the /header-only handler leaves it out and its
      // "abc" goes out unframed.
      results.push_back(r->WriteHead(200, {{"Content-Length", "5"}}, true));
      results.push_back(r->Write("abc"));
      results.push_back(r->Write(""));  // refused: an empty chunk would end the body
      results.push_back(r->Write("xyz", 1));
      results.push_back(r->End());
    });
    server->AddHandler("/chunk-empty", [](http::Request&&, http::Responder* r) {
      r->WriteHead(200, {}, true);
      r->End();
    });
    server->AddHandler("/chunk-flush", [&big](http::Request&&, http::Responder* r) {
      r->WriteHead(200, {}, true);
      r->Write("abc");
      r->Write(big);
      r->Close(true);
    });
    server->AddHandler("/chunk-close", [](http::Request&&, http::Responder* r) {
      r->WriteHead(200, {}, true);
      r->Close(false);
    });
    server->AddHandler("/header-only", [](http::Request&&, http::Responder* r) {
      r->WriteHead(200, {{"Transfer-Encoding", "chunked"}});
      r->Write("abc");
      r->End();
    });
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n"));
    const std::string raw = client.ReadAll();
    if (std::string(c.path) == "/chunk-close") {
      EXPECT_EQ(raw, "");  // released at once: even the head was dropped
    } else {
      // The chunked head drops a Content-Length it was given.
      const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
      ASSERT_EQ(raw.compare(0, head.size(), head), 0) << raw.substr(0, 200);
      // A chunked body ends in a blank line as well; find returns the first one, which closes the
      // head.
      const size_t body = raw.find("\r\n\r\n") + 4;
      // Compared with == inside EXPECT_TRUE so that a failure prints a byte count instead of two
      // 300000-byte strings.
      EXPECT_TRUE(raw.substr(body) == c.want_body) << raw.size() - body << " body bytes";
    }
    ASSERT_TRUE(Idle());
  }
  // Only the /chunk-end handler records results, hence five entries for the five cases' requests.
  loop_->RunOnLoop([&] { EXPECT_EQ(results, (std::vector<int>{0, 0, http::kStreamNotWritable, 0, 0})); });
}

// A writer that waits for the queue to drain before it writes the rest: a
// pass that empties the queue must count as a drain, or the answer stalls.
TEST_F(HttpServerTest, DrainCallbackRunsWhenTheQueueEmpties) {
  const std::string body(4 << 20, 'd');
  int drains = 0;
  loop_->RunOnLoop([&] {
    loop_->server()->AddHandler("/drain", [&](http::Request&&, http::Responder* r) {
      // The announced length includes the 4 bytes of "tail", which are written only after the
      // first 4 MiB have drained.
      r->WriteHead(200, {{"Content-Length", std::to_string(body.size() + 4)}});
      for (size_t at = 0; at < body.size(); at += 1 << 20) r->Write(body.substr(at, 1 << 20));
      // Threshold 1: only an empty queue is below it.
      r->SetDrainCallback(1, [&drains, r] {
        ++drains;
        // The callback removes itself before it writes, because "tail" will empty the queue once
        // more and drains has to stay at 1.
        r->SetDrainCallback(0, nullptr);
        r->Write("tail");
        r->End();
      });
    });
  });
  RawClient client(port_);
  ASSERT_TRUE(client.Send("GET /drain HTTP/1.1\r\n\r\n"));
  std::string answer = client.ReadAll();
  ASSERT_GT(answer.size(), 4u);
  EXPECT_EQ(answer.substr(answer.size() - 4), "tail");
  EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, body.size() + 4);
  ASSERT_TRUE(Idle());
  loop_->RunOnLoop([&] { EXPECT_EQ(drains, 1); });
}

TEST_F(HttpServerTest, ClientGoneMidBodyFailsResponder) {
  std::vector<int> errors;
  loop_->RunOnLoop([&] {
    loop_->server()->AddHandler("/big", [&](http::Request&&, http::Responder* r) {
      r->SetErrorCallback([&](int code) { errors.push_back(code); });
      r->WriteHead(200, {{"Content-Length", std::to_string(64 << 20)}});
      // 64 MiB is far more than the client reads, so most of the answer is still queued when it
      // closes. End has been called by then, and the failure must be reported all the same.
      for (int i = 0; i < 64; ++i) r->Write(std::string(1 << 20, 'm'));
      r->End();
    });
  });
  RawClient client(port_);
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\n\r\n"));
  char buf[1024];
  // Reading a first piece proves that the answer is under way before the client leaves.
  ASSERT_GT(recv(client.fd(), buf, sizeof(buf), 0), 0);
  client.Close();
  ASSERT_TRUE(Idle());
  loop_->RunOnLoop([&] {
    ASSERT_EQ(errors.size(), 1u);
    // The server may notice the loss through a failed write or through its read side, so three
    // codes are valid.
    EXPECT_TRUE(errors[0] == 1000 + ECONNRESET || errors[0] == 1000 + EPIPE ||
                errors[0] == http::kStreamPeerClosed)
        << errors[0];
  });
}

TEST_F(HttpServerTest, ResponderDeletedInsideItsCallbacks) {
  // Close(false) from inside the finish and error callbacks, and from the
  // handler itself, must not touch freed memory (ASan build).
  loop_->RunOnLoop([&] {
    loop_->server()->AddHandler("/selfclose", [](http::Request&&, http::Responder* r) {
      r->SetFinishCallback([r] { r->Close(false); });
      r->Send("x");
    });
    loop_->server()->AddHandler("/errclose", [](http::Request&&, http::Responder* r) {
      r->SetErrorCallback([r](int) { r->Close(false); });
      r->WriteHead(200, {});
    });
  });
  RawClient a(port_);
  ASSERT_TRUE(a.Send("GET /selfclose HTTP/1.1\r\n\r\n"));
  EXPECT_NE(a.ReadAll().find("\r\n\r\nx"), std::string::npos);
  RawClient b(port_);
  ASSERT_TRUE(b.Send("GET /errclose HTTP/1.1\r\n\r\n"));
  // Waits until the handler has opened its answer; sent earlier, "more" could be read as part of
  // the request instead of setting off the error callback.
  ASSERT_TRUE(loop_->WaitFor([this] { return loop_->server()->responder_count() == 1; }));
  ASSERT_TRUE(b.Send("more"));
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(Idle());
}

}  // namespace
