#include "quendix/netlib/http/http_listener.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/net/socket_utils.h"

namespace http {

namespace {

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Errors of accept() that belong to one aborted client, not to the listening
// socket: Linux hands pending network errors of the new connection to
// accept(), so they are treated like would-block rather than failing the
// listener.
bool IsTransientAcceptError(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Errors of accept() that say this process (or the whole system) has no
// descriptor or memory left for one more connection. The listening socket is
// fine; recreating it elsewhere would only strand the URLs that carry its port.
bool IsResourceAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

HttpListener::HttpListener(zq::HttpServer* server, bool ipv4)
    : server_(server),
      ipv4_(ipv4),
      tag_(server->log_tag()),
      quiet_(server->quiet()),
      logger_name_(server->logger_name()) {
  resume_timer_.Init(server->GetEventBase(), [this] { ResumeAccept(); });
  pause_report_.Init(server->GetEventBase(), zq::GetSteadyTimeMs, [this](uint64_t pauses) {
    NLOG(lm::kWarn, "%s accept failed: %s, paused %llu times for %llu ms, port %d kept",
         tag_.c_str(), strerror(last_accept_error_), static_cast<unsigned long long>(pauses),
         static_cast<unsigned long long>(kAcceptPauseMs), static_cast<int>(port_));
  });
}

HttpListener::~HttpListener() {
  Close();
  resume_timer_.Release();
  pause_report_.Release();
  on_connection_ = nullptr;
  on_error_ = nullptr;
}

int HttpListener::Fail(int code) {
  Close();
  return code;
}

int HttpListener::Listen(int port, std::string ip) {
  if (ip.empty()) ip = ipv4_ ? "0.0.0.0" : "0:0:0:0:0:0:0:0";
  sockaddr_storage addr{};
  socklen_t addr_len;
  if (ipv4_) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&addr);
    if (inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) != 1) return kListenBadAddress;
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    addr_len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr) != 1) return kListenBadAddress;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    addr_len = sizeof(sockaddr_in6);
  }
  Close();  // a second Listen replaces the first socket
  port_ = static_cast<uint16_t>(port);
  ip_ = ip;
  socket_ = socket(ipv4_ ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return kListenSocketFailed;
  if (!SetNonBlocking(socket_)) return Fail(kListenNonBlockFailed);
  zq::SetTcpNoDelay(socket_, true);
  if (reuse_address_) zq::SetSocketReuseAddr(socket_, true);
  if (reuse_port_) zq::SetSocketReusePort(socket_, true);
  if (bind(socket_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
      listen(socket_, kBacklog) != 0) {
    return Fail(zq::GetSocketError());
  }
  if (port == 0) {
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof(bound);
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
      port_ = ntohs(ipv4_ ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                          : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
  }
  struct event_base* base = server_->GetEventBase();
  if (read_event_.Init(base, socket_, EV_READ | EV_PERSIST, [this] { OnAccept(); }) != 0) {
    return Fail(kListenReadBindFailed);
  }
  if (read_event_.Start() != 0) return Fail(kListenEventStartFailed);
  if (write_event_.Init(base, socket_, EV_WRITE | EV_PERSIST, [this] { OnStatusCheck(); }) != 0) {
    return Fail(kListenWriteBindFailed);
  }
  if (write_event_.Start() != 0) return Fail(kListenEventStartFailed);
  return kListenOk;
}

void HttpListener::Close() {
  resume_timer_.Stop();
  paused_ = false;
  read_event_.Release();
  write_event_.Release();
  if (socket_ >= 0) zq::CloseSocket(socket_);
  socket_ = -1;
}

void HttpListener::OnAccept() {
  sockaddr_storage peer{};
  socklen_t peer_len = ipv4_ ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int fd = accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    int err = zq::GetSocketError();
    if (IsTransientAcceptError(err)) return;
    if (IsResourceAcceptError(err)) {
      ++starved_accepts_;
      return PauseAccept(err);
    }
    if (on_error_) {
      ErrorCallback cb = on_error_;
      cb(zq::SocketErrorCode(err));  // may delete this
    }
    return;
  }
  if (admit_ && !admit_()) return TurnAway(fd);
  zq::SetTcpNoDelay(fd, true);
  char text[INET6_ADDRSTRLEN] = {0};
  int peer_port = 0;
  if (peer.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    peer_port = ntohs(sin->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
    peer_port = ntohs(sin6->sin6_port);
  }
  auto stream = std::make_unique<Stream>(server_->context(), ipv4_);
  stream->set_server_certificates(server_->server_certificates());
  if (stream->Open(fd, text, peer_port) != kStreamOk) return;  // Open closed the socket
  if (on_connection_) {
    ConnectionCallback cb = on_connection_;
    cb(std::move(stream));
  }
}

void HttpListener::PauseAccept(int err) {
  // Level-triggered: with the connection still queued, the read event would
  // fire again at once and spin the loop.
  read_event_.Stop();
  paused_ = true;
  resume_timer_.Start(kAcceptPauseMs);
  last_accept_error_ = err;
  pause_report_.Add();
}

void HttpListener::ResumeAccept() {
  if (!paused_ || socket_ < 0) return;
  paused_ = false;
  read_event_.Start();
}

void HttpListener::TurnAway(int fd) {
  // Whatever request already arrived is read first, so that the close sends
  // a FIN after the answer rather than a reset that may overtake it.
  char sink[4096];
  for (int i = 0; i < 16 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
  }
  (void)send(fd, kBusyAnswer, sizeof(kBusyAnswer) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  zq::CloseSocket(fd);
}

void HttpListener::OnStatusCheck() {
  int status = 0;
  socklen_t len = sizeof(status);
  int result = getsockopt(socket_, SOL_SOCKET, SO_ERROR, &status, &len);
  if (result == 0 && status == 0) return;
  NLOG(lm::kError, "%s listen socket result:%d status:%d ", tag_.c_str(), result, status);
  if (on_error_) {
    ErrorCallback cb = on_error_;
    cb(kListenSocketStatus);  // may delete this
  }
}

}  // namespace http
