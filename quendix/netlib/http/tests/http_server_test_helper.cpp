/*
 * Runs an HTTP server on an event loop in a thread of its own and gives tests blocking tools to
 * work with it. Work for the server is posted to the loop as a task while the caller waits for it,
 * and conditions are polled the same way. The raw client uses plain sockets with poll timeouts, so
 * a silent server ends a wait instead of hanging the test. Further helpers split a raw reply into
 * its parts, run shell commands and manage a temporary directory.
 */
#include "quendix/netlib/http/tests/http_server_test_helper.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/http_server.h"

namespace zq_test {

namespace {

// Owns the heap-allocated function it is handed: the event fires once, so it is run and deleted
// here.
void RunTask(evutil_socket_t, short, void* arg) {
  auto* task = static_cast<std::function<void()>*>(arg);
  (*task)();
  delete task;
}

}  // namespace

LoopServer::LoopServer() {
  // Must come before event_base_new: only a base created afterwards gets the locks that let other
  // threads post events to it.
  evthread_use_pthreads();
  base_ = event_base_new();
  context_ = std::make_unique<zq::HttpContext>(base_, "", false, "");
  server_ = std::make_unique<zq::HttpServer>(context_.get(), "[test]", false);
  // The flag keeps the loop running while no event is registered, as is the case before Listen.
  thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
}

LoopServer::~LoopServer() {
  // The server is destroyed on the thread that uses it. The context and the base it was built on
  // go last, after the loop thread has been joined.
  RunOnLoop([this] { server_.reset(); });
  // Let the loop run the turns that empty the graveyards.
  RunOnLoop([] {});
  event_base_loopbreak(base_);
  thread_.join();
  context_.reset();
  event_base_free(base_);
}

// Must not be called from the loop thread, which would then wait for itself. The wait is limited
// to 10 seconds.
void LoopServer::RunOnLoop(std::function<void()> fn) {
  std::promise<void> done;
  auto* task = new std::function<void()>([&] {
    fn();
    done.set_value();
  });
  timeval now{0, 0};
  event_base_once(base_, -1, EV_TIMEOUT, RunTask, task, &now);
  done.get_future().wait_for(std::chrono::seconds(10));
}

int LoopServer::Listen() {
  int result = -1;
  RunOnLoop([&] {
    // Port 0 lets the system pick a free port, which is read back afterwards.
    result = server_->Listen(0, "127.0.0.1");
    port_ = server_->port();
  });
  return result == 0 ? port_ : -1;
}

// Tests pred at least once, on the loop thread, then every 10 ms or so until the deadline.
bool LoopServer::WaitFor(std::function<bool()> pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    bool ok = false;
    RunOnLoop([&] { ok = pred(); });
    if (ok) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RawClient::RawClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Close();
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting to -1 lets the destructor run after an explicit Close without closing a descriptor
  // twice.
  fd_ = -1;
}

bool RawClient::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    // send may take only part of the bytes, so the loop continues from off. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that ends the process.
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Stops at end of stream, on an error, or after timeout_ms without data; the limit restarts with
// every read.
std::string RawClient::ReadAll(int timeout_ms) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool RawClient::WaitClosed(int timeout_ms) {
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Short 100 ms waits let the loop check its deadline regularly.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return true;
  }
  return false;
}

RawReply ParseRawReply(const std::string& raw) {
  RawReply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters, with the code at index 9. Returning early leaves ok unset.
  if (status_line.size() < 12) return r;
  r.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    // The head was cut before its blank line, so the last header has no line end.
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers[name] = line.substr(v);
    }
    pos = next + 2;
  }
  r.ok = true;
  return r;
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  // A command ended by a signal has no exit code and reports -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

TempDir::TempDir() {
  // mkdtemp writes the final name into this array, so it can't be a string literal.
  char tmpl[] = "/tmp/zq_http_test_XXXXXX";
  const char* made = mkdtemp(tmpl);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  if (!path_.empty()) RunCommand("rm -rf '" + path_ + "'");
}

}  // namespace zq_test
