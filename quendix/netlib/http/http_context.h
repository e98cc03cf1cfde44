#ifndef QUENDIX_NETLIB_HTTP_HTTP_CONTEXT_H_
#define QUENDIX_NETLIB_HTTP_HTTP_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/connection_pool.h"
#include "quendix/netlib/http/private_frame.h"
#include "quendix/netlib/net/lingering_closer.h"

struct event_base;
typedef struct ssl_ctx_st SSL_CTX;

namespace zq {

class DnsManager;
class HttpConnection;
struct ConnectionTarget;

// Shared HTTP state of one event loop: its event base and DNS manager, the
// idle pool of keep-alive client connections (all hosts together), the one
// TLS context of client and server sessions, the private-framing key material,
// the counters that number clients and connections, and the log name of the
// HTTP objects made on it. Clients, connections, servers and streams hold a
// pointer and never own it; it outlives all of them.
class HttpContext {
 public:
  static constexpr char kTag[] = "[HTTP][Context]";
  // Ciphers offered for TLS 1.2 and below.
  static constexpr char kCipherList[] =
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
      "DHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:"
      "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA256:"
      "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:"
      "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256:AES256-SHA:AES128-SHA:"
      "DES-CBC3-SHA:HIGH:!aNULL:!eNULL:!EXPORT:!DES:!MD5:!PSK:!RC4";

  // dns: not owned, outlives the context; the event base is the DNS manager's.
  HttpContext(DnsManager* dns, std::string tag, bool quiet, std::string logger_name);
  // base: the loop's event base, not owned; outlives the context. No DNS manager.
  HttpContext(struct event_base* base, std::string tag, bool quiet, std::string logger_name);
  // Frees the TLS context and deletes the pooled connections.
  ~HttpContext();
  HttpContext(const HttpContext&) = delete;
  HttpContext& operator=(const HttpContext&) = delete;

  // The loop's TLS context, created on first use; null when creation fails
  // (a later call tries again). It trusts the system store (OpenSSL's default
  // paths, so SSL_CERT_FILE / SSL_CERT_DIR apply); client sessions made from
  // it always verify the peer (see HttpConnection).
  SSL_CTX* GetSslContext();

  // An idle connection to the same schema, host, port and bind address, now
  // owned by the caller; null when there is none. Expired matches found on
  // the way are deleted.
  std::unique_ptr<HttpConnection> TakeIdleConnection(const ConnectionTarget& target);
  bool HasIdleConnection(const ConnectionTarget& target) const { return pool_.HasMatch(target); }
  // The pool takes over a finished keep-alive connection (evicting the
  // longest idle one when it holds max_pool_size already).
  void PutConnection(std::unique_ptr<HttpConnection> connection);
  // Drops a pooled connection; it is deleted on the next loop turn.
  void RemoveConnection(HttpConnection* connection);
  // Deletes every pooled connection (the network changed).
  void ClearPool();
  size_t pool_size() const { return pool_.size(); }
  bool IsPooled(const HttpConnection* connection) const { return pool_.Contains(connection); }
  size_t max_pool_size() const { return pool_.max_idle(); }
  void set_max_pool_size(size_t count) { pool_.set_max_idle(count); }

  // Replaces the private-framing key material. Only the index and lengths
  // are logged.
  void SetPrivateKey(const std::vector<uint8_t>& dictionary, const std::string& key,
                     const std::string& iv, int index);
  const PrivateFrameKey& private_key() const { return private_key_; }

  struct event_base* event_base() const { return base_; }
  // Takes the sockets of answered server connections (Stream).
  LingeringCloser* lingering_closer() { return &closer_; }
  DnsManager* dns_manager() const { return dns_; }
  const std::string& log_tag() const { return tag_; }
  const std::string& logger_name() const { return logger_name_; }
  bool quiet() const { return quiet_; }

  // Set by the owner when the process has already initialised the TLS
  // library; otherwise the first TLS context creation does it.
  bool tls_initialized_ = false;
  // Each AsyncClient increments it and shows the value in its log prefix.
  int client_counter_ = 0;
  // Each HttpConnection increments it and takes the value as its id.
  int connection_counter_ = 0;
  // TLS client sessions alive now.
  int tls_sessions_ = 0;

 private:
  SSL_CTX* ssl_ctx_ = nullptr;    // owned
  DnsManager* dns_ = nullptr;     // not owned
  struct event_base* base_;       // not owned
  std::string tag_;
  bool quiet_;
  std::string logger_name_;
  PrivateFrameKey private_key_;
  ConnectionPool pool_;
  LingeringCloser closer_;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_CONTEXT_H_
