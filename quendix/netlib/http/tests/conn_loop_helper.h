#ifndef QUENDIX_NETLIB_HTTP_TESTS_CONN_LOOP_HELPER_H_
#define QUENDIX_NETLIB_HTTP_TESTS_CONN_LOOP_HELPER_H_

#include <functional>
#include <string>
#include <thread>

struct event;
struct event_base;

namespace zq_conn_test {

// A libevent loop driven from the test thread.
class TestLoop {
 public:
  TestLoop();
  ~TestLoop();
  struct event_base* base() const { return base_; }
  // Runs loop turns until pred() holds or timeout_ms passes; returns pred().
  // A wait that may time out says so with its result; a plain pause is RunFor.
  [[nodiscard]] bool RunUntil(const std::function<bool()>& pred, int timeout_ms = 5000);
  // Runs loop turns for ms, calling each_turn (when given) after every turn.
  void RunFor(int ms, const std::function<void()>& each_turn = nullptr);

 private:
  struct event_base* base_;
  struct event* tick_;  // wakes the loop so predicates are re-checked
};

// A loopback TCP peer on its own thread: accepts one connection on
// 127.0.0.1 (port 0) and hands the blocking socket to `script`.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> script);
  ~ScriptedPeer();  // joins; closes the sockets
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Blocking helpers for peer scripts. ReadSome waits up to timeout_ms.
std::string ReadSome(int fd, int timeout_ms = 3000);
// Reads until `marker` appears (or timeout / close); returns all read.
std::string ReadUntil(int fd, const std::string& marker, int timeout_ms = 3000);
bool WriteAll(int fd, const std::string& bytes);
// True when the other side closed within timeout_ms.
bool WaitPeerClosed(int fd, int timeout_ms = 3000);

}  // namespace zq_conn_test

#endif  // QUENDIX_NETLIB_HTTP_TESTS_CONN_LOOP_HELPER_H_
