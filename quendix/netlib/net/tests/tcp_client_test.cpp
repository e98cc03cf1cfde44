#include "quendix/netlib/net/tcp_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/net/socket_utils.h"
#include "quendix/netlib/net/tests/loopback_helper.h"

namespace zq {
namespace {

using zq_test::EchoServer;
using zq_test::Listener;
using zq_test::RunFor;
using zq_test::RunUntil;

constexpr int kWaitMs = 5000;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Four bytes a draw: the large cases stay quick in an unoptimised build.
  for (size_t i = 0; i < n; i += 4) {
    uint32_t word = rng();
    memcpy(&s[i], &word, std::min<size_t>(4, n - i));
  }
  return s;
}

class TcpClientTest : public ::testing::Test {
 protected:
  struct event_base* base() { return loop_.base(); }

  // A client connected to `listener`, with the accepted server socket in *server_fd.
  std::unique_ptr<TcpClient> ConnectTo(Listener* listener, int* server_fd) {
    auto client = std::make_unique<TcpClient>(&loop_, true);
    client->on_read_ = [](const char*, size_t) { return 0; };
    EXPECT_EQ(client->Connect("127.0.0.1", listener->port()), kTcpOk);
    *server_fd = listener->Accept(kWaitMs);
    EXPECT_GE(*server_fd, 0);
    TcpClient* raw = client.get();
    EXPECT_TRUE(RunUntil(base(), [raw] { return raw->state() != TcpClient::kStateNew; }, kWaitMs));
    EXPECT_EQ(client->state(), TcpClient::kStateConnected);
    return client;
  }

  EventBase loop_;
};

TEST_F(TcpClientTest, ConnectResultsBeforeAnyPacket) {
  Listener taken;
  struct Case {
    const char* name;
    bool ipv4;
    std::string ip;
    std::function<void(TcpClient*)> setup;
    int want;
    uint32_t want_last_error;
  };
  const Case cases[] = {
      {"ipv6 text on an ipv4 client", true, "::1", nullptr, kTcpBadRemoteIp, 0},
      {"ipv4 text on an ipv6 client", false, "127.0.0.1", nullptr, kTcpBadRemoteIp, 0},
      {"host name instead of an address", true, "localhost", nullptr, kTcpBadRemoteIp, 0},
      {"bind ip that is no address", true, "127.0.0.1",
       [](TcpClient* c) { c->bind_ip_ = "nope"; }, kTcpBadBindIp, 0},
      {"bind ip of the other family", true, "127.0.0.1",
       [](TcpClient* c) { c->bind_ip_ = "::1"; }, kTcpBindFailed, EAFNOSUPPORT},
      {"bind to a port in use", true, "127.0.0.1",
       [&taken](TcpClient* c) {
         c->bind_ip_ = "127.0.0.1";
         c->set_local_port(taken.port());
       },
       kTcpBindFailed, EADDRINUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client(base(), c.ipv4);
    client.on_read_ = [](const char*, size_t) { return 0; };
    if (c.setup) c.setup(&client);
    EXPECT_EQ(client.Connect(c.ip, taken.port()), c.want);
    EXPECT_EQ(client.last_error(), c.want_last_error);
    if (c.want == kTcpBadRemoteIp) {
      EXPECT_EQ(client.socket(), kInvalidSocket) << "no socket for a wrong family";
    }
  }
}

TEST_F(TcpClientTest, SecondConnectKeepsTheFirstConnection) {
  Listener listener;
  int server_fd = -1;
  auto client = ConnectTo(&listener, &server_fd);
  evutil_socket_t first = client->socket();
  EXPECT_EQ(client->Connect("127.0.0.1", listener.port()), kTcpConnectEventInitFailed);
  EXPECT_EQ(client->socket(), first);
  EXPECT_EQ(listener.Accept(100), -1) << "a second connection was made";
  EXPECT_EQ(client->Send(std::string("still here")), kTcpOk);
  EXPECT_EQ(zq_test::ReadSome(server_fd, 10, kWaitMs).size(), 0u) << "loop has not run yet";
  EXPECT_TRUE(RunUntil(base(), [&] { return client->PendingSendBytes() == 0; }, kWaitMs));
  EXPECT_EQ(zq_test::ReadSome(server_fd, 10, kWaitMs), "still here");
  ::close(server_fd);
}

TEST_F(TcpClientTest, SendRefusedUntilConnected) {
  Listener listener;
  TcpClient client(base(), true);
  client.on_read_ = [](const char*, size_t) { return 0; };
  EXPECT_EQ(client.Send(std::string("x")), kTcpNotConnected);
  EXPECT_EQ(client.Send("x", 1), kTcpNotConnected);
  ASSERT_EQ(client.Connect("127.0.0.1", listener.port()), kTcpOk);
  EXPECT_EQ(client.Send(std::string("x")), kTcpNotConnected) << "still connecting";
  int server_fd = listener.Accept(kWaitMs);
  ASSERT_TRUE(RunUntil(base(), [&] { return client.state() == TcpClient::kStateConnected; },
                       kWaitMs));
  EXPECT_EQ(client.Send(std::string()), kTcpNotConnected);
  EXPECT_EQ(client.Send("x", 0), kTcpNotConnected);
  EXPECT_EQ(client.PendingSendBytes(), 0u);
  client.Close(0);
  EXPECT_EQ(client.Send(std::string("x")), kTcpNotConnected) << "closed";
  ::close(server_fd);
}

// Mixed moving and copying sends, small and large, through a real echo
// server: every byte comes back in order, on_sent_ fires once when the queue
// drains, and the pending count is 0 exactly then.
TEST_F(TcpClientTest, EchoesQueuedChunksInOrder) {
  EchoServer echo;
  TcpClient client(base(), true);
  std::string received;
  int connected = 0, sent_calls = 0;
  uint64_t pending_at_sent = 99;
  client.on_read_ = [&](const char* d, size_t n) {
    received.append(d, n);
    return 0;
  };
  client.on_sent_ = [&] {
    ++sent_calls;
    pending_at_sent = client.PendingSendBytes();
  };
  client.on_close_ = [](int code) { ADD_FAILURE() << "closed with " << code; };
  std::string want;
  client.on_connected_ = [&] {
    ++connected;
    std::vector<std::string> parts = {"abc", RandomBytes(3 << 20, 1), "d", RandomBytes(100, 2),
                                      RandomBytes(70000, 3)};
    for (size_t i = 0; i < parts.size(); ++i) {
      want += parts[i];
      int rc = (i % 2 == 0) ? client.Send(parts[i].data(), parts[i].size())
                            : client.Send(std::string(parts[i]));
      EXPECT_EQ(rc, kTcpOk);
    }
    EXPECT_EQ(client.PendingSendBytes(), want.size());
  };
  ASSERT_EQ(client.Connect("127.0.0.1", echo.port()), kTcpOk);
  ASSERT_TRUE(RunUntil(base(), [&] { return !want.empty() && received.size() >= want.size(); },
                       kWaitMs));
  EXPECT_EQ(connected, 1);
  EXPECT_TRUE(received == want) << "echo differs";
  EXPECT_EQ(sent_calls, 1);
  EXPECT_EQ(pending_at_sent, 0u);
  EXPECT_EQ(client.LocalIp(), "127.0.0.1");
  EXPECT_NE(client.LocalPort(), 0);
  EXPECT_EQ(client.RemoteIp(), "127.0.0.1");
  EXPECT_EQ(client.RemotePort(), echo.port());
  EXPECT_EQ(client.UpdateRtt(), 0);
  EXPECT_GT(client.GetSendBufferSize(), 0);
  client.Close(0);  // no callback for code 0
  EXPECT_EQ(client.GetSendBufferSize(), -1);
}

// Sends that go to the socket at once and sends that must wait behind a
// partly sent one mix: the echo comes back in order, only the waiting bytes
// are counted as pending, and on_sent_ fires once, when they have drained.
TEST_F(TcpClientTest, SendAtOnceKeepsOrderBehindQueuedBytes) {
  EchoServer echo;
  TcpClient client(base(), true);
  client.send_at_once_ = true;
  std::string received, want;
  int sent_calls = 0;
  client.on_read_ = [&](const char* d, size_t n) {
    received.append(d, n);
    return 0;
  };
  client.on_sent_ = [&] { ++sent_calls; };
  client.on_close_ = [](int code) { ADD_FAILURE() << "closed with " << code; };
  client.on_connected_ = [&] {
    // Fixed small buffers at this end: left to grow, the buffers on the way
    // could take a large send whole while the echo keeps reading.
    ASSERT_EQ(client.SetSendBufferSize(64 << 10), 0);
    ASSERT_EQ(SetSocketRecvBufferSize(client.socket(), 64 << 10), 0);
    EXPECT_EQ(client.Send("abc", 3), kTcpOk);
    EXPECT_EQ(client.PendingSendBytes(), 0u) << "a small send to an idle socket goes at once";
    const std::vector<std::string> parts = {"abc", RandomBytes(32 << 20, 4), "d", RandomBytes(100, 5),
                                            RandomBytes(70000, 6)};
    for (size_t i = 1; i < parts.size(); ++i) {
      EXPECT_EQ((i % 2 == 0) ? client.Send(parts[i].data(), parts[i].size())
                             : client.Send(std::string(parts[i])),
                kTcpOk);
    }
    for (const std::string& part : parts) want += part;
    EXPECT_GT(client.PendingSendBytes(), 0u) << "32 MiB does not fit the socket at once";
    EXPECT_LT(client.PendingSendBytes(), want.size());
  };
  ASSERT_EQ(client.Connect("127.0.0.1", echo.port()), kTcpOk);
  // 32 MiB through 64 KiB buffers and back: longer than one small exchange
  // on a machine running many test programs at once, and longer again in a
  // sanitizer build.
  ASSERT_TRUE(RunUntil(base(), [&] { return !want.empty() && received.size() >= want.size(); },
                       6 * kWaitMs * zq_test::kSlowBuildScale));
  EXPECT_TRUE(received == want) << "echo differs";
  EXPECT_EQ(sent_calls, 1);
  EXPECT_EQ(client.PendingSendBytes(), 0u);
  client.Close(0);
}

TEST_F(TcpClientTest, CopyingSendsShareTheLastChunk) {
  Listener listener;
  int server_fd = -1;
  auto client = ConnectTo(&listener, &server_fd);
  int sent_calls = 0;
  client->on_sent_ = [&] { ++sent_calls; };
  std::string want;
  for (int i = 0; i < 100; ++i) {
    std::string piece = std::to_string(i) + ",";
    want += piece;
    ASSERT_EQ(client->Send(piece.data(), piece.size()), kTcpOk);
  }
  EXPECT_EQ(client->PendingSendBytes(), want.size());
  ASSERT_TRUE(RunUntil(base(), [&] { return sent_calls > 0; }, kWaitMs));
  EXPECT_EQ(zq_test::ReadSome(server_fd, want.size(), kWaitMs), want);
  EXPECT_EQ(sent_calls, 1);
  ::close(server_fd);
}

// How each connection ends, as on_close_ sees it: exactly once, state closed,
// socket gone, and a later Close is silent.
TEST_F(TcpClientTest, CloseCodes) {
  struct Case {
    const char* name;
    // Acts as the peer once the client is connecting or connected.
    std::function<void(Listener*)> peer;
    bool refused;
    int want;
  };
  const Case cases[] = {
      {"refused", nullptr, true, kTcpConnectFailed},
      {"peer closes right after accepting",
       [](Listener* l) { ::close(l->Accept(kWaitMs)); }, false, kTcpPeerClosed},
      {"peer resets", [](Listener* l) { zq_test::ResetAndClose(l->Accept(kWaitMs)); }, false,
       SocketErrorCode(ECONNRESET)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    uint16_t port = c.refused ? zq_test::UnusedPort() : listener.port();
    TcpClient client(base(), true);
    std::vector<int> codes;
    client.on_read_ = [](const char*, size_t) { return 0; };
    client.on_close_ = [&](int code) { codes.push_back(code); };
    ASSERT_EQ(client.Connect("127.0.0.1", port), kTcpOk) << "failure must come through on_close_";
    if (c.peer) {
      ASSERT_TRUE(RunUntil(base(), [&] { return client.state() != TcpClient::kStateNew; },
                           kWaitMs));
      c.peer(&listener);
    }
    ASSERT_TRUE(RunUntil(base(), [&] { return !codes.empty(); }, kWaitMs));
    RunFor(base(), 20);  // nothing more may arrive
    client.Close(3);
    EXPECT_EQ(codes, std::vector<int>{c.want});
    EXPECT_EQ(client.state(), TcpClient::kStateClosed);
    EXPECT_EQ(client.socket(), kInvalidSocket);
  }
}

// A peer that sends its last message and resets while the client still has
// bytes queued: the failing send must not close the client before that
// message is read.
TEST_F(TcpClientTest, LastBytesOfAResettingPeerAreReadBeforeTheClose) {
  Listener listener;
  int server_fd = -1;
  std::unique_ptr<TcpClient> client = ConnectTo(&listener, &server_fd);
  std::string received;
  std::vector<int> codes;
  client->on_read_ = [&](const char* d, size_t n) {
    received.append(d, n);
    return 0;
  };
  client->on_close_ = [&](int code) { codes.push_back(code); };
  // The peer reads nothing: the client's queue stays full.
  ASSERT_EQ(client->Send(std::string(16 << 20, 'q')), kTcpOk);
  RunFor(base(), 50);
  ASSERT_EQ(::send(server_fd, "bye", 3, 0), 3);
  zq_test::ResetAndClose(server_fd);
  ASSERT_TRUE(RunUntil(base(), [&] { return !codes.empty(); }, kWaitMs));
  EXPECT_EQ(received, "bye");
  EXPECT_EQ(codes, std::vector<int>{SocketErrorCode(ECONNRESET)});
}

// The read loop goes on while recv fills the whole 32 KiB buffer; a negative
// on_read_ result hands control back to the loop after each read. A zero-delay
// timer started inside on_read_ marks where the loop turned: R a read, T a turn.
TEST_F(TcpClientTest, NegativeReadResultYieldsToTheLoop) {
  struct Case {
    const char* name;
    int read_result;
    std::string want;
  };
  const Case cases[] = {
      {"keeps reading full buffers", 0, "RRRT"},
      {"stops after each read", -1, "RTRTRT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    int server_fd = -1;
    auto client = ConnectTo(&listener, &server_fd);
    std::string trace;
    size_t received = 0;
    EventTimer turn;
    turn.Init(base(), [&] { trace += "T"; });
    client->on_read_ = [&](const char*, size_t n) {
      trace += "R";
      received += n;
      turn.Start(0, 0);
      return c.read_result;
    };
    // Everything is in the client's socket before its first read event.
    const size_t total = 2 * TcpClient::kRecvBufferBytes + 100;
    zq_test::WriteAll(server_fd, RandomBytes(total, 4));
    ASSERT_TRUE(RunUntil(base(), [&] { return received == total && trace.back() == 'T'; },
                         kWaitMs));
    EXPECT_EQ(trace, c.want);
    ::close(server_fd);
  }
}

// Closing inside on_read_ ends the read loop even on a full buffer: the
// socket number is free again at once, and a socket the owner opens next
// gets it; the client must not read from that one.
TEST_F(TcpClientTest, CloseInsideOnReadStopsReading) {
  Listener listener;
  int server_fd = -1;
  auto client = ConnectTo(&listener, &server_fd);
  int reads = 0;
  int pair[2] = {-1, -1};
  client->on_read_ = [&](const char*, size_t) {
    ++reads;
    evutil_socket_t old_fd = client->socket();
    client->Close(0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(pair[0], old_fd) << "the next socket reuses the number";
    zq_test::WriteAll(pair[1], "not yours");
    return 0;
  };
  zq_test::WriteAll(server_fd, std::string(2 * TcpClient::kRecvBufferBytes, 'z'));
  ASSERT_TRUE(RunUntil(base(), [&] { return reads > 0; }, kWaitMs));
  RunFor(base(), 20);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(zq_test::ReadSome(pair[0], 9, 100), "not yours");
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(server_fd);
}

// The owner destroys the client inside each callback; under ASan any touch of
// the freed client fails the test.
TEST_F(TcpClientTest, OwnerDestroysClientInsideEachCallback) {
  enum Where { kConnected, kReadReturningZero, kReadReturningNegative, kSent, kClosePeer,
               kCloseRefused, kCloseReset };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"on_connected_", kConnected},
      {"on_read_ returning 0 on a full buffer", kReadReturningZero},
      {"on_read_ returning -1", kReadReturningNegative},
      {"on_sent_", kSent},
      {"on_close_ after peer close", kClosePeer},
      {"on_close_ after refused connect", kCloseRefused},
      {"on_close_ after reset", kCloseReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    auto client = std::make_unique<TcpClient>(base(), true);
    client->flush_on_destroy_ = true;
    client->on_read_ = [&](const char*, size_t) {
      if (c.where == kReadReturningZero) {
        client.reset();
        return 0;
      }
      if (c.where == kReadReturningNegative) {
        client.reset();
        return -1;
      }
      return 0;
    };
    client->on_connected_ = [&] {
      if (c.where == kConnected) {
        client.reset();
      } else if (c.where == kSent) {
        EXPECT_EQ(client->Send(std::string(1000, 'x')), kTcpOk);
      }
    };
    client->on_sent_ = [&] {
      if (c.where == kSent) client.reset();
    };
    client->on_close_ = [&](int) { client.reset(); };
    uint16_t port = c.where == kCloseRefused ? zq_test::UnusedPort() : listener.port();
    ASSERT_EQ(client->Connect("127.0.0.1", port), kTcpOk);
    int server_fd = c.where == kCloseRefused ? -1 : listener.Accept(kWaitMs);
    if (c.where == kReadReturningZero || c.where == kReadReturningNegative) {
      zq_test::WriteAll(server_fd, std::string(2 * TcpClient::kRecvBufferBytes, 'y'));
    } else if (c.where == kClosePeer) {
      ::close(server_fd);
      server_fd = -1;
    } else if (c.where == kCloseReset) {
      ASSERT_TRUE(RunUntil(base(), [&] { return client->state() != TcpClient::kStateNew; },
                           kWaitMs));
      zq_test::ResetAndClose(server_fd);
      server_fd = -1;
    }
    EXPECT_TRUE(RunUntil(base(), [&] { return !client; }, kWaitMs));
    RunFor(base(), 20);  // stale events must not fire
    if (server_fd >= 0) ::close(server_fd);
  }
}

// Destroying a connected client pushes out what the socket takes at once
// when asked to, never calls on_close_, and always ends the connection.
TEST_F(TcpClientTest, FlushOnDestroy) {
  struct Case {
    const char* name;
    bool flush;
    size_t want_bytes;
  };
  const Case cases[] = {
      {"flush", true, 5000},
      {"no flush", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    int server_fd = -1;
    auto client = ConnectTo(&listener, &server_fd);
    client->flush_on_destroy_ = c.flush;
    client->on_close_ = [](int code) { ADD_FAILURE() << "on_close_ " << code; };
    ASSERT_EQ(client->Send(std::string(3000, 'a')), kTcpOk);
    ASSERT_EQ(client->Send(std::string(2000, 'b')), kTcpOk);
    client.reset();
    bool eof = false;
    std::string got = zq_test::ReadToEof(server_fd, kWaitMs, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(got.size(), c.want_bytes);
    if (c.flush) {
      EXPECT_EQ(got, std::string(3000, 'a') + std::string(2000, 'b'));
    }
    ::close(server_fd);
  }
}

// A reset peer must end in a close code, never in SIGPIPE. Each case runs in a
// child with SIGPIPE at its default action, so a signal shows up as the child
// being killed rather than as the whole test program dying.
enum class ResetMode { kReset, kFinThenReset, kFlushAfterReset };

int RunAgainstResettingPeer(ResetMode mode) {
  signal(SIGPIPE, SIG_DFL);
  EventBase loop;
  Listener listener;
  auto client = std::make_unique<TcpClient>(&loop, true);
  int close_code = 0;
  uint64_t queued = 0;
  client->on_read_ = [](const char*, size_t) { return 0; };
  client->on_close_ = [&](int code) { close_code = code; };
  client->on_sent_ = [&] {  // keeps sending for as long as the socket takes it
    queued += 65536;
    (void)client->Send(std::string(65536, 's'));
  };
  if (client->Connect("127.0.0.1", listener.port()) != kTcpOk) return 10;
  int server_fd = listener.Accept(kWaitMs);
  if (!RunUntil(loop.base(), [&] { return client->state() == TcpClient::kStateConnected; },
                kWaitMs)) {
    return 11;
  }
  (void)client->Send(std::string(65536, 's'));
  if (mode != ResetMode::kFlushAfterReset) {
    // Fill the peer's window so the client has data queued when the reset comes.
    // At most 300 ms: the window may be full before 8 MiB are queued.
    static_cast<void>(RunUntil(
        loop.base(), [&] { return queued > (8u << 20); }, 300));
  }
  if (mode != ResetMode::kReset) ::shutdown(server_fd, SHUT_WR);
  zq_test::ResetAndClose(server_fd);
  usleep(20000);
  if (mode == ResetMode::kFlushAfterReset) {
    client->flush_on_destroy_ = true;
    client.reset();  // flushes into the reset socket
    return 0;
  }
  if (!RunUntil(loop.base(), [&] { return close_code != 0; }, kWaitMs)) return 12;
  if (close_code != SocketErrorCode(ECONNRESET) && close_code != SocketErrorCode(EPIPE)) {
    return 13;
  }
  return 0;
}

TEST(TcpClientSigPipe, ResettingPeerNeverRaisesSigPipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    ResetMode mode;
  };
  const Case cases[] = {
      {"reset while the client keeps sending", ResetMode::kReset},
      {"fin then reset while the client keeps sending", ResetMode::kFinThenReset},
      {"flush on destroy after a reset", ResetMode::kFlushAfterReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(exit(RunAgainstResettingPeer(c.mode)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace zq
