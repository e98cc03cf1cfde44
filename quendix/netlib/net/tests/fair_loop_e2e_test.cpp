// A read callback takes a bounded share of each loop turn: senders that keep
// their sockets full cannot hold the loop while timers and other connections
// wait.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/net/read_budget.h"
#include "quendix/netlib/net/socket_utils.h"
#include "quendix/netlib/net/tcp_client.h"
#include "quendix/netlib/net/tests/loopback_helper.h"

namespace zq {
namespace {

using Clock = std::chrono::steady_clock;

// What decoding a read's worth of small frames costs its owner; it makes the
// reader slower than the senders, so their sockets stay full.
void BusyFor(std::chrono::microseconds work) {
  const Clock::time_point until = Clock::now() + work;
  while (Clock::now() < until) {
  }
}

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(FairLoopE2E, FloodingPeersLeaveTimersAndAQuietPeerTheirTurn) {
  constexpr int kFlooders = 3;
  constexpr int kIntervalMs = 100;
  constexpr int kTicks = 20;
  // The flooders stop by themselves; a reader that never yields is caught
  // when the loop only comes back after that.
  constexpr int kFloodMs = 8000;
  EventBase loop;
  std::vector<std::unique_ptr<zq_test::FloodServer>> floods;
  std::vector<std::unique_ptr<TcpClient>> flooded;
  uint64_t flood_bytes = 0;
  // Reads of all flooded clients within one loop turn.
  int reads_this_turn = 0;
  int most_reads_in_a_turn = 0;
  int closes = 0;
  // Flood reads so far; the timer and the quiet peer count how many came
  // while they waited. Counted, not timed: a busy machine only slows the
  // reads down, while a reader that never yields makes the whole flood wait.
  uint64_t reads = 0;
  for (int i = 0; i < kFlooders; ++i) {
    floods.push_back(std::make_unique<zq_test::FloodServer>(std::string(64 << 10, 'f'), kFloodMs));
    auto client = std::make_unique<TcpClient>(&loop, true);
    client->on_read_ = [&](const char*, size_t n) {
      flood_bytes += n;
      ++reads_this_turn;
      ++reads;
      BusyFor(std::chrono::microseconds(500));
      return 0;
    };
    client->on_close_ = [&](int) { ++closes; };
    ASSERT_EQ(client->Connect("127.0.0.1", floods.back()->port()), kTcpOk);
    // Room for a burst while the reader works, as on a fast link.
    ASSERT_EQ(SetSocketRecvBufferSize(client->socket(), 4 << 20), 0);
    flooded.push_back(std::move(client));
  }
  zq_test::EchoServer echo;
  TcpClient quiet(&loop, true);
  // Send times of the pings the quiet peer has not echoed yet.
  // Flood reads at the send of each ping the quiet peer has not echoed yet.
  std::deque<uint64_t> pending;
  size_t partial = 0;
  size_t echoes = 0;
  uint64_t most_reads_before_echo = 0;
  quiet.on_read_ = [&](const char*, size_t n) {
    for (partial += n; partial >= 4 && !pending.empty(); partial -= 4) {
      most_reads_before_echo = std::max(most_reads_before_echo, reads - pending.front());
      pending.pop_front();
      ++echoes;
    }
    return 0;
  };
  quiet.on_close_ = [&](int) { ++closes; };
  ASSERT_EQ(quiet.Connect("127.0.0.1", echo.port()), kTcpOk);

  int ticks = 0;
  uint64_t reads_at_tick = 0;
  uint64_t most_reads_between_ticks = 0;
  EventTimer tick;
  tick.Init(loop.base(), [&] {
    most_reads_between_ticks = std::max(most_reads_between_ticks, reads - reads_at_tick);
    reads_at_tick = reads;
    if (++ticks <= 2) return;  // connecting
    if (quiet.Send("ping", 4) == kTcpOk) pending.push_back(reads);
  });
  tick.Start(kIntervalMs, kIntervalMs);
  const Clock::time_point start = Clock::now();
  // One loop call is one turn: each ready socket gets its callback once.
  while (ticks < kTicks && MsSince(start) < kFloodMs + 2000) {
    reads_this_turn = 0;
    event_base_loop(loop.base(), EVLOOP_ONCE);
    most_reads_in_a_turn = std::max(most_reads_in_a_turn, reads_this_turn);
  }
  ASSERT_GE(ticks, kTicks);
  const int64_t elapsed_ms = MsSince(start);
  tick.Stop();
  for (auto& f : floods) f->Stop();

  EXPECT_EQ(closes, 0);
  EXPECT_GT(flood_bytes, 3u << 20) << "the floods were read";
  // Each flooded socket gives up the turn after its share of bytes.
  EXPECT_LE(most_reads_in_a_turn,
            kFlooders * static_cast<int>(kReadBytesPerTurn / TcpClient::kRecvBufferBytes));
  // Two intervals of reads (each costs its 500 us at least) and a turn more;
  // a reader that never yields reads the whole 8 s flood, 16,000 reads,
  // before the loop comes back.
  const uint64_t bound = 2 * kIntervalMs * 1000 / 500 + kFlooders * (kReadBytesPerTurn / TcpClient::kRecvBufferBytes);
  EXPECT_LE(most_reads_between_ticks, bound) << "a timer waited behind the floods";
  EXPECT_LT(elapsed_ms, kFloodMs) << "the loop came back only when the floods stopped";
  EXPECT_LE(most_reads_before_echo, bound) << "the quiet peer waited behind the floods";
  EXPECT_GE(echoes, static_cast<size_t>(kTicks - 4));
}

}  // namespace
}  // namespace zq
