/*
 * Loopback sockets that play the server side when an HTTP client is tested. One listener runs a
 * handler thread per accepted connection; its descriptors and threads are recorded by the accept
 * thread and torn down by the destructor. Another keeps its queue full so that connects hang.
 * Handlers can call the read and send helpers to take one request off a descriptor and answer it,
 * blocking only their own thread.
 */
#include "quendix/netlib/http/tests/http_client_test_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace zq_client_test {
namespace {

// Returns the listening descriptor, or -1 with nothing left open. The port is read back from the
// kernel after bind, so a caller passing 0 learns which one was picked.
int Listen(bool ipv6, int port, int backlog, int* out_port) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *out_port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

int ConnectNonBlocking(bool ipv6, int port) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  }
  // On a non-blocking socket this normally returns before the handshake ends, so the result is not
  // looked at and the descriptor is handed back still connecting.
  connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  return fd;
}

}  // namespace

MiniServer::MiniServer(Handler handler, bool ipv6, int port)
    : handler_(std::move(handler)), ipv6_(ipv6) {
  listen_fd_ = Listen(ipv6, port, 64, &port_);
  if (listen_fd_ < 0) std::abort();
  // Started last: the loop polls listen_fd_, which must be set by then.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. Joining the accept thread first means fds_ and threads_ can grow no more;
// shutting the connections down then wakes handlers blocked in recv. Descriptors are closed only
// after the joins, so no number is reused under a running handler. Handlers must not close theirs.
MiniServer::~MiniServer() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  close(listen_fd_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) close(fd);
}

std::string MiniServer::Url(const std::string& path) const {
  return std::string("http://") + (ipv6_ ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port_) +
         path;
}

void MiniServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit makes the loop look at stop_ again even when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = accepted_++;
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] { handler_(fd, index); });
  }
}

BlackHole::BlackHole(bool ipv6, int port) {
  listen_fd_ = Listen(ipv6, port, 0, &port_);
  if (listen_fd_ < 0) std::abort();
  // With a backlog of 0 Linux queues a single finished connection, so the first filler takes the
  // place and the others keep it full.
  for (int n = 0; n < 3; ++n) fillers_.push_back(ConnectNonBlocking(ipv6, port_));
  // Gives the fillers' handshakes time to reach the queue before a test connects.
  usleep(100 * 1000);
}

BlackHole::~BlackHole() {
  for (int fd : fillers_) close(fd);
  close(listen_fd_);
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ReadRequest(int fd, SeenRequest* out, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string data;
  size_t head_end = std::string::npos;
  size_t want = 0;
  char buf[16384];
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        out->head = data.substr(0, head_end + 4);
        size_t sp1 = out->head.find(' ');
        size_t sp2 = out->head.find(' ', sp1 + 1);
        out->method = out->head.substr(0, sp1);
        // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so the target is the 2 characters from
        // 5.
        out->target = out->head.substr(sp1 + 1, sp2 - sp1 - 1);
        want = 0;
        size_t cl = out->head.find("Content-Length: ");
        if (cl != std::string::npos) want = std::strtoull(out->head.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want) {
      out->body = data.substr(head_end + 4, want);
      return true;
    }
    // The time-out covers the whole request: each wait gets only what is left of it.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
}

int ClosedPort(bool ipv6) {
  int port = 0;
  int fd = Listen(ipv6, 0, 1, &port);
  close(fd);
  return port;
}

}  // namespace zq_client_test
