// An origin on loopback that sends as fast as the socket takes it cannot
// hold the loop inside one connection's read: timers keep their interval and
// another connection keeps being served.

#include <event2/event.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/net/read_budget.h"
#include "quendix/netlib/net/socket_utils.h"

namespace zq {
namespace {

using Clock = std::chrono::steady_clock;
using zq_conn_test::ScriptedPeer;
using zq_conn_test::TestLoop;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

ConnectionTarget Loopback(int port) {
  ConnectionTarget t;
  t.schema = "http";
  t.host = "127.0.0.1";
  t.port = static_cast<uint16_t>(port);
  t.address.ip = "127.0.0.1";
  return t;
}

TEST(HttpFairReadE2E, FastOriginLeavesTimersAndAnotherConnectionTheirTurn) {
  constexpr int kIntervalMs = 100;
  constexpr int kTicks = 20;
  constexpr int kFloodMs = 8000;  // the origin stops by itself
  std::atomic<bool> stop{false};
  ScriptedPeer origin([&](int fd) {
    const int send_buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    const std::string block(64 << 10, 'o');
    const Clock::time_point start = Clock::now();
    while (!stop && MsSince(start) < kFloodMs) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        return;
      }
    }
  });
  ScriptedPeer echo([&](int fd) {
    char buf[256];
    const Clock::time_point start = Clock::now();
    while (!stop && MsSince(start) < kFloodMs + 4000) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0 || ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  TestLoop loop;
  HttpContext context(loop.base(), "", false, "");
  int reads_this_turn = 0;
  uint64_t origin_bytes = 0;
  int errors = 0;
  HttpConnection fast(&context, Loopback(origin.port()), "[fast]", true);
  fast.SetOnData([&](const char*, size_t n) {
    origin_bytes += n;
    ++reads_this_turn;
    // What parsing a read's worth of body costs its owner: the reader is
    // slower than the origin, so the socket stays full.
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(500);
    while (Clock::now() < until) {
    }
    return 0;
  });
  fast.SetOnError([&](int) { ++errors; });
  ASSERT_EQ(fast.Connect(), kConnOk);
  ASSERT_EQ(SetSocketRecvBufferSize(fast.socket(), 4 << 20), 0);
  HttpConnection quiet(&context, Loopback(echo.port()), "[quiet]", true);
  size_t echoed = 0;
  quiet.SetOnData([&](const char*, size_t n) {
    echoed += n;
    return 0;
  });
  quiet.SetOnError([&](int) { ++errors; });
  ASSERT_EQ(quiet.Connect(), kConnOk);

  int ticks = 0;
  size_t asked = 0;
  int late_echoes = 0;
  int64_t worst_gap_ms = 0;
  Clock::time_point last = Clock::now();
  EventTimer tick;
  tick.Init(loop.base(), [&] {
    worst_gap_ms = std::max(worst_gap_ms, MsSince(last));
    last = Clock::now();
    if (++ticks <= 2) return;  // connecting
    // The echo asked two ticks ago has come by now.
    if (asked >= 8 && echoed < asked - 4) ++late_echoes;
    if (quiet.Send("ping", 4) == kConnOk) asked += 4;
  });
  tick.Start(kIntervalMs, kIntervalMs);
  int most_reads_in_a_turn = 0;
  const Clock::time_point start = Clock::now();
  while (ticks < kTicks && MsSince(start) < kFloodMs + 2000) {
    reads_this_turn = 0;
    event_base_loop(loop.base(), EVLOOP_ONCE);
    most_reads_in_a_turn = std::max(most_reads_in_a_turn, reads_this_turn);
  }
  stop = true;
  tick.Stop();
  ASSERT_GE(ticks, kTicks) << "the loop came back only when the origin stopped";
  EXPECT_EQ(errors, 0);
  EXPECT_GT(origin_bytes, 1u << 20);
  EXPECT_LE(most_reads_in_a_turn,
            static_cast<int>(kReadBytesPerTurn / HttpConnection::kDefaultRecvBufferBytes));
  // A sanitizer build's turns are slower; a reader that never yields still
  // holds the loop for the whole flood, far beyond the bound.
  EXPECT_LE(worst_gap_ms, 2 * kIntervalMs * zq_test::kSlowBuildScale);
  EXPECT_EQ(late_echoes, 0);
}

}  // namespace
}  // namespace zq
