#include "quendix/netlib/net/lingering_closer.h"

#include <event2/event.h>
#include <sys/socket.h>

#include "quendix/netlib/net/socket_utils.h"

namespace zq {

namespace {

// Reads and drops what the peer sent, up to a bound: close() resets a
// connection with unread bytes, and the reset throws away the peer's unread
// answer. A peer still sending past the bound is not reading its answer.
void DropReceived(int socket) {
  char sink[4096];
  for (size_t read = 0; read < LingeringCloser::kDiscardBytesPerTurn;) {
    const ssize_t n = recv(socket, sink, sizeof(sink), MSG_DONTWAIT);
    if (n <= 0) return;
    read += static_cast<size_t>(n);
  }
}

}  // namespace

LingeringCloser::LingeringCloser(struct event_base* base, uint64_t linger_ms)
    : base_(base), linger_ms_(linger_ms) {
  graveyard_.Init(base_);
}

LingeringCloser::~LingeringCloser() {
  for (auto& [socket, held] : sockets_) {
    held->read.Release();
    held->deadline.Release();
    DropReceived(socket);
    CloseSocket(socket);
  }
  sockets_.clear();
  oldest_first_.clear();
}

void LingeringCloser::Close(int socket) {
  if (socket < 0) return;
  // A peer already gone (shutdown fails) has nothing left to receive.
  if (base_ == nullptr || sockets_.count(socket) > 0 || shutdown(socket, SHUT_WR) != 0) {
    DropReceived(socket);
    CloseSocket(socket);
    return;
  }
  // The newest socket is the one whose peer is most likely still reading.
  if (sockets_.size() >= kMaxSockets) Finish(oldest_first_.front());
  auto held = std::make_unique<Held>();
  if (held->read.Init(base_, socket, EV_READ | EV_PERSIST, [this, socket] { OnReadable(socket); }) != 0 ||
      held->read.Start() != 0 || held->deadline.Init(base_, [this, socket] { Finish(socket); }) != 0 ||
      held->deadline.Start(linger_ms_) != 0) {
    held->read.Release();
    held->deadline.Release();
    DropReceived(socket);
    CloseSocket(socket);
    return;
  }
  held->age = oldest_first_.insert(oldest_first_.end(), socket);
  sockets_.emplace(socket, std::move(held));
}

void LingeringCloser::OnReadable(int socket) {
  char sink[4096];
  for (size_t read = 0; read < kDiscardBytesPerTurn;) {
    const ssize_t n = recv(socket, sink, sizeof(sink), MSG_DONTWAIT);
    if (n > 0) {
      read += static_cast<size_t>(n);
      continue;
    }
    if (n < 0) {
      const int err = GetSocketError();
      if (IsSocketWouldBlock(err) || IsSocketInterrupted(err)) return;
    }
    // The peer closed its side (nothing more to drop), or the connection failed.
    return Finish(socket, /*drained=*/true);
  }
}

void LingeringCloser::Finish(int socket, bool drained) {
  auto it = sockets_.find(socket);
  if (it == sockets_.end()) return;
  std::unique_ptr<Held> held = std::move(it->second);
  sockets_.erase(it);
  oldest_first_.erase(held->age);
  // Unwatched before the number can be handed out again.
  held->read.Stop();
  held->deadline.Stop();
  if (!drained) DropReceived(socket);
  CloseSocket(socket);
  graveyard_.Bury(std::move(held));
}

}  // namespace zq
