// The test NAT server, on the transport's codec. Three UDP sockets:
//   S1  = ip1:port         the server address clients detect against
//   S2  = ip2:port         the change address S1 announces
//   S2b = ip2:port + 1     S2's IP on a second port
// Answers (external = the request's source as this side sees it):
//   at S1, NatRequest action 17 -> type 17 from S1 (external, change = S2)
//   at S1, action 17 or 16      -> type 18 from S2
//   at S2, action 17            -> type 33 from S2
//   at S2, action 17 or 16      -> type 34 from S2b
// Requests that do not decode, and other actions, get no answer.
#ifndef QUENDIX_ZQP_TESTS_NAT_TEST_SERVER_H_
#define QUENDIX_ZQP_TESTS_NAT_TEST_SERVER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zqp_test {

class NatTestServer {
 public:
  NatTestServer() = default;
  ~NatTestServer();  // stops and closes
  NatTestServer(const NatTestServer&) = delete;
  NatTestServer& operator=(const NatTestServer&) = delete;

  // Binds the three sockets; port 0 picks a free pair (port, port + 1 on
  // ip2). False with a message on stderr when a bind fails.
  bool Open(const std::string& ip1, const std::string& ip2, uint16_t port);
  // Serves on the calling thread until Stop (from another thread or a signal
  // handler through stop_flag()).
  void Serve();
  // Serves on a thread of its own.
  void Start();
  void Stop();
  uint16_t port() const { return port_; }
  uint64_t requests() const { return requests_.load(); }
  std::atomic<bool>* stop_flag() { return &stop_; }

 private:
  void HandleOne(int which);

  int fd_[3] = {-1, -1, -1};  // S1, S2, S2b; owned
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> requests_{0};
  std::thread thread_;
};

}  // namespace zqp_test

#endif  // QUENDIX_ZQP_TESTS_NAT_TEST_SERVER_H_
