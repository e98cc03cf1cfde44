#ifndef QUENDIX_NETLIB_HTTP_DNS_REQUEST_H_
#define QUENDIX_NETLIB_HTTP_DNS_REQUEST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/dns_ip_addr.h"

namespace zq {

class DnsManager;
class EventAsync;

// The blocking system lookup a DnsRequest runs on its worker thread: the
// addresses of a domain for an ip type. Must be callable from any thread.
using SystemLookupFn = std::function<HostAddresses(const std::string& domain, int32_t ip_type)>;

// getaddrinfo through ResolveHost (both), ResolveHostIpv6 (1) or
// ResolveHostIpv4 (0).
HostAddresses DefaultSystemLookup(const std::string& domain, int32_t ip_type);

// One lookup of one domain for one ip type through the system resolver,
// shared by every resolver waiting for that pair. getaddrinfo blocks, so it
// runs on a pooled worker thread that wakes the loop through an EventAsync.
//
// Owned by the DnsManager from Start until it reports (then handed to the
// manager's graveyard). The worker shares only a LookupState with it, so the
// request may be destroyed while getaddrinfo still blocks: the loop never
// waits for the worker, and the worker's late result is dropped.
class DnsRequest {
 public:
  // The worker pool lookups share: threads are reused, not made per lookup.
  static constexpr char kThreadName[] = "ZQThread-DNS";

  // number: the causing resolver's number; tag: that resolver's tag (or an
  // HTTP-DNS query's prefix). manager: not owned, outlives the request.
  DnsRequest(int32_t number, DnsManager* manager, const std::string& tag, bool verbose);
  ~DnsRequest();
  DnsRequest(const DnsRequest&) = delete;
  DnsRequest& operator=(const DnsRequest&) = delete;

  // Launches the lookup. Every outcome reaches DnsManager::OnDnsRequestDone
  // exactly once, from the loop and never inside Start: the worker's list,
  // or an empty list when the lookup could not start, failed, or took longer
  // than the manager's lookup time-out.
  void Start(const std::string& domain, int32_t ip_type);
  // The manager is going away: the worker's result will not be reported.
  void Cancel();

  int32_t number() const { return number_; }
  const std::string& domain() const { return domain_; }
  int32_t ip_type() const { return ip_type_; }
  const std::string& log_prefix() const { return log_prefix_; }
  // The system answered and had no address: not a lookup that gave up,
  // failed to start or threw.
  bool found_nothing() const { return found_nothing_; }

 private:
  struct LookupState;

  void OnLookupDone();
  void OnStartFailed();
  void OnLookupTimeout();
  // Reports once; the manager then takes the request off its registry.
  void Report(const std::vector<DnsIPAddr>& ips);
  // Detaches the worker from the wake-up event and frees the event.
  void DropWakeup();

  const int32_t number_;
  DnsManager* const manager_;  // not owned
  std::string log_prefix_;
  bool quiet_;
  std::string logger_name_;
  std::string domain_;
  int32_t ip_type_ = 0;
  bool reported_ = false;
  bool found_nothing_ = false;
  std::shared_ptr<LookupState> state_;  // shared with the worker thread
  std::unique_ptr<EventAsync> wakeup_;  // null after Cancel; freed under state_->mutex
  EventTimer failure_timer_;            // start failures, reported on the next turn
  EventTimer deadline_timer_;           // a lookup that never answers
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_DNS_REQUEST_H_
