#ifndef QUENDIX_NETLIB_HTTP_HTTP_SERVER_H_
#define QUENDIX_NETLIB_HTTP_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/event/rate_limited_count_timer.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/server_name_certificates.h"

struct event_base;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace http {
class HttpListener;
class HttpReceiver;
class Responder;
class Stream;
}  // namespace http

namespace zq {

class HttpContext;

// Results of the certificate operations.
enum ServerCertCode : int {
  kCertOk = 0,
  kCertTlsCallbackFailed = 25,  // the server-name callback could not be installed
  kCertMissingInput = 38,       // no TLS context or session, or a path/text is missing
  kCertUnreadable = 43,         // the certificate text holds no readable PEM certificate
  kCertNotInstalled = 44,       // certificate or chain could not be installed
  kKeyUnreadable = 45,          // the key text holds no readable PEM private key
  kKeyNotInstalled = 46,        // the key could not be installed (or does not match)
};

// Installs the first PEM certificate of cert_pem with the rest as its chain,
// and the PEM private key of key_pem, into ctx or (when ctx is null) ssl.
int LoadCertificateAndKey(SSL_CTX* ctx, SSL* ssl, const std::string& cert_pem,
                          const std::string& key_pem);

// True when the TLS server name is host or a name under it ("a.b.com" and
// "B.com" for host "b.com", never "evilb.com"); case-insensitive.
bool ServerNameMatchesHost(const std::string& name, const std::string& host);

// The network library's HTTP/1.1 server: one request per connection. Owns its
// listener, one receiver per accepted connection and one responder per
// request being answered; answers malformed (400), oversized (413) and
// unmatched (404) requests itself. TLS on the same port is detected by the
// client's first byte. Loop thread only.
class HttpServer {
 public:
  static constexpr char kTag[] = "[http][Server]";
  // A request (head and body) must arrive whole this long after its
  // connection was accepted, else the connection is closed. Players and the
  // console page send a request at once; a slower one is an idle or
  // trickling client holding a descriptor.
  static constexpr uint64_t kDefaultRequestTimeoutMs = 10000;
  // Connections held at once, waiting for a request or being answered. A
  // player keeps a few open and the console page a handful, but a host with
  // many downloads keeps one per download; each of those also needs a
  // descriptor towards its origin or peers. So the bound is a third of the
  // process's descriptor limit, never below this floor. At the bound a new
  // connection replaces the oldest one still waiting for its request, or is
  // answered 503 and closed when every held connection is being answered.
  static constexpr size_t kDefaultMaxConnections = 256;
  // kDefaultMaxConnections or a third of the soft descriptor limit, whichever
  // is larger.
  static size_t DefaultMaxConnections();
  // Connections turned away (503) and connections closed to make room at the
  // bound are summed up in one warning line each this often, however many
  // arrive.
  static constexpr uint64_t kTurnedAwayReportMs = 1000;
  using Handler = std::function<void(http::Request&& request, http::Responder* responder)>;

  // context: not owned; outlives the server.
  HttpServer(HttpContext* context, std::string tag, bool quiet);
  // Stops listening and releases every connection without running callbacks.
  // Handlers holding responder pointers must be gone first.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Patterns match the whole path: "*" any run of characters, "?" one
  // character; the first registered match wins.
  void AddHandler(std::string pattern, Handler handler);
  // 0, or the listener's code. An empty ip means "0.0.0.0".
  int Listen(int port, const std::string& ip);
  // The port in use (the system's choice after Listen with port 0).
  int port() const;
  struct event_base* GetEventBase() const;

  // Called when the listener fails while running; the server has then
  // replaced it with one that is not listening, and the owner is expected to
  // call Listen again.
  void SetListenErrorCallback(std::function<void(int code)> cb) { on_listen_error_ = std::move(cb); }
  // Requests announcing a longer body are answered 413 before it is read;
  // at most HttpReceiver::kMaxBodyBytes.
  void SetMaxBodyBytes(uint64_t bytes);
  uint64_t max_body_bytes() const { return max_body_bytes_; }
  void set_request_timeout_ms(uint64_t ms);
  void set_max_connections(size_t count) { max_connections_ = count > 0 ? count : 1; }
  uint64_t request_timeout_ms() const { return request_timeout_ms_; }
  size_t max_connections() const { return max_connections_; }
  void SetReuseAddress(bool on);
  void SetReusePort(bool on);

  // Default certificate of the loop's TLS context.
  int SetCertificateFiles(const std::string& chain_path, const std::string& key_path);
  int SetCertificate(const std::string& cert_pem, const std::string& key_pem);
  // A certificate for TLS clients of this server asking for host or a name
  // under it; an existing host keeps its earlier pair. Other servers on the
  // same context keep their own.
  int AddCertificate(const std::string& host, std::string cert_pem, std::string key_pem);
  void RemoveCertificate(const std::string& host);
  // For the streams of this server's listener.
  std::shared_ptr<const ServerNameCertificates> server_certificates() const {
    return certificates_;
  }

  // Called by a receiver exactly once: 0 complete, 39 bad, 40 too large, or
  // the stream's close code. May delete the receiver (deferred).
  void OnRequest(http::HttpReceiver* receiver, int code);
  void AddResponder(std::unique_ptr<http::Responder> responder);
  // Releases the responder and its connection; safe from inside its own
  // callbacks (the deletion happens on the next loop turn).
  void RemoveResponder(http::Responder* responder);

  HttpContext* context() const { return context_; }
  const std::string& log_tag() const { return tag_; }
  bool quiet() const { return quiet_; }
  const std::string& logger_name() const { return logger_name_; }
  size_t receiver_count() const { return receivers_.size(); }
  size_t connection_count() const { return receivers_.size() + responders_.size(); }
  size_t responder_count() const { return responders_.size(); }
  // Connections answered 503 at the bound since the server started.
  uint64_t turned_away_count() const { return turned_away_total_; }
  // Connections still waiting for their request that were closed, without
  // an answer, to make room for a new one at the bound.
  uint64_t evicted_count() const { return evicted_total_; }
  // The listener's accepts that failed for want of descriptors or memory.
  uint64_t starved_accept_count() const;

 private:
  void CreateListener();
  void Release();
  // Whether the listener may hand over one more connection; counts the ones
  // it may not.
  bool Admit();
  void OnNewStream(std::unique_ptr<http::Stream> stream);
  Handler FindHandler(const std::string& path) const;
  int SendSimpleResponse(std::unique_ptr<http::Stream> stream, int status);
  void OnListenError(int code);
  // Closes the connections whose request did not arrive in time.
  void OnRequestSweep();
  void ArmRequestSweep();
  // Closes a connection still waiting for its request; never called from
  // inside the receiver's own callbacks.
  void DropReceiver(uint64_t seq, const char* why);

  HttpContext* context_;  // not owned
  std::string tag_;
  bool quiet_;
  std::string logger_name_;
  std::unique_ptr<http::HttpListener> listener_;
  struct PendingRequest {
    std::unique_ptr<http::HttpReceiver> receiver;
    uint64_t accepted_ms = 0;
  };
  // Connections waiting for their request, by accept order: the oldest is
  // first, for the sweep and for eviction at the connection bound.
  std::map<uint64_t, PendingRequest> receivers_;
  std::unordered_map<http::HttpReceiver*, uint64_t> receiver_seqs_;
  uint64_t next_receiver_seq_ = 0;
  uint64_t request_timeout_ms_ = kDefaultRequestTimeoutMs;
  size_t max_connections_ = DefaultMaxConnections();
  EventTimer request_sweep_;
  uint64_t turned_away_total_ = 0;
  uint64_t evicted_total_ = 0;
  RateLimitedCountTimer turned_away_report_{kTurnedAwayReportMs};
  RateLimitedCountTimer evicted_report_{kTurnedAwayReportMs};
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::unordered_map<http::Responder*, std::unique_ptr<http::Responder>> responders_;
  std::function<void(int)> on_listen_error_;
  uint64_t max_body_bytes_;
  // Shared with the TLS sessions of this server's streams; emptied when the
  // server goes, so a stream that outlives it answers with the default.
  std::shared_ptr<ServerNameCertificates> certificates_ =
      std::make_shared<ServerNameCertificates>();

  // Objects released from inside their own callbacks wait here for the next
  // loop turn.
  Graveyard graveyard_;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_SERVER_H_
