#pragma once
// Thin socket wrappers: every platform difference of the network library's
// sockets sits here, so the HTTP streams, the listener, the UDP transport and
// TcpClient read the same way on every system.

#include <event2/util.h>

#include <cstdint>
#include <string>

// SocketErrorCode (1000 + errno) for results that carry a socket error.
#include "quendix/netlib/base/address_utils.h"

namespace zq {

constexpr evutil_socket_t kInvalidSocket = -1;

int CloseSocket(evutil_socket_t fd);

// The calling thread's last socket error (errno).
int GetSocketError();

// After send and recv: nothing to do right now, wait for the next event.
bool IsSocketWouldBlock(int error);
// After a non-blocking connect: the handshake goes on in the background.
bool IsConnectInProgress(int error);
bool IsSocketInterrupted(int error);

// Flags for every send on a connected socket. MSG_NOSIGNAL: a peer reset must
// end in an error code, never in SIGPIPE killing the host process.
int SendFlags();

// Setters return the setsockopt result: 0 on success, -1 on failure (errno set).
int SetTcpNoDelay(evutil_socket_t fd, bool on);
int SetSocketReuseAddr(evutil_socket_t fd, bool on);
// Does nothing and returns 0: the library never shares ports between sockets.
int SetSocketReusePort(evutil_socket_t fd, bool on);
// Does nothing and returns 0: SendFlags() already suppresses SIGPIPE per call.
int SetSocketNoSigPipe(evutil_socket_t fd, bool on);
// Does nothing and returns 0: connections follow the routing table.
int BindSocketToDevice(evutil_socket_t fd, const std::string& device);
int SetSocketBroadcast(evutil_socket_t fd, bool on);
int SetSocketMulticastTtl(evutil_socket_t fd, uint8_t ttl);
int SetSocketRecvBufferSize(evutil_socket_t fd, int bytes);
int SetSocketSendBufferSize(evutil_socket_t fd, int bytes);
// Return the getsockopt result; *bytes is written only on success.
int GetSocketRecvBufferSize(evutil_socket_t fd, int* bytes);
int GetSocketSendBufferSize(evutil_socket_t fd, int* bytes);

// Sets, in order, SO_KEEPALIVE, the idle time before the first probe, the
// probe interval (both in whole seconds: ms / 1000) and the probe count;
// stops at the first failing call and returns its result. The timing options
// are set even when `on` is false.
int SetSocketKeepAlive(evutil_socket_t fd, bool on, int idle_ms, int interval_ms, int count);

}  // namespace zq
