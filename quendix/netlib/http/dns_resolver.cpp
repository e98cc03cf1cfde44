#include "quendix/netlib/http/dns_resolver.h"

#include <utility>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/http/dns_ip_type.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/log/logger.h"

namespace zq {

DnsResolver::DnsResolver(DnsManager* manager, std::string tag, bool verbose)
    : number_(manager->NextResolverNumber()),
      manager_(manager),
      tag_(std::move(tag)),
      log_prefix_(tag_ + "[DnsRSV " + std::to_string(number_) + "]"),
      quiet_(!verbose),
      logger_name_(manager->logger_name()) {
  timeout_timer_.Init(manager_->event_base(), [this] { OnTimeout(); });
  start_timer_.Init(manager_->event_base(), [this] { DoResolve(); });
  NLOG(lm::kDebug, "%s CREATE", log_prefix_.c_str());
}

DnsResolver::~DnsResolver() {
  manager_->RemoveResolver(this);
  NLOG(lm::kDebug, "%s DELETE", log_prefix_.c_str());
  timeout_timer_.Stop();
  start_timer_.Stop();
}

int32_t DnsResolver::Resolve(const std::string& domain, Callback callback, int32_t ip_type) {
  if (domain.empty()) return kDnsResolveEmptyDomain;
  if (state_ == kResolving) return kDnsResolveBusy;
  domain_ = domain;
  callback_ = std::move(callback);
  ip_type_ = ip_type;
  NLOG(lm::kDebug, "%s will resolve '%s' (type: %d)", log_prefix_.c_str(), domain_.c_str(),
       ip_type_);
  start_timer_.Start(0, 0);
  state_ = kResolving;
  return kDnsResolveStarted;
}

void DnsResolver::DoResolve() {
  bool is_v6 = IsIpv6Address(domain_);
  bool is_v4 = !is_v6 && IsIpv4Address(domain_);
  if ((is_v6 && ip_type_ != kDnsIpv4) || (is_v4 && ip_type_ != kDnsIpv6)) {
    NLOG(lm::kDebug, "%s domain '%s' is already %s address.", log_prefix_.c_str(),
         domain_.c_str(), is_v6 ? "IPv6" : "IPv4");
    Finish(kDnsResolveOk, {DnsIPAddr{domain_, static_cast<uint8_t>(is_v6 ? 1 : 0)}});
    return;
  }

  std::vector<DnsIPAddr> pinned = manager_->GetLocalHost(domain_, ip_type_);
  if (!pinned.empty()) {
    NLOG(lm::kDebug, "%s found local host for domain '%s'", log_prefix_.c_str(),
         domain_.c_str());
    Finish(kDnsResolveOk, pinned);
    return;
  }

  DnsCache& cache = manager_->GetCache(ip_type_);
  auto cached = cache.find(domain_);
  if (cached != cache.end()) {
    NLOG(lm::kDebug, "%s found cache for domain '%s'", log_prefix_.c_str(), domain_.c_str());
    // Copy first: the background refresh must not race the list we deliver.
    std::vector<DnsIPAddr> ips = cached->second.ips;
    uint64_t now = manager_->NowMs();
    uint64_t updated = cached->second.updated;
    // "updated + age < now", written so that a huge age cannot wrap.
    // A refresh that just found nothing is not asked again at once.
    if (now > updated && now - updated > refresh_age_ms_ &&
        !manager_->LookupFailedLately(domain_, ip_type_)) {
      NLOG(lm::kDebug, "%s cache expired, start new request for domain '%s', but still use old cache.",
           log_prefix_.c_str(), domain_.c_str());
      manager_->StartResolve(this, /*wait=*/false);
    }
    Finish(kDnsResolveOk, ips);
    return;
  }

  if (manager_->LookupFailedLately(domain_, ip_type_)) {
    NLOG(lm::kDebug, "%s lookup of '%s' found nothing lately, answer empty.", log_prefix_.c_str(),
         domain_.c_str());
    Finish(kDnsResolveOk, {});
    return;
  }
  NLOG(lm::kDebug, "%s start new request for '%s'", log_prefix_.c_str(), domain_.c_str());
  manager_->StartResolve(this, /*wait=*/true);
  // A time-out of 0 means the owner keeps its own; the manager's cap still
  // bounds the wait so that no resolution is left hanging for ever.
  uint64_t wait_ms = timeout_ms_ != 0 ? timeout_ms_ : manager_->max_resolve_wait_ms();
  if (wait_ms != 0) timeout_timer_.Start(wait_ms, 0);
}

void DnsResolver::OnResult(const std::vector<DnsIPAddr>& ips) {
  state_ = kDone;
  NLOG(lm::kDebug, "%s resolve '%s' finished", log_prefix_.c_str(), domain_.c_str());
  timeout_timer_.Stop();
  Finish(kDnsResolveOk, ips);
}

void DnsResolver::OnTimeout() {
  state_ = kTimedOut;
  NLOG(lm::kWarn, "%s resolve '%s' timeout", log_prefix_.c_str(), domain_.c_str());
  manager_->RemoveResolver(this);
  Finish(kDnsResolveTimeout, {});
}

void DnsResolver::Finish(int32_t code, const std::vector<DnsIPAddr>& ips) {
  if (state_ == kResolving) state_ = kDone;
  std::vector<DnsIPAddr> result = manager_->FilterDenyIps(domain_, ips);
  if (rotate_) {
    NLOG(lm::kDebug, "%s rotate ips before callback.", log_prefix_.c_str());
    if (!result.empty()) result = manager_->RotateIps(domain_, result);
  }
  // The callback may destroy this resolver or start its next resolution
  // (replacing callback_): call a copy and touch nothing afterwards.
  Callback callback = callback_;
  if (callback) callback(code, result);
}

}  // namespace zq
