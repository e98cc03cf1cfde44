/*
 * Checks the socket wrappers against real kernel sockets that are never connected. Options are set
 * through a wrapper and mostly read back with plain getsockopt, so a wrapper that returns 0
 * without reaching the kernel fails. The stream socket's checks build on each other: later
 * keep-alive expectations depend on values left by earlier calls. The failure cases need no
 * socket, only a descriptor number that is not open.
 */
#include "quendix/netlib/net/socket_utils.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace zq {
namespace {

// The -1 start value makes a failed read also miss the value the caller expects, since no caller
// expects -1.
int ReadIntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(SocketUtils, ClassifiesErrorsByErrno) {
  struct Case {
    int error;
    bool would_block, in_progress, interrupted;
  };
  // Each row sets at most one flag, so a code claimed by two classifiers fails; a real error and 0
  // must match none.
  const Case cases[] = {
      {EAGAIN, true, false, false},     {EWOULDBLOCK, true, false, false},
      {EINPROGRESS, false, true, false}, {EINTR, false, false, true},
      {ECONNRESET, false, false, false}, {0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(IsSocketWouldBlock(c.error), c.would_block);
    EXPECT_EQ(IsConnectInProgress(c.error), c.in_progress);
    EXPECT_EQ(IsSocketInterrupted(c.error), c.interrupted);
  }
  EXPECT_EQ(SocketErrorCode(ECONNREFUSED), 1000 + ECONNREFUSED);
  EXPECT_NE(SendFlags() & MSG_NOSIGNAL, 0);
}

TEST(SocketUtils, SettersReachTheSocket) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SetTcpNoDelay(fd, true), 0);
  EXPECT_EQ(ReadIntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(SetSocketReuseAddr(fd, true), 0);
  EXPECT_EQ(ReadIntOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);

  // Times go in as milliseconds and reach the kernel as whole seconds: 60000 reads back as 60,
  // 30000 as 30.
  EXPECT_EQ(SetSocketKeepAlive(fd, true, 60000, 30000, 5), 0);
  EXPECT_EQ(ReadIntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(ReadIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(ReadIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(ReadIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
  // Off still sets the timings; an idle under one second is refused by the
  // kernel and stops the sequence before the interval.
  EXPECT_EQ(SetSocketKeepAlive(fd, false, 90000, 20000, 3), 0);
  EXPECT_EQ(ReadIntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(ReadIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 90);
  EXPECT_EQ(SetSocketKeepAlive(fd, true, 500, 10000, 3), -1);
  // Still 20 from the call before, not 10: the refused idle time ended the sequence first.
  EXPECT_EQ(ReadIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 20);

  int before = 0, after = 0;
  ASSERT_EQ(GetSocketSendBufferSize(fd, &before), 0);
  // Linux doubles the requested size and caps it at a system limit, so only growth is checked, not
  // an exact value.
  EXPECT_EQ(SetSocketSendBufferSize(fd, before * 2), 0);
  ASSERT_EQ(GetSocketSendBufferSize(fd, &after), 0);
  EXPECT_GT(after, before);
  ASSERT_EQ(GetSocketRecvBufferSize(fd, &before), 0);
  EXPECT_EQ(SetSocketRecvBufferSize(fd, before * 2), 0);
  ASSERT_EQ(GetSocketRecvBufferSize(fd, &after), 0);
  EXPECT_GT(after, before);
  EXPECT_EQ(CloseSocket(fd), 0);

  // A datagram socket is needed here because Linux refuses IP_MULTICAST_TTL on a stream socket.
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(SetSocketBroadcast(udp, true), 0);
  EXPECT_EQ(ReadIntOption(udp, SOL_SOCKET, SO_BROADCAST), 1);
  EXPECT_EQ(SetSocketMulticastTtl(udp, 7), 0);
  EXPECT_EQ(ReadIntOption(udp, IPPROTO_IP, IP_MULTICAST_TTL), 7);
  CloseSocket(udp);
}

TEST(SocketUtils, FailuresReportErrnoAndNoOpsSucceed) {
  const int bad = 1 << 20;  // never an open descriptor here
  struct Case {
    const char* name;
    std::function<int()> call;
    int want;
  };
  int out = 42;
  // The last three rows expect 0 on a bad descriptor, which a real setsockopt could not give.
  const Case cases[] = {
      {"no delay", [&] { return SetTcpNoDelay(bad, true); }, -1},
      {"send buffer", [&] { return SetSocketSendBufferSize(bad, 4096); }, -1},
      {"get recv buffer", [&] { return GetSocketRecvBufferSize(bad, &out); }, -1},
      {"keep-alive", [&] { return SetSocketKeepAlive(bad, true, 60000, 30000, 5); }, -1},
      {"reuse port does nothing", [&] { return SetSocketReusePort(bad, true); }, 0},
      {"no-sigpipe does nothing", [&] { return SetSocketNoSigPipe(bad, true); }, 0},
      {"device binding does nothing", [&] { return BindSocketToDevice(bad, "eth9"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row so that EBADF must come from this call, not from an earlier one.
    errno = 0;
    EXPECT_EQ(c.call(), c.want);
    if (c.want != 0) {
      EXPECT_EQ(GetSocketError(), EBADF);
    }
  }
  EXPECT_EQ(out, 42) << "a failed read leaves the output alone";
}

}  // namespace
}  // namespace zq
