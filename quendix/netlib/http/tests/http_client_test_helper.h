#ifndef QUENDIX_NETLIB_HTTP_TESTS_HTTP_CLIENT_TEST_HELPER_H_
#define QUENDIX_NETLIB_HTTP_TESTS_HTTP_CLIENT_TEST_HELPER_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq_client_test {

// A blocking loopback server for client tests: every accepted connection is
// handed to `handler` on a thread of its own (index counts from 0). The
// destructor closes the listener, shuts the open connections down and joins.
class MiniServer {
 public:
  using Handler = std::function<void(int fd, int index)>;
  // ipv6: listen on ::1 (v6 only), else 127.0.0.1. port 0 picks a free one.
  explicit MiniServer(Handler handler, bool ipv6 = false, int port = 0);
  ~MiniServer();
  MiniServer(const MiniServer&) = delete;
  MiniServer& operator=(const MiniServer&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::string Url(const std::string& path) const;

 private:
  void AcceptLoop();

  Handler handler_;
  bool ipv6_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// A listener whose accept queue is full and never drained: the kernel drops
// further SYNs, so a connect to it neither succeeds nor fails.
class BlackHole {
 public:
  explicit BlackHole(bool ipv6 = false, int port = 0);
  ~BlackHole();
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;
  std::string body;  // by Content-Length
};

// Reads one request (head, then a Content-Length body); false on close or
// time-out.
bool ReadRequest(int fd, SeenRequest* out, int timeout_ms = 3000);
bool SendAll(int fd, const std::string& bytes);
// A port that nothing listens on (bound, then closed).
int ClosedPort(bool ipv6 = false);

}  // namespace zq_client_test

#endif  // QUENDIX_NETLIB_HTTP_TESTS_HTTP_CLIENT_TEST_HELPER_H_
