#ifndef QUENDIX_NETLIB_HTTP_HTTP_DNS_REQUEST_H_
#define QUENDIX_NETLIB_HTTP_HTTP_DNS_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/dns_manager.h"

namespace zq {

class AsyncClient;

// One HTTP-DNS query: the domains that resolvers asked for in one loop turn,
// posted together to the configured service through an AsyncClient. The
// answer goes to the manager's caches and waiting resolvers; on any failure
// the domains go back to the manager for system lookups.
//
// Owned by the manager, which creates it and keeps it in its pending queries.
// It reports once (from inside its client's callback) and touches nothing of
// itself after; the manager then frees it on the next loop turn. A query
// still pending when the manager is destroyed is abandoned by it. Loop
// thread only.
class HttpDnsRequest {
 public:
  // Answer bodies (before and after gzip) are refused beyond this.
  static constexpr size_t kMaxBodyBytes = 1 << 20;
  // Bound of a query whose settings give no perform time-out.
  static constexpr uint64_t kDefaultTimeoutMs = 10000;

  // manager: not owned; outlives the query. tag: the first resolver's tag.
  HttpDnsRequest(DnsManager* manager, const std::string& tag, bool verbose);
  ~HttpDnsRequest();
  HttpDnsRequest(const HttpDnsRequest&) = delete;
  HttpDnsRequest& operator=(const HttpDnsRequest&) = delete;

  // For a query that will not report (its manager is going away, and
  // deletes it next): its connection is closed rather than pooled, as the
  // context may be gone.
  void Abandon();

  // False once the client has connected, or when the domain is already here.
  bool CanAddDomain(const std::string& domain) const;
  // A present domain keeps its first resolver number and ip type. The query
  // is (re)sent on the next loop turn.
  void AddDomain(int32_t resolver_number, const std::string& domain, int32_t ip_type);

  int32_t number() const { return number_; }
  const std::string& log_prefix() const { return log_prefix_; }
  const HttpDnsDomains& domains() const { return domains_; }

 private:
  void Send();
  // Client callbacks; each ends with the query reported to the manager,
  // which retires it: nothing of the query is touched after.
  void OnResponse();
  void OnError(int code);
  void OnResult(const HttpDnsAnswer& answer);
  // Tells the manager's owner how the query went, from the client's figures.
  void Report(int32_t result, int client_error, int32_t resolved);

  const int32_t number_;
  DnsManager* const manager_;  // not owned
  std::string logger_name_;
  std::string log_prefix_;
  bool quiet_;
  std::unique_ptr<AsyncClient> client_;  // replaced at each send
  HttpDnsDomains domains_;
  int32_t server_ip_type_ = 0;
  EventTimer start_timer_;
  std::string server_host_;
  std::string body_;  // the answer as it arrives, bounded by kMaxBodyBytes
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_DNS_REQUEST_H_
