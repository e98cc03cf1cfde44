#ifndef QUENDIX_NETLIB_HTTP_DNS_MANAGER_H_
#define QUENDIX_NETLIB_HTTP_DNS_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/http/dns_cache_entry.h"
#include "quendix/netlib/http/dns_deny_entry.h"
#include "quendix/netlib/http/dns_failed_lookups.h"
#include "quendix/netlib/http/dns_ip_addr.h"
#include "quendix/netlib/http/dns_ip_type.h"
#include "quendix/netlib/http/dns_request.h"

struct event_base;

namespace zq {

class AsyncClientConfig;
class DnsResolver;
class HttpContext;
class HttpDnsRequest;

// An HTTP-DNS answer: domain -> (ip type, addresses; empty when the service
// had none).
using HttpDnsAnswer = std::map<std::string, std::pair<int32_t, std::vector<DnsIPAddr>>>;
// The domains of one HTTP-DNS query: domain -> (resolver number, ip type).
using HttpDnsDomains = std::map<std::string, std::pair<int32_t, int32_t>>;

// The name-resolution service of one event loop: per-ip-type caches, pinned
// local hosts, a deny list, per-domain rotation, and the registries of
// waiting resolvers, running system lookups and pending HTTP-DNS queries.
// Loop thread only; no locks. Created before and destroyed after everything
// that resolves through it (resolvers, clients, the HTTP context).
// What one finished HTTP-DNS query reports to the manager's owner.
struct HttpDnsQueryFacts {
  // Outcome of the query: answered, the client failed, or the service gave
  // an answer that could not be used (status, encoding, JSON).
  enum Result : int32_t { kAnswered = 0, kClientFailed = -1, kBadAnswer = -2 };
  std::string domains;  // comma-separated
  std::string address;  // the service address connected to
  int32_t result = kAnswered;
  int32_t client_error = 0;
  int32_t status = 0;
  int32_t resolved = 0;  // domains the answer resolved
  uint64_t total_ms = 0;
  uint64_t resolve_ms = 0;
  uint64_t connect_ms = 0;
  uint64_t request_ms = 0;
};

class DnsManager {
 public:
  using NowMsFn = std::function<uint64_t()>;
  using HttpDnsReporter = std::function<void(const HttpDnsQueryFacts& facts)>;
  // Stands in for the built-in HTTP-DNS step (tests): it must hand the
  // resolver's domain to some query and report through OnHttpDnsResult or
  // OnHttpDnsError.
  using HttpDnsStarter = std::function<void(DnsResolver* resolver)>;

  static constexpr char kTag[] = "[DnsMGR]";
  // getaddrinfo may block far longer than any caller waits (a dead name
  // server); a lookup gives up after this and its waiters get an empty list,
  // so a stuck lookup cannot hold its domain forever.
  static constexpr uint64_t kDefaultLookupTimeoutMs = 30000;
  // Upper bound for a resolver whose own time-out is 0 ("none"), so that no
  // waiter outlives a lookup that is never answered.
  static constexpr uint64_t kDefaultMaxResolveWaitMs = 60000;
  static constexpr char kDefaultThreadNamePrefix[] = "LUMO";

  // base: not owned, outlives the manager. now_ms: steady milliseconds
  // (default GetSteadyTimeMs). lookup: the blocking system lookup run on
  // worker threads (default DefaultSystemLookup).
  DnsManager(struct event_base* base, std::string tag, bool quiet, std::string logger_name,
             NowMsFn now_ms = nullptr, SystemLookupFn lookup = nullptr);
  // Deletes pending HTTP-DNS queries (their connections are closed, never
  // pooled: the HTTP context may already be gone), then cancels and frees
  // running system lookups without waiting for their workers. No resolver
  // callback follows; waiting resolvers are not touched.
  ~DnsManager();
  DnsManager(const DnsManager&) = delete;
  DnsManager& operator=(const DnsManager&) = delete;

  // Owner settings. With both the context and the HTTP-DNS settings set,
  // resolvers that ask for HTTP-DNS are served by HttpDnsRequest queries.
  void set_http_context(HttpContext* context) { http_context_ = context; }
  void set_http_dns_config(AsyncClientConfig* config) { http_dns_config_ = config; }
  void set_thread_name_prefix(std::string prefix) { thread_name_prefix_ = std::move(prefix); }
  void set_single_dns_thread(bool on) { single_dns_thread_ = on; }
  void EnableSingleDnsThreadLog(bool on) { single_dns_thread_log_ = on; }
  // Tests only; null restores the built-in queries.
  void SetHttpDnsStarter(HttpDnsStarter starter) { http_dns_starter_ = std::move(starter); }
  void set_lookup_timeout_ms(uint64_t ms) { lookup_timeout_ms_ = ms; }
  // Told of every HTTP-DNS query that ends, before its resolvers hear of it.
  void set_http_dns_reporter(HttpDnsReporter reporter) { http_dns_reporter_ = std::move(reporter); }
  void ReportHttpDns(const HttpDnsQueryFacts& facts) const {
    if (http_dns_reporter_) http_dns_reporter_(facts);
  }
  void set_max_resolve_wait_ms(uint64_t ms) { max_resolve_wait_ms_ = ms; }

  // Pinned addresses; they win over every cache.
  void AddLocalHost(const std::string& domain, const std::vector<DnsIPAddr>& ips);
  void RemoveLocalHost(const std::string& domain);
  void ClearLocalHosts();
  const std::map<std::string, std::vector<DnsIPAddr>>& GetLocalHosts() const {
    return local_hosts_;
  }
  // The pinned addresses that suit the ip type, in stored order.
  std::vector<DnsIPAddr> GetLocalHost(const std::string& domain, int32_t ip_type) const;

  // 0 the IPv4 cache, 1 the IPv6 cache, any other value the both cache.
  DnsCache& GetCache(int32_t ip_type);
  // No effect when domain or ips is empty.
  void UpdateCache(const std::string& domain, const std::vector<DnsIPAddr>& ips, int32_t ip_type,
                   int32_t source);
  // Empty domain: all caches. Empty ip: the domain in every cache. Else the
  // one address of the domain. The first two also forget failed lookups.
  void ClearCache(const std::string& domain, const std::string& ip);
  // The system answered the name and ip type with no address less than
  // DnsFailedLookups::kHoldMs ago: resolvers answer empty without a lookup.
  // Lookups that gave up or could not run are asked again at once.
  bool LookupFailedLately(const std::string& domain, int32_t ip_type) const {
    return failed_lookups_.Has(domain, ip_type, NowMs());
  }
  // A resolver started now for the name (not an address) would answer it
  // empty from memory: nothing pinned, nothing cached, failed lately.
  bool AnswersEmptyFromMemory(const std::string& domain, int32_t ip_type);

  void AddDenyIp(const std::string& domain, const std::string& ip, uint64_t duration_ms);
  // An empty ip lifts all of the domain's denials.
  void RemoveDenyIp(const std::string& domain, const std::string& ip);
  // Never empty when ips is not: when every address is denied the first one
  // is kept, since a denied address beats none.
  std::vector<DnsIPAddr> FilterDenyIps(const std::string& domain,
                                       const std::vector<DnsIPAddr>& ips);
  // Successive calls for a domain start at successive elements.
  std::vector<DnsIPAddr> RotateIps(const std::string& domain, const std::vector<DnsIPAddr>& ips);

  // Resolver side.
  int32_t NextResolverNumber() { return ++resolver_counter_; }
  // Starts or joins a lookup for the resolver's domain and ip type; with
  // wait, the resolver is registered to receive its result. Never calls the
  // resolver back from inside.
  void StartResolve(DnsResolver* resolver, bool wait);
  void RemoveResolver(DnsResolver* resolver) { waiting_.erase(resolver); }

  // System lookups.
  void AddRequest(std::unique_ptr<DnsRequest> request);
  // Takes the request off the registry; it is freed on the next loop turn.
  void RemoveRequest(DnsRequest* request);
  // From a DnsRequest on the loop thread. May delete resolvers (through
  // their callbacks).
  void OnDnsRequestDone(const std::vector<DnsIPAddr>& ips, DnsRequest* request);

  // HTTP-DNS queries are owned here. One that reports leaves the registry
  // and is freed on the next loop turn (it reports from inside its client's
  // callback); those still pending when the manager goes are abandoned.
  int32_t NextHttpDnsNumber() { return ++http_dns_counter_; }
  void AddHttpDnsRequest(std::unique_ptr<HttpDnsRequest> query);
  const std::map<HttpDnsRequest*, std::unique_ptr<HttpDnsRequest>>& http_dns_requests() const {
    return http_dns_requests_;
  }
  // The query's answer; resolvers whose domain came back empty are sent to
  // the system resolver. Retires the query. May delete resolvers (through
  // their callbacks).
  void OnHttpDnsResult(const HttpDnsAnswer& answer, HttpDnsRequest* query);
  // The query failed: its domains not already being looked up go to the
  // system resolver. query_prefix and query_quiet tag those lookups. Retires
  // the query.
  void OnHttpDnsError(HttpDnsRequest* query, const HttpDnsDomains& domains,
                      const std::string& query_prefix, bool query_quiet);

  uint64_t NowMs() const { return now_ms_(); }
  struct event_base* event_base() const { return base_; }
  const std::string& log_prefix() const { return log_prefix_; }
  const std::string& logger_name() const { return logger_name_; }
  bool quiet() const { return quiet_; }
  HttpContext* http_context() const { return http_context_; }
  AsyncClientConfig* http_dns_config() const { return http_dns_config_; }
  const std::string& thread_name_prefix() const { return thread_name_prefix_; }
  bool single_dns_thread() const { return single_dns_thread_; }
  bool single_dns_thread_log() const { return single_dns_thread_log_; }
  const SystemLookupFn& system_lookup() const { return system_lookup_; }
  uint64_t lookup_timeout_ms() const { return lookup_timeout_ms_; }
  uint64_t max_resolve_wait_ms() const { return max_resolve_wait_ms_; }
  size_t waiting_count() const { return waiting_.size(); }
  size_t running_count() const { return requests_.size(); }
  bool IsWaiting(DnsResolver* resolver) const { return waiting_.count(resolver) != 0; }

 private:
  // Adds the resolver's domain to the first pending query that takes it, or
  // to a new one.
  void StartHttpDns(DnsResolver* resolver);
  void StartSystemLookup(int32_t number, const std::string& tag, bool verbose,
                         const std::string& domain, int32_t ip_type);
  DnsRequest* FindRequest(const std::string& domain, int32_t ip_type) const;
  // Takes the query off the registry; it is freed on the next loop turn.
  void RetireHttpDnsRequest(HttpDnsRequest* query);
  void RemoveIpFromCache(DnsCache* cache, const std::string& domain, const std::string& ip);
  bool IsIpDenied(const std::string& domain, std::vector<DnsDenyEntry>* entries,
                  const std::string& ip);

  struct event_base* base_;           // not owned
  HttpContext* http_context_ = nullptr;  // not owned; null: no HTTP-DNS
  std::string log_prefix_;
  bool quiet_;
  std::string logger_name_;
  std::string thread_name_prefix_ = kDefaultThreadNamePrefix;
  std::set<DnsResolver*> waiting_;  // not owned; each leaves on destruction
  // Running system lookups, ordered by address.
  std::map<DnsRequest*, std::unique_ptr<DnsRequest>> requests_;
  // Pending HTTP-DNS queries, ordered by address.
  std::map<HttpDnsRequest*, std::unique_ptr<HttpDnsRequest>> http_dns_requests_;
  std::map<std::string, std::vector<DnsIPAddr>> local_hosts_;
  DnsCache ipv4_cache_;
  DnsCache ipv6_cache_;
  DnsCache both_cache_;
  DnsFailedLookups failed_lookups_;
  std::map<std::string, std::vector<DnsDenyEntry>> deny_ips_;
  // Unsigned so that the counter wraps instead of overflowing.
  std::map<std::string, uint32_t> rotation_counters_;
  int32_t resolver_counter_ = 0;
  int32_t http_dns_counter_ = 0;
  AsyncClientConfig* http_dns_config_ = nullptr;  // not owned; null: no HTTP-DNS
  bool single_dns_thread_ = false;
  bool single_dns_thread_log_ = false;
  HttpDnsStarter http_dns_starter_;  // null: the built-in queries
  HttpDnsReporter http_dns_reporter_;
  NowMsFn now_ms_;
  SystemLookupFn system_lookup_;
  uint64_t lookup_timeout_ms_ = kDefaultLookupTimeoutMs;
  uint64_t max_resolve_wait_ms_ = kDefaultMaxResolveWaitMs;
  // Finished lookups and queries that reported, freed on the next loop turn:
  // they report from inside their own event callbacks.
  Graveyard graveyard_;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_DNS_MANAGER_H_
