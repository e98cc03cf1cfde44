/*
 * Wraps socket calls so that callers handle results and errno the same way for each option. Most
 * setters go through SetIntOption, which passes an int by address as setsockopt wants it. Failures
 * come back as -1 with errno set, to be read through GetSocketError and sorted by the small
 * predicates. A few setters are stubs that report success without touching the socket.
 */
#include "quendix/netlib/net/socket_utils.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zq {
namespace {

int SetIntOption(evutil_socket_t fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value));
}

int GetIntOption(evutil_socket_t fd, int level, int name, int* value) {
  int v = 0;
  socklen_t len = sizeof(v);
  int rc = getsockopt(fd, level, name, &v, &len);
  // The result goes through a local, so a failed query leaves the caller's value as it was.
  if (rc == 0 && value != nullptr) *value = v;
  return rc;
}

}  // namespace

int CloseSocket(evutil_socket_t fd) { return close(fd); }

// Read it right after the failing call: a later library call may overwrite errno.
int GetSocketError() { return errno; }

bool IsSocketWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool IsConnectInProgress(int error) { return error == EINPROGRESS; }

bool IsSocketInterrupted(int error) { return error == EINTR; }

int SendFlags() { return MSG_NOSIGNAL; }

int SetTcpNoDelay(evutil_socket_t fd, bool on) {
  return SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int SetSocketReuseAddr(evutil_socket_t fd, bool on) {
  return SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

int SetSocketReusePort(evutil_socket_t, bool) { return 0; }

int SetSocketNoSigPipe(evutil_socket_t, bool) { return 0; }

int BindSocketToDevice(evutil_socket_t, const std::string&) { return 0; }

int SetSocketBroadcast(evutil_socket_t fd, bool on) {
  return SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

int SetSocketMulticastTtl(evutil_socket_t fd, uint8_t ttl) {
  // This option is passed as a single byte rather than an int, so it bypasses SetIntOption.
  unsigned char value = ttl;
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value));
}

int SetSocketRecvBufferSize(evutil_socket_t fd, int bytes) {
  return SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

int SetSocketSendBufferSize(evutil_socket_t fd, int bytes) {
  return SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, bytes);
}

int GetSocketRecvBufferSize(evutil_socket_t fd, int* bytes) {
  return GetIntOption(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

int GetSocketSendBufferSize(evutil_socket_t fd, int* bytes) {
  return GetIntOption(fd, SOL_SOCKET, SO_SNDBUF, bytes);
}

int SetSocketKeepAlive(evutil_socket_t fd, bool on, int idle_ms, int interval_ms, int count) {
  int rc = SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
  if (rc != 0) return rc;
  // The division drops fractions: 60000 ms gives 60, 1999 ms gives 1, and anything under 1000 ms
  // gives 0.
  rc = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_ms / 1000);
  if (rc != 0) return rc;
  rc = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_ms / 1000);
  if (rc != 0) return rc;
  return SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
}

}  // namespace zq
