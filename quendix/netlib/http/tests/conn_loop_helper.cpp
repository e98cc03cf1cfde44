/*
 * Drives a libevent loop from a test and plays the remote side of a TCP connection with blocking
 * sockets. TestLoop turns the loop on the calling thread, while ScriptedPeer runs its script on a
 * thread of its own, so both ends can progress at once. The free functions are the script's timed
 * reads and full writes; their deadlines use the steady clock, so changes to the wall time do not
 * disturb them.
 */
#include "quendix/netlib/http/tests/conn_loop_helper.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "quendix/netlib/log/logger.h"

namespace zq_conn_test {
namespace {

// Empty on purpose: waking the loop is all the timer is for.
void Tick(evutil_socket_t, short, void*) {}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TestLoop::TestLoop() {
  // ZQ_TEST_LOG=4 shows the library's debug lines while a test is studied.
  if (const char* level = getenv("ZQ_TEST_LOG")) lm::SetLevel(atoi(level));
  // Has to precede event_base_new, as only bases created afterwards get locks.
  evthread_use_pthreads();
  base_ = event_base_new();
  tick_ = event_new(base_, -1, EV_PERSIST, Tick, nullptr);
  // Every 5 ms the tick ends a blocking EVLOOP_ONCE turn; without it an idle loop would never get
  // back to the deadline checks.
  timeval tv{0, 5000};
  event_add(tick_, &tv);
}

TestLoop::~TestLoop() {
  // The event refers to the base, so it goes first.
  event_free(tick_);
  event_base_free(base_);
}

bool TestLoop::RunUntil(const std::function<bool()>& pred, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  // The predicate is tested before the clock, so a condition met in the last turn counts even past
  // the deadline.
  while (!pred()) {
    if (NowMs() > deadline) return false;
    event_base_loop(base_, EVLOOP_ONCE);
  }
  return true;
}

void TestLoop::RunFor(int ms, const std::function<void()>& each_turn) {
  const int64_t deadline = NowMs() + ms;
  while (NowMs() < deadline) {
    event_base_loop(base_, EVLOOP_ONCE);
    if (each_turn) each_turn();
  }
}

// Listening starts before the constructor returns, so a client may connect at once, even before
// the thread reaches accept. The port is left zero for the kernel to choose and read back with
// getsockname.
ScriptedPeer::ScriptedPeer(std::function<void(int fd)> script) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(listen_fd_, 8);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, script] {
    pollfd p{listen_fd_, POLLIN, 0};
    // Bounded, so that the destructor's join also ends when nobody connects.
    if (poll(&p, 1, 5000) != 1) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    script(fd);
    close(fd);
  });
}

ScriptedPeer::~ScriptedPeer() {
  // Waits for the script to return; the thread uses listen_fd_, so closing comes after.
  thread_.join();
  close(listen_fd_);
}

// Timeout, error and a closed connection all give an empty string.
std::string ReadSome(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return "";
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ReadUntil(int fd, const std::string& marker, int timeout_ms) {
  std::string all;
  const int64_t deadline = NowMs() + timeout_ms;
  // Searching everything gathered finds a marker split across reads. On timeout or close the
  // partial text is returned, so callers check for the marker themselves.
  while (all.find(marker) == std::string::npos && NowMs() < deadline) {
    std::string more = ReadSome(fd, static_cast<int>(deadline - NowMs()));
    if (more.empty()) break;
    all += more;
  }
  return all;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL makes a closed peer an
    // error return instead of SIGPIPE.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool WaitPeerClosed(int fd, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline - NowMs())) != 1) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // Pending data is read and discarded until the end shows; a reset counts as closed too.
    if (n <= 0) return true;
  }
  return false;
}

}  // namespace zq_conn_test
