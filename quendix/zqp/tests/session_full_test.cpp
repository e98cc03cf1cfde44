// FullReliable sessions between two real contexts on loopback: ordered
// messages of every size through Write/Read with Writable back-pressure, the
// message that rides in the IHello, and connections destroyed inside their
// own Readable and Writable handlers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/zqp/config.h"
#include "quendix/zqp/context.h"
#include "quendix/zqp/result.h"

namespace {

using namespace zqp;

// Runs two FullNode contexts against each other on one event loop and judges the session by what
// arrives in `received`. A test dials from a to b, runs the loop until a is connected, and then
// writes; b gets its handlers when Accept hands out the connection. The on_readable and
// on_writable hooks let a test act from inside a signal. Payloads come from a generator keyed by
// seed and index, so the same call rebuilds the expected bytes at comparison time.
std::string Message(uint32_t seed, size_t i, size_t size) {
  std::mt19937 g(seed * 7919u + static_cast<uint32_t>(i));
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

// A context on loopback. Accepted and dialled connections read every
// message on Readable into `received`, unless `on_readable` takes over.
struct FullNode {
  FullNode(struct event_base* base, const std::string& pid) : ctx(base, pid) {
    // Port 0 asks the system for a free port, which Dial later reads back with GetLocalPort.
    EXPECT_GE(ctx.Bind("127.0.0.1", 0), 0);
    ctx.SetSignalHandler([this](Context::Signal s) {
      if (s != Context::kAccept) return;
      // Drains the queue, as one signal may stand for several connections. The node keeps one: a
      // later connection replaces and destroys the earlier.
      while (auto c = ctx.Accept()) {
        conn = std::move(c);
        Hook();
      }
    });
  }
  void Hook() {
    conn->SetSignalHandler([this](Connection::Signal sig) {
      if (sig == Connection::kConnected) connected = true;
      if (sig == Connection::kError) error = conn ? conn->GetError() : -1;
      if (sig == Connection::kReadable) {
        // Leaves the lambda at once, because the hook may have reset conn.
        if (on_readable) return on_readable();
        ReadAll();
      }
      if (sig == Connection::kWritable) {
        ++writables;
        if (on_writable) on_writable();
      }
    });
  }
  void ReadAll() {
    // 256 KiB is 262144 bytes, just enough for the largest message sent below.
    std::vector<char> buf(256 * 1024);
    for (int n; conn && (n = conn->Read(buf.data(), buf.size())) >= 0;) {
      received.emplace_back(buf.data(), static_cast<size_t>(n));
    }
  }
  void Dial(FullNode& to, const std::string& message = std::string()) {
    ConnectParams p;
    p.pid = to.ctx.GetPeerId();
    p.destinations = {"127.0.0.1:" + std::to_string(to.ctx.GetLocalPort())};
    p.mode = 2;
    p.message = message;
    conn = ctx.Connect(p);
    // In a helper this returns from Dial alone; the calling test goes on.
    ASSERT_TRUE(conn);
    Hook();
  }
  Context ctx;
  // Declared after ctx, so the connection is destroyed before its context.
  std::unique_ptr<Connection> conn;
  bool connected = false;
  int error = 0;
  int writables = 0;
  std::vector<std::string> received;
  std::function<void()> on_readable;
  std::function<void()> on_writable;
};

class ZqpSessionFull : public ::testing::Test {
 protected:
  // Config is one shared instance, so a value set by one test would otherwise reach the next.
  void SetUp() override { Config::Instance().ResetForTest(); }
  void TearDown() override { Config::Instance().ResetForTest(); }
  zq_conn_test::TestLoop loop_;
};

TEST_F(ZqpSessionFull, OrderedMessagesOfEverySizeWithBackPressure) {
  FullNode a(loop_.base(), "peer-a"), b(loop_.base(), "peer-b");
  a.Dial(b);
  ASSERT_TRUE(loop_.RunUntil([&] { return a.connected; }, 3000));
  // 1337 is the longest message a hello may carry, so the sizes step across it; 262144 is the
  // largest Write takes, as the check of 262145 below shows.
  std::vector<size_t> sizes = {1, 2, 1336, 1337, 1338, 2501, 65536, 200000, 262144};
  std::mt19937 g(3);
  for (int i = 0; i < 150; ++i) sizes.push_back(1 + g() % 40000);
  const uint32_t seed = 11;
  size_t next = 0;
  // `next` moves on only after a Write returns 0. If message 7 meets a full buffer, the following
  // Writable rebuilds and offers message 7 again, so order holds and nothing is skipped.
  std::function<void()> pump = [&] {
    while (next < sizes.size()) {
      std::string m = Message(seed, next, sizes[next]);
      int r = a.conn->Write(m.data(), m.size());
      if (r == kSendBufferFull) return;  // Writable brings us back
      ASSERT_EQ(r, 0) << "message " << next;
      ++next;
    }
  };
  // Set before the first pump, so the hook is in place for the first Writable.
  a.on_writable = pump;
  pump();
  EXPECT_EQ(a.conn->Write("", 0), kBadArgument);
  std::string too_big(262145, 'x');
  EXPECT_EQ(a.conn->Write(too_big.data(), too_big.size()), kBadArgument);
  // About 3.5 MiB through the session's send window: a bound for a stall, not
  // a speed (a sanitizer build carries it several times slower).
  ASSERT_TRUE(loop_.RunUntil([&] { return b.received.size() == sizes.size(); }, 20000 * zq_test::kSlowBuildScale))
      << b.received.size() << " of " << sizes.size();
  EXPECT_GT(a.writables, 0);
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(b.received[i], Message(seed, i, sizes[i])) << "message " << i;
  }
  ConnectionStats st;
  a.conn->GetStats(st);
  EXPECT_GT(st.snd_nxt, 0u);
  EXPECT_GT(st.smoothed_rtt, 0u);
  // The other direction works too.
  ASSERT_EQ(b.conn->Write("back", 4), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return !a.received.empty(); }, 3000));
  EXPECT_EQ(a.received[0], "back");
}

TEST_F(ZqpSessionFull, HelloMessageReadExactlyOnce) {
  FullNode a(loop_.base(), "peer-a"), b(loop_.base(), "peer-b");
  a.Dial(b, "first frame");
  ASSERT_TRUE(loop_.RunUntil([&] { return a.connected; }, 3000));
  ASSERT_EQ(a.conn->Write("second", 6), 0);
  // Waits for at least two, then checks for exactly two after a pause, so a repeat is caught.
  ASSERT_TRUE(loop_.RunUntil([&] { return b.received.size() >= 2; }, 3000));
  loop_.RunFor(300);  // anything repeated would have arrived by now
  ASSERT_EQ(b.received.size(), 2u);
  EXPECT_EQ(b.received[0], "first frame");
  EXPECT_EQ(b.received[1], "second");
}

TEST_F(ZqpSessionFull, DestroyedInsideReadableLoop) {
  FullNode a(loop_.base(), "peer-a"), b(loop_.base(), "peer-b");
  a.Dial(b);
  ASSERT_TRUE(loop_.RunUntil([&] { return a.connected; }, 3000));
  bool destroyed = false;
  b.on_readable = [&] {
    char buf[64];
    while (b.conn && b.conn->Read(buf, sizeof(buf)) >= 0) {
      b.conn.reset();  // the owner drops the connection mid-loop
      destroyed = true;
    }
  };
  // Twenty messages leave more to deliver after the first Read has destroyed b's connection.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(a.conn->Write("m", 1), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return destroyed; }, 3000));
  loop_.RunFor(200);
}

TEST_F(ZqpSessionFull, DestroyedInsideWritableHandler) {
  FullNode a(loop_.base(), "peer-a"), b(loop_.base(), "peer-b");
  a.Dial(b);
  ASSERT_TRUE(loop_.RunUntil([&] { return a.connected; }, 3000));
  bool destroyed = false;
  a.on_writable = [&] {
    a.conn.reset();
    destroyed = true;
  };
  std::string m(60000, 'w');
  // Writes until a nonzero result, normally a full buffer, so that a Writable is due later.
  while (a.conn->Write(m.data(), m.size()) == 0) {
  }
  ASSERT_TRUE(loop_.RunUntil([&] { return destroyed; }, 5000));
  loop_.RunFor(200);
}

}  // namespace
