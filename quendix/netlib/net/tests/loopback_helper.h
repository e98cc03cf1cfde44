#pragma once
// Loopback peers for the TCP client tests: a listening socket on 127.0.0.1
// port 0 that the test drives by hand, an echo server on its own thread, and
// a loop runner with a bounded wait.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct event_base;

namespace zq_test {

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // One accepted connection, blocking, or -1 after timeout_ms.
  int Accept(int timeout_ms);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Echoes every byte of each accepted connection back until the peer closes.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t port() const { return listener_.port(); }

 private:
  void Run();
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Accepts one connection and sends `block` over it as fast as the socket
// takes it, until the peer closes, Stop() or stop_after_ms; a hostile or
// simply fast sender on loopback.
class FloodServer {
 public:
  FloodServer(std::string block, int stop_after_ms);
  ~FloodServer();
  uint16_t port() const { return listener_.port(); }
  void Stop() { stop_ = true; }

 private:
  void Run(int stop_after_ms);
  Listener listener_;
  std::string block_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
uint16_t UnusedPort();

// Runs the loop until done() or timeout_ms; returns done().
[[nodiscard]] bool RunUntil(struct event_base* base, const std::function<bool()>& done, int timeout_ms);
// Turns the loop for ms whatever happens: a pause in which nothing may come.
void RunFor(struct event_base* base, int ms);

// Reads from a blocking-or-not fd until `bytes` arrived, EOF or timeout_ms.
std::string ReadSome(int fd, size_t bytes, int timeout_ms);
// Reads until EOF or timeout_ms; *eof says whether EOF was seen.
std::string ReadToEof(int fd, int timeout_ms, bool* eof);
void WriteAll(int fd, const std::string& data);
// Closes with an RST instead of a FIN.
void ResetAndClose(int fd);

}  // namespace zq_test
