#ifndef QUENDIX_NETLIB_HTTP_TESTS_HTTP_SERVER_TEST_HELPER_H_
#define QUENDIX_NETLIB_HTTP_TESTS_HTTP_SERVER_TEST_HELPER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

struct event_base;

namespace zq {
class HttpContext;
class HttpServer;
}

namespace zq_test {

// A libevent loop on its own thread with an HttpContext and an HttpServer,
// so the test thread can act as a blocking client. Every server call goes
// through RunOnLoop.
class LoopServer {
 public:
  LoopServer();
  ~LoopServer();

  // Runs fn on the loop thread and waits for it (at most 10 s).
  void RunOnLoop(std::function<void()> fn);
  // Listens on 127.0.0.1 with a system-chosen port; returns it.
  int Listen();
  // Polls pred on the loop thread until true or timeout_ms.
  bool WaitFor(std::function<bool()> pred, int timeout_ms = 3000);

  struct event_base* base() const { return base_; }
  zq::HttpContext* context() const { return context_.get(); }
  zq::HttpServer* server() const { return server_.get(); }
  int port() const { return port_; }

 private:
  struct event_base* base_;
  std::unique_ptr<zq::HttpContext> context_;
  std::unique_ptr<zq::HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Blocking loopback client with a receive timeout.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  // Sends all bytes (false when the peer is gone).
  bool Send(const std::string& bytes);
  // Reads until the peer closes or timeout_ms passes without data.
  std::string ReadAll(int timeout_ms = 3000);
  // True when the peer closed (recv 0 or reset) within timeout_ms.
  bool WaitClosed(int timeout_ms = 3000);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A raw HTTP/1.1 answer as a player read it: ok is false until the whole
// head is there.
struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool ok = false;
};
RawReply ParseRawReply(const std::string& raw);

// Runs a shell command; returns its standard output and sets *status.
std::string RunCommand(const std::string& command, int* status = nullptr);

// A fresh private temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zq_test

#endif  // QUENDIX_NETLIB_HTTP_TESTS_HTTP_SERVER_TEST_HELPER_H_
