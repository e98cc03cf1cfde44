#ifndef QUENDIX_NETLIB_HTTP_DNS_RESOLVER_H_
#define QUENDIX_NETLIB_HTTP_DNS_RESOLVER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/dns_ip_addr.h"

namespace zq {

class DnsManager;

// Codes passed to a resolver's callback.
enum DnsResolveCode : int32_t {
  kDnsResolveOk = 0,       // a result; the list may be empty when nothing was found
  kDnsResolveTimeout = 3,  // the resolver's time-out passed; empty list
};

// Results of DnsResolver::Resolve.
enum DnsResolveStart : int32_t {
  kDnsResolveStarted = 0,
  kDnsResolveEmptyDomain = 1,  // callback dropped
  kDnsResolveBusy = 2,         // a resolution is running; callback dropped
};

// Turns one domain into addresses for one client, on the loop thread: from a
// literal address, the manager's pinned hosts, its cache (an old entry is
// used while a background refresh runs), or a lookup shared through the
// manager. Results pass the deny filter and, when asked, rotation.
class DnsResolver {
 public:
  enum State : int32_t { kIdle = 0, kResolving = 1, kDone = 2, kTimedOut = 3 };
  using Callback = std::function<void(int32_t code, const std::vector<DnsIPAddr>& ips)>;

  static constexpr uint64_t kDefaultRefreshAgeMs = 10000;
  static constexpr uint64_t kDefaultTimeoutMs = 2000;

  // manager: not owned; must outlive the resolver.
  DnsResolver(DnsManager* manager, std::string tag, bool verbose);
  // No callback follows. A lookup this resolver started keeps running and
  // still fills the cache.
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // Settings the owner sets right after construction.
  void set_rotate(bool on) { rotate_ = on; }
  void set_refresh_age_ms(uint64_t ms) { refresh_age_ms_ = ms; }
  // 0: no time-out of its own; the wait is still bounded by the manager's
  // max_resolve_wait_ms.
  void set_timeout_ms(uint64_t ms) { timeout_ms_ = ms; }
  void set_use_http_dns(bool on) { use_http_dns_ = on; }

  // kDnsResolveStarted, kDnsResolveEmptyDomain or kDnsResolveBusy. The
  // callback runs later from the loop, never inside Resolve, and may delete
  // the resolver or start its next resolution.
  int32_t Resolve(const std::string& domain, Callback callback, int32_t ip_type);

  // From the manager: a lookup this resolver waited for has finished.
  // May delete this.
  void OnResult(const std::vector<DnsIPAddr>& ips);

  int32_t number() const { return number_; }
  const std::string& tag() const { return tag_; }
  const std::string& log_prefix() const { return log_prefix_; }
  bool quiet() const { return quiet_; }
  bool rotate() const { return rotate_; }
  uint64_t refresh_age_ms() const { return refresh_age_ms_; }
  uint64_t timeout_ms() const { return timeout_ms_; }
  const std::string& domain() const { return domain_; }
  int32_t ip_type() const { return ip_type_; }
  int32_t state() const { return state_; }
  bool use_http_dns() const { return use_http_dns_; }
  // The manager sends this resolver down the system path from now on.
  void clear_use_http_dns() { use_http_dns_ = false; }

 private:
  // Start timer. May delete this.
  void DoResolve();
  // Timeout timer. May delete this.
  void OnTimeout();
  // Filters, rotates and calls back; the resolver's last action.
  // May delete this.
  void Finish(int32_t code, const std::vector<DnsIPAddr>& ips);

  const int32_t number_;
  DnsManager* const manager_;  // not owned
  std::string tag_;
  std::string log_prefix_;
  bool quiet_;
  std::string logger_name_;
  bool rotate_ = false;
  uint64_t refresh_age_ms_ = kDefaultRefreshAgeMs;
  uint64_t timeout_ms_ = kDefaultTimeoutMs;
  std::string domain_;
  int32_t ip_type_ = 0;
  Callback callback_;
  EventTimer timeout_timer_;
  EventTimer start_timer_;
  int32_t state_ = kIdle;
  bool use_http_dns_ = false;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_DNS_RESOLVER_H_
