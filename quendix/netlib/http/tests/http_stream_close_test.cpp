// Ending answered connections: the client gets every byte and a FIN, never
// a reset, even with bytes it sent left unread.
#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/net/lingering_closer.h"

namespace {

// A connected loopback pair: a blocking client whose receive buffer is
// small (so an answer waits in the server's send buffer) and the accepted,
// non-blocking server socket.
class LingerCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    evthread_use_pthreads();
    base_ = event_base_new();
    context_ = std::make_unique<zq::HttpContext>(base_, "", true, "");
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    timeval limit{10, 0};
    setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    server_ = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    close(listener);
    ASSERT_GE(server_, 0);
    const int large = 1 << 20;
    setsockopt(server_, SOL_SOCKET, SO_SNDBUF, &large, sizeof(large));
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    context_.reset();
    event_base_free(base_);
  }
  // Runs the loop until done() or 10 s; done() at the end.
  bool RunUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      timeval tick{0, 5000};
      event_base_loopexit(base_, &tick);
      event_base_loop(base_, 0);
    }
    return done();
  }
  // True once bytes the client sent sit unread at the server.
  bool ServerHoldsUnreadBytes() const {
    char byte;
    return recv(server_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }
  void Send(const std::string& text) {
    ASSERT_EQ(send(client_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Everything the client receives up to the end; *end is 0 on a FIN, else
  // the error (ECONNRESET on a reset).
  std::string ReadToEnd(int* end) const {
    std::string got;
    char buf[8192];
    ssize_t n;
    while ((n = recv(client_, buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<size_t>(n));
    *end = n == 0 ? 0 : errno;
    return got;
  }

  struct event_base* base_ = nullptr;
  std::unique_ptr<zq::HttpContext> context_;
  int client_ = -1;
  int server_ = -1;  // owned by the stream or closer once handed over
};

// A released stream reads no more; the client sent a second request after
// the answer began and reads slowly. A plain close would reset the
// connection and drop the answer's tail still queued at the server.
TEST_F(LingerCloseTest, AnsweredStreamEndsWithEveryByteAndAFin) {
  auto stream = std::make_unique<http::Stream>(context_.get(), true);
  std::string request;
  stream->SetDataHandler([&](const char* data, size_t size) {
    request.append(data, size);
    return 0;
  });
  ASSERT_EQ(stream->Open(server_, "127.0.0.1", 0), http::kStreamOk);
  const std::string first = "GET /s1.ts HTTP/1.1\r\n\r\n";
  Send(first);
  ASSERT_TRUE(RunUntil([&] { return request.size() == first.size(); }));
  std::string body(90000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(stream->Write(body), http::kStreamOk);
  ASSERT_TRUE(RunUntil([&] { return stream->GetPendingBytes() == 0; }));
  stream->StopEvents();
  Send("GET /s2.ts HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return ServerHoldsUnreadBytes(); }));
  stream.reset();
  EXPECT_EQ(context_->lingering_closer()->size(), 1u);

  int end = -1;
  const std::string got = ReadToEnd(&end);
  EXPECT_EQ(end, 0) << strerror(end);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  // The client's close lets the server socket go.
  close(client_);
  client_ = -1;
  EXPECT_TRUE(RunUntil([&] { return context_->lingering_closer()->size() == 0; }));
}

// A stream that never queued a byte (a connection dropped while waiting for
// its request) is closed at once, as before.
TEST_F(LingerCloseTest, UnansweredStreamClosesAtOnce) {
  {
    auto stream = std::make_unique<http::Stream>(context_.get(), true);
    ASSERT_EQ(stream->Open(server_, "127.0.0.1", 0), http::kStreamOk);
  }
  EXPECT_EQ(context_->lingering_closer()->size(), 0u);
  int end = -1;
  EXPECT_EQ(ReadToEnd(&end), "");
  EXPECT_EQ(end, 0);
}

// A held socket whose client neither reads to the end nor closes is let go
// after the linger time.
TEST_F(LingerCloseTest, LingeringIsBounded) {
  zq::LingeringCloser closer(base_, /*linger_ms=*/50);
  ASSERT_EQ(send(server_, "answer", 6, MSG_NOSIGNAL), 6);
  closer.Close(server_);
  EXPECT_EQ(closer.size(), 1u);
  EXPECT_TRUE(RunUntil([&] { return closer.size() == 0; }));
  int end = -1;
  EXPECT_EQ(ReadToEnd(&end), "answer");
  EXPECT_EQ(end, 0);
}

// More answered sockets than the closer holds, each with a request it never
// read, from clients that read slowly: every client gets its whole answer
// and a FIN, and the closer holds no more than its bound. A socket past the
// bound must not be closed with its request unread (a reset), and making
// room must not reset an older one either.
TEST_F(LingerCloseTest, PastItsBoundEveryReadingClientGetsItsAnswer) {
  constexpr size_t kClients = zq::LingeringCloser::kMaxSockets + 44;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  zq::LingeringCloser closer(base_);
  std::vector<int> clients;
  std::vector<std::string> answers;
  size_t most_held = 0;
  for (size_t i = 0; i < kClients; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    // A small receive buffer keeps most of the answer queued at the server.
    const int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    timeval limit{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const int server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    ASSERT_GE(server, 0);
    const std::string requests = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(client, requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));
    std::string answer(32768, '\0');
    for (size_t k = 0; k < answer.size(); ++k) answer[k] = static_cast<char>('a' + (i + k) % 26);
    const ssize_t sent = send(server, answer.data(), answer.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0);
    answer.resize(static_cast<size_t>(sent));
    answers.push_back(answer);
    char byte;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recv(server, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "request " << i << " never reached the server";
    }
    closer.Close(server);
    most_held = std::max(most_held, closer.size());
  }
  close(listener);
  EXPECT_EQ(most_held, zq::LingeringCloser::kMaxSockets);

  size_t whole = 0;
  for (size_t i = 0; i < kClients; ++i) {
    std::string got;
    char buf[8192];
    ssize_t n;
    while ((n = recv(clients[i], buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<size_t>(n));
    const int end = n == 0 ? 0 : errno;
    EXPECT_EQ(end, 0) << "client " << i << ": " << strerror(end);
    EXPECT_EQ(got.size(), answers[i].size()) << "client " << i;
    if (end == 0 && got == answers[i]) ++whole;
    close(clients[i]);
  }
  EXPECT_EQ(whole, kClients);
  // The clients' FINs let the held sockets go.
  EXPECT_TRUE(RunUntil([&] { return closer.size() == 0; }));
}

}  // namespace
