#include "quendix/netlib/net/tests/loopback_helper.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"

namespace zq_test {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Also true on a hangup or socket error, which the following recv then reports. A timeout and a
// failed poll both give false.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback listener failed");
  }
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() { ::close(fd_); }

int Listener::Accept(int timeout_ms) {
  if (!WaitReadable(fd_, timeout_ms)) return -1;
  return ::accept(fd_, nullptr, nullptr);
}

// thread_ is declared last and so built last: the listener and the flag exist before Run() starts.
EchoServer::EchoServer() : thread_([this] { Run(); }) {}

EchoServer::~EchoServer() {
  stop_ = true;
  thread_.join();
}

// Serves one connection at a time; further clients wait in the listen backlog until the current
// one ends.
void EchoServer::Run() {
  std::vector<char> buf(65536);
  while (!stop_) {
    int fd = listener_.Accept(20);
    if (fd < 0) continue;
    while (!stop_) {
      if (!WaitReadable(fd, 20)) continue;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      ssize_t off = 0;
      // send may take only a part, so the rest is sent from off. MSG_NOSIGNAL turns a vanished
      // peer into an error instead of SIGPIPE.
      while (off < n) {
        ssize_t w = ::send(fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
      if (off < n) break;
    }
    ::close(fd);
  }
}

FloodServer::FloodServer(std::string block, int stop_after_ms)
    : block_(std::move(block)), thread_([this, stop_after_ms] { Run(stop_after_ms); }) {}

FloodServer::~FloodServer() {
  stop_ = true;
  thread_.join();
}

// The deadline counts from the thread's start, so time spent waiting for the client shortens the
// flood.
void FloodServer::Run(int stop_after_ms) {
  const int64_t deadline = NowMs() + stop_after_ms;
  int fd = -1;
  while (fd < 0 && !stop_ && NowMs() < deadline) fd = listener_.Accept(20);
  if (fd < 0) return;
  const int send_buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
  while (!stop_ && NowMs() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    // MSG_DONTWAIT keeps a full socket from blocking the thread past the flag or deadline. After a
    // partial send the next round starts again at the top of the block, so the stream is not an
    // exact repetition of it.
    if (::send(fd, block_.data(), block_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK) {
      break;
    }
  }
  ::close(fd);
}

uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening: connections to it are refused
  return ntohs(addr.sin_port);
}

bool RunUntil(struct event_base* base, const std::function<bool()>& done, int timeout_ms) {
  // The tick makes EVLOOP_ONCE return even when no socket event comes.
  zq::EventTimer tick;
  tick.Init(base, [] {});
  tick.Start(5, 5);
  int64_t deadline = NowMs() + timeout_ms;
  while (!done() && NowMs() < deadline) event_base_loop(base, EVLOOP_ONCE);
  // Asks once more, so a condition met in the last turn counts even if the deadline has passed.
  return done();
}

void RunFor(struct event_base* base, int ms) {
  static_cast<void>(RunUntil(
      base, [] { return false; }, ms));  // never ends early
}

// Asks for no more than is still missing, so later bytes stay in the socket for the next read. The
// result is shorter than `bytes` on timeout, EOF or error.
std::string ReadSome(int fd, size_t bytes, int timeout_ms) {
  std::string out;
  std::vector<char> buf(65536);
  int64_t deadline = NowMs() + timeout_ms;
  while (out.size() < bytes) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || !WaitReadable(fd, static_cast<int>(left))) break;
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), bytes - out.size()), 0);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

std::string ReadToEof(int fd, int timeout_ms, bool* eof) {
  std::string out;
  std::vector<char> buf(65536);
  *eof = false;
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || !WaitReadable(fd, static_cast<int>(left))) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Only an orderly close returns 0; a reset gives -1 and leaves *eof false.
    if (n <= 0) {
      *eof = (n == 0);
      break;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("loopback write failed");
    off += static_cast<size_t>(n);
  }
}

void ResetAndClose(int fd) {
  // Linger on with zero seconds makes close drop unsent data and send the RST.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(fd);
}

}  // namespace zq_test
