#ifndef QUENDIX_NETLIB_HTTP_HTTP_CLIENT_H_
#define QUENDIX_NETLIB_HTTP_HTTP_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/netlib/http/connection_target.h"
#include "quendix/netlib/http/dns_ip_addr.h"
#include "quendix/netlib/http/http_client_codes.h"
#include "quendix/netlib/http/http_request.h"
#include "quendix/netlib/http/http_response.h"

namespace zq {

class ConnectRace;
class DnsResolver;
class HttpConnection;
class HttpContext;
struct AsyncClientConfig;
struct ChunkStep;
namespace response_framer {
struct Step;
}  // namespace response_framer

// Steady-clock milliseconds; 0 when unset.
struct AsyncClientTimings {
  uint64_t total_start_ms = 0;
  uint64_t resolve_start_ms = 0;
  uint64_t connect_start_ms = 0;
  uint64_t request_start_ms = 0;
  uint64_t total_ms = 0;
  uint64_t resolve_ms = 0;
  uint64_t connect_ms = 0;
  uint64_t request_ms = 0;            // send start to the end of the response
  uint64_t send_ms = 0;               // send start to the last byte written
  uint64_t tls_handshake_ms = 0;
  uint64_t first_response_byte_ms = 0;  // from send start
  uint64_t first_body_byte_ms = 0;      // from send start
};

// Asynchronous HTTP/1.1 client over TCP or TLS (the peer certificate is
// always verified). One request at a time; it may run any number of requests
// in sequence and keeps a finished keep-alive connection for the next one,
// else takes one from its context's idle pool. Loop thread only.
//
// A request that Get/Head/Post started (result 0) ends exactly once, with
// OnDoneCallback, OnErrorCallback or (connect-only) OnConnect; the client is
// Done before and touches nothing of itself after, so each of them may destroy
// the client or start its next request. OnResolvedCallback, OnHeaderCallback
// and OnBodyCallback return 0 to go on; any other value stops the request at
// once without touching the client again, so they may destroy it too.
class AsyncClient {
 public:
  enum Status : int {
    kIdle = 0,
    kResolving = 1,
    kConnecting = 2,
    kConnected = 3,
    kSending = 4,
    kWaitingHead = 5,
    kReadingBody = 6,
    kDone = 7,
  };

  // A head that has not ended after this many bytes is refused.
  static constexpr size_t kMaxHeadBytes = 1 << 20;
  // Without OnBodyCallback the body is stored; beyond this it is refused.
  static constexpr uint64_t kMaxStoredBodyBytes = uint64_t{512} << 20;
  static constexpr int kMaxRedirects = 3;

  // context: not owned; outlives the client.
  AsyncClient(HttpContext* context, const std::string& tag, bool quiet);
  // Pools a connection whose last request finished normally (or that was
  // only connected), unless reuse is forbidden or used up; calls nothing.
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  void SetConfig(const AsyncClientConfig& config);
  void SetIpType(int ip_type);
  void SetForbidReuse(bool forbid);
  void SetKeepAlive(bool enable, int idle_ms, int interval_ms, int probes);
  void SetSocketSendBufferSize(int bytes);
  void SetSocketRecvBufferSize(int bytes);
  void AddValidStatusCodes(const std::set<int>& codes);
  // Connect to these instead of resolving; texts that are no IP literal are
  // skipped.
  void AddIps(const std::vector<std::string>& ips);
  void SetHeader(const std::string& name, const std::string& value);
  void RemoveHeader(const std::string& name);
  void ClearHeaders();
  // end all ones: open-ended range.
  void SetRange(uint64_t start, uint64_t end);
  void SetUserAgent(const std::string& user_agent);
  bool HasRangeHeader() const;

  // 0 when started; otherwise an AsyncClientCode (or a connection code) and,
  // apart from a single-address connect that failed to start (its connect
  // timer still reports 9), no callback follows. A header holding CR or LF
  // gives 34 before anything changes: a kept connection stays kept.
  int Get(const std::string& url);
  int Head(const std::string& url);
  int Post(const std::string& url, std::string body);
  int Post(const std::string& url, const void* data, size_t size);

  uint64_t GetResolveTime() const;
  uint64_t GetConnectTime() const;
  uint64_t GetRequestTime() const;
  uint64_t GetSendTime() const;
  uint64_t GetTotalTime() const;
  int GetSocketRecvBufferSize() const;
  int GetSocketSendBufferSize() const;
  // The caller owns the returned connection; null when none is held.
  std::unique_ptr<HttpConnection> TakeConnection();

  // True when a request to `url` started now would end in its name lookup
  // with nothing sent: no kept or pooled connection could carry it, neither
  // the URL nor AddIps gives an address, and the name found no address
  // lately. Work that only a sent request needs can then wait for
  // OnResolvedCallback, should an address turn up after all.
  bool LookupEndsRequest(const std::string& url);
  // The body of the request under way, replaced before it is written (from
  // OnResolvedCallback).
  void SetRequestBody(std::string body) { request_.body = std::move(body); }

  // Stops reading the response until ResumeRead (TCP flow control then holds
  // the server back); the receive timer waits as well, since the silence is
  // ours. 29 unless a request is sending or reading with a connection. A
  // request that ends or a new one clears the pause. Each may be called from
  // inside OnHeaderCallback or OnBodyCallback.
  int PauseRead();
  int ResumeRead();
  bool read_paused() const { return read_paused_; }

  Status status() const { return status_; }
  Status previous_status() const { return previous_status_; }
  const HttpResponse& response() const { return response_; }
  const HttpRequest& request() const { return request_; }
  const ConnectionTarget& target() const { return target_; }
  int ip_type() const { return ip_type_; }
  bool forbid_reuse() const { return forbid_reuse_; }
  bool socket_keep_alive() const { return socket_keep_alive_; }
  int socket_send_buffer_size() const { return socket_send_buffer_size_; }
  int socket_recv_buffer_size() const { return socket_recv_buffer_size_; }
  int reuse_count() const { return reuse_count_; }
  bool new_connection() const { return new_connection_; }
  const std::string& first_conn_ip() const { return first_conn_ip_; }
  uint16_t first_conn_port() const { return first_conn_port_; }
  const std::string& redirect_url() const { return redirect_url_; }
  int redirect_count() const { return redirect_count_; }
  uint64_t redirect_time_ms() const { return redirect_time_ms_; }
  uint64_t first_resolve_ms() const { return first_resolve_ms_; }
  uint64_t first_connect_ms() const { return first_connect_ms_; }
  uint64_t first_response_byte_ms() const { return first_response_byte_ms_; }
  const AsyncClientTimings& timings() const { return timings_; }
  const std::vector<DnsIPAddr>& external_ips() const { return external_ips_; }
  const std::vector<DnsIPAddr>& candidates() const { return candidates_; }
  const std::string& tag() const { return tag_; }
  bool has_connection() const { return connection_ != nullptr; }
  size_t pending_connection_count() const;

  // Candidate choice for the connect race (pure; exposed for tests): at most
  // `count` addresses, IPv6 first, at least `count_v4` IPv4 when there are
  // that many, never more than `count` in total.
  static std::vector<DnsIPAddr> SelectRaceIps(const std::vector<DnsIPAddr>& ips, size_t count,
                                              size_t count_v4);

  // Settings that owners assign directly.
  uint64_t dns_expire_ms = 60000;
  bool dns_rotate_ip = false;
  bool use_http_dns = false;
  uint64_t connection_expire_ms = 120000;
  int connection_max_reuse_count = 0;  // 0 or less: no limit
  uint64_t connection_receive_buffer_size = 0;
  uint64_t perform_timeout_ms = 0;  // 0: none
  uint64_t resolve_timeout_ms = 5000;
  uint64_t connect_timeout_ms = 5000;
  uint64_t request_timeout_ms = 0;  // 0: none
  uint64_t send_timeout_ms = 5000;
  // Bounds the whole response head from the request on, then each silence
  // of the body.
  uint64_t recv_timeout_ms = 5000;
  bool enable_private_protocol = false;
  bool fresh_connect = false;
  std::string bind_ip;  // an IPv4 or IPv6 literal, or empty
  bool disable_sni = false;
  bool multi_ip_connect = false;
  uint64_t multi_ip_delay = 0;
  uint64_t multi_ip_count = 3;
  uint64_t multi_ip_count_v4 = 1;
  bool verbose_log = false;  // per-piece body and chunk lines

  std::function<void(int code)> OnErrorCallback;
  std::function<int()> OnResolvedCallback;
  std::function<void()> OnConnect;  // set: connect only, then report here
  std::function<int(const char* head, size_t size)> OnHeaderCallback;
  std::function<int(const char* data, size_t size)> OnBodyCallback;
  // Optional, with OnBodyCallback: memory for the next body bytes (at most
  // `left`, the bytes the body still has), so that they are read straight
  // into the owner's storage; sets *out and returns its size, or returns 0.
  // Only plain bodies of a known length use it. The same memory comes back
  // through OnBodyCallback. An owner that pauses at a bound returns no more
  // than it takes before it would: a TLS connection then holds no more than
  // a record past that bound.
  std::function<size_t(char** out, uint64_t left)> OnBodyTargetCallback;
  std::function<void()> OnDoneCallback;

 private:
  // Request set-up.
  // Goes to the redirect target learned for the same URL, if any (without
  // the credential headers when that target is another origin).
  std::string PrepareUrl(const std::string& url);
  // Removes Authorization, Cookie and Proxy-Authorization from the request.
  void DropCredentials();
  int Perform(const std::string& method, const std::string& url, std::string body);
  int OnPerformResult(int code);
  int ReuseConnection();
  // Resolves (unless addresses are given) and connects a new connection.
  int ConnectNew();
  // A GET or HEAD whose kept connection failed before any byte of its
  // answer (the origin closed it as the request arrived) goes again on a
  // new connection, once per request and without the caller seeing it.
  // True when it did (or ended the request trying). May delete this.
  bool RepeatOnNewConnection(int code);
  void OnReused();
  int SendRequest();
  void OnSent();

  // Connection set-up.
  int Resolve();
  void OnResolved(int dns_code, const std::vector<DnsIPAddr>& ips);
  // The ip type a lookup asks for: the bind address's family when it is an
  // address, else ip_type_.
  int LookupIpType() const;
  void SelectIps(const std::vector<DnsIPAddr>& ips);
  int Connect();
  void StartConnectTimer();
  // The race's winner becomes the connection. May delete this.
  void OnRaceWon(std::unique_ptr<HttpConnection> conn);
  void BindConnection();
  void OnConnected();
  void OnConnectTimeout();
  std::unique_ptr<HttpConnection> NewConnection(ConnectionTarget target);
  void ClearDnsCache(const std::string& host, const std::string& ip);

  // Response reading. Each returns 0 to read on, anything else when the
  // request ended or moved on (this may be gone).
  int OnData(const char* data, size_t size);
  int OnHeadComplete(const char* rest, size_t rest_size);
  // 301, 302, 303, 307 and 308: the statuses whose meaning is their Location.
  static bool IsRedirectStatus(uint32_t status);
  // 301 and 302 for any method; 307 and 308 for GET and HEAD.
  bool FollowsRedirect(uint32_t status) const;
  // Follows `location`, resolved against the URL just asked when it has no
  // schema.
  int Redirect(const std::string& location, bool body_complete);
  // Frames the body bytes and delivers each piece; ends the request at the
  // end of the body or on a framing error.
  int ReadBody(const char* data, size_t size);
  // The chunk decoder's verbose trace: the framing a step went through, and
  // a piece of chunk data with the `buffered` bytes it was cut from.
  void LogChunkFraming(const ChunkStep& chunk) const;
  void LogChunkData(const response_framer::Step& step, size_t buffered) const;
  int DeliverBody(const char* data, size_t size);
  size_t BodyTarget(char** out);
  void OnConnectionError(int code);
  void RestartRecvTimer();

  // Endings. May delete this.
  void Complete();
  void Finish(int code);
  void FireOnConnect();
  void OnConnectReady();

  void DeleteConnection();
  bool StatusAccepted() const;
  // now_ms - start_ms; 0 when start_ms is unset or not before now_ms.
  static uint64_t Since(uint64_t start_ms, uint64_t now_ms);

  HttpContext* context_;  // not owned; outlives the client
  int ip_type_ = 0;
  bool forbid_reuse_ = false;
  int reuse_count_ = 1;
  std::set<unsigned> valid_status_codes_{200, 206};
  bool socket_keep_alive_ = false;
  int socket_idle_ms_ = 60000;
  int socket_send_probe_interval_ms_ = 30000;
  int socket_max_num_probes_ = 5;
  int socket_send_buffer_size_ = 0;
  int socket_recv_buffer_size_ = 0;

  EventTimer perform_timer_;
  EventTimer resolve_timer_;
  EventTimer connect_timer_;
  EventTimer request_timer_;
  EventTimer send_timer_;
  EventTimer recv_timer_;
  EventTimer connect_ready_timer_;

  std::string tag_;
  bool quiet_;
  std::string logger_name_;

  std::unique_ptr<DnsResolver> resolver_;
  std::unique_ptr<HttpConnection> connection_;
  // The multi-address connect; its pending connections are its own.
  std::unique_ptr<ConnectRace> race_;
  bool new_connection_ = true;
  bool repeated_on_new_connection_ = false;

  Status status_ = kIdle;
  Status previous_status_ = kIdle;
  std::string last_url_;
  std::string first_conn_ip_;
  uint16_t first_conn_port_ = 0;
  std::vector<DnsIPAddr> external_ips_;
  // external_ips_ came from an IP-literal URL rather than AddIps: a request
  // to another host forgets them.
  bool external_ips_from_url_ = false;
  std::vector<DnsIPAddr> candidates_;
  HttpRequest request_;
  ConnectionTarget target_;
  HttpResponse response_;
  // The body ends when the connection closes (no length, no range and no
  // chunking).
  bool read_to_close_ = false;
  // The answer's framing rules out another request on the connection
  // (HTTP/1.0, or an end marked by the close): it is never kept.
  bool close_after_ = false;
  bool read_paused_ = false;
  AsyncClientTimings timings_;

  std::string redirect_url_;
  int redirect_count_ = 0;
  uint64_t redirect_time_ms_ = 0;
  uint64_t first_resolve_ms_ = 0;
  uint64_t first_connect_ms_ = 0;
  uint64_t first_response_byte_ms_ = 0;

  // Last member: expires first when a callback destroys the client.
  WeakOwner weak_;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_CLIENT_H_
