#ifndef QUENDIX_NETLIB_HTTP_HTTP_LISTENER_H_
#define QUENDIX_NETLIB_HTTP_HTTP_LISTENER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/netlib/event/event_io.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/rate_limited_count_timer.h"

namespace zq {
class HttpServer;
}

namespace http {

class Stream;

// Results of Listen besides 0 and a bind/listen errno (e.g. EADDRINUSE).
enum ListenerCode : int {
  kListenOk = 0,
  kListenSocketFailed = 1,       // socket() failed
  kListenNonBlockFailed = 2,     // the socket could not be made non-blocking
  kListenBadAddress = 5,         // the address is not one of the listener's family
  kListenWriteBindFailed = 13,   // status-check event not bound
  kListenEventStartFailed = 14,  // an event could not be started
  kListenReadBindFailed = 15,    // accept event not bound
  kListenSocketStatus = 47,      // error callback: an error is pending on the socket
  // error callback: 1000 + errno of a failed accept (zq::SocketErrorCode).
};

// The server's non-blocking listening socket: accepts one connection per read
// event and wraps it in a new Stream. Loop thread only.
class HttpListener {
 public:
  static constexpr int kBacklog = 128;
  // Out of descriptors, accept stops this long and then tries again; the
  // socket and its port stay, and clients wait in the backlog meanwhile.
  static constexpr uint64_t kAcceptPauseMs = 100;
  // While accepts keep failing, one warning line this often sums up the
  // pauses.
  static constexpr uint64_t kWarnIntervalMs = 1000;

  // Receives each accepted, opened stream; ownership passes to the callee.
  using ConnectionCallback = std::function<void(std::unique_ptr<Stream>)>;
  using ErrorCallback = std::function<void(int code)>;
  // Asked before a new connection becomes a stream; false: the server holds
  // all it may, and the connection gets kBusyAnswer and is closed.
  using AdmitCallback = std::function<bool()>;
  static constexpr char kBusyAnswer[] =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

  // server: the owner; copies its tag, quiet flag and logger name.
  HttpListener(zq::HttpServer* server, bool ipv4);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Listens on ip:port (an empty ip is the family's any-address); 0 or a code
  // (ListenerCode or the errno of bind/listen). Port 0 picks a free port,
  // which port() then holds.
  int Listen(int port, std::string ip);
  void Close();

  void SetConnectionCallback(ConnectionCallback cb) { on_connection_ = std::move(cb); }
  void SetErrorCallback(ErrorCallback cb) { on_error_ = std::move(cb); }
  void SetAdmitCallback(AdmitCallback cb) { admit_ = std::move(cb); }
  void set_reuse_address(bool on) { reuse_address_ = on; }
  void set_reuse_port(bool on) { reuse_port_ = on; }

  uint16_t port() const { return port_; }
  const std::string& ip() const { return ip_; }
  // Accepts that failed for want of descriptors or memory; while they keep
  // failing, one per kAcceptPauseMs.
  uint64_t starved_accepts() const { return starved_accepts_; }

 private:
  int Fail(int code);  // closes the socket, returns code
  // May delete this (through the callbacks).
  void OnAccept();
  void OnStatusCheck();
  // Out of descriptors (or kernel memory): stop reading the socket for a
  // moment instead of failing it, since nothing is wrong with the socket.
  void PauseAccept(int err);
  void ResumeAccept();
  // Answers a connection the server cannot take and closes it.
  static void TurnAway(int fd);

  zq::HttpServer* server_;  // owner
  bool ipv4_;
  std::string tag_;
  bool quiet_;
  std::string logger_name_;
  std::string ip_;
  uint16_t port_ = 0;
  // On by default: a host that restarts right after serving keeps its port
  // although the old connections sit in TIME_WAIT on it (Windows allows that
  // bind without an option). Linux still refuses a second listener there.
  bool reuse_address_ = true;
  bool reuse_port_ = false;
  int socket_ = -1;
  zq::EventIO read_event_;
  zq::EventIO write_event_;
  zq::EventTimer resume_timer_;
  bool paused_ = false;
  zq::RateLimitedCountTimer pause_report_{kWarnIntervalMs};
  int last_accept_error_ = 0;  // errno of the latest pause, for its line
  uint64_t starved_accepts_ = 0;
  ConnectionCallback on_connection_;
  ErrorCallback on_error_;
  AdmitCallback admit_;
};

}  // namespace http

#endif  // QUENDIX_NETLIB_HTTP_HTTP_LISTENER_H_
