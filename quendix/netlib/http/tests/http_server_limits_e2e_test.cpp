// The server's bounds against clients that hold connections: a request that
// does not arrive in time, one that trickles in, and a flood of idle
// connections, while a normal request is still answered at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"

namespace zq {
namespace {

using Clock = std::chrono::steady_clock;
using zq_test::LoopServer;
using zq_test::RawClient;

constexpr char kRequest[] = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class HttpServerLimitsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.RunOnLoop([this] {
      loop_.server()->AddHandler("*", [](http::Request&&, http::Responder* r) { r->Send("ok"); });
    });
    port_ = loop_.Listen();
    ASSERT_GT(port_, 0);
  }
  size_t Held() {
    size_t n = 0;
    loop_.RunOnLoop([&] { n = loop_.server()->connection_count(); });
    return n;
  }

  LoopServer loop_;
  int port_ = 0;
};

// An unfinished head, a head sent one byte at a time and a connection that
// never sends: each is closed once the request timeout passes, counted from
// the accept, however the bytes trickle in.
TEST_F(HttpServerLimitsE2E, RequestNotWholeInTimeIsClosed) {
  constexpr int kTimeoutMs = 600;
  loop_.RunOnLoop([this] { loop_.server()->set_request_timeout_ms(kTimeoutMs); });
  struct Case {
    const char* name;
    std::string first;
    int trickle_ms;  // one more byte of the request every trickle_ms; 0: none
  };
  const Case cases[] = {
      {"silent", "", 0},
      {"unfinished head", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0},
      {"one byte at a time", "", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    if (!c.first.empty()) {
      ASSERT_TRUE(client.Send(c.first));
    }
    bool closed = false;
    const std::string request = kRequest;
    for (size_t i = 0; !closed && MsSince(start) < 5000; ++i) {
      if (c.trickle_ms > 0 && i < request.size() && !client.Send(request.substr(i, 1))) break;
      closed = client.WaitClosed(c.trickle_ms > 0 ? c.trickle_ms : 100);
    }
    EXPECT_TRUE(closed || client.WaitClosed(100));
    const int64_t held_ms = MsSince(start);
    EXPECT_GE(held_ms, kTimeoutMs - 50);
    EXPECT_LT(held_ms, 2 * kTimeoutMs + 500);
    EXPECT_TRUE(loop_.WaitFor([this] { return loop_.server()->connection_count() == 0; }));
  }
}

// 2,000 idle connections at a server bounded to 64: it never holds more, and
// a normal request in the middle of them is answered at once.
TEST_F(HttpServerLimitsE2E, IdleFloodIsBoundedAndARequestStillAnswered) {
  constexpr size_t kBound = 64;
  constexpr int kIdle = 2000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < kIdle + 512) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;
  loop_.RunOnLoop([this] { loop_.server()->set_max_connections(kBound); });

  std::atomic<size_t> most_held{0};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      const size_t n = Held();
      if (n > most_held) most_held = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<int> idle;
  idle.reserve(kIdle);
  int64_t answer_ms = -1;
  std::string answer;
  for (int i = 0; i < kIdle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The backlog may be full for a moment: the connection may then fail.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      continue;
    }
    idle.push_back(fd);
    if (i == kIdle / 2) {
      const Clock::time_point asked = Clock::now();
      RawClient client(port_);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.Send(kRequest));
      answer = client.ReadAll(3000);
      answer_ms = MsSince(asked);
    }
  }
  watching = false;
  watcher.join();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_LT(answer_ms, 1000);
  EXPECT_GE(idle.size(), static_cast<size_t>(kIdle / 2));
  EXPECT_LE(most_held.load(), kBound);
  EXPECT_GT(most_held.load(), 0u);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(loop_.WaitFor([this] { return loop_.server()->connection_count() == 0; }, 5000));
}

}  // namespace
}  // namespace zq
