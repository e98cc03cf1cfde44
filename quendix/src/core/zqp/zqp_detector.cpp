/*
 * Runs NAT detection as a chain of callbacks on the event loop. Start arms the timer, the timer
 * calls Resolve, and the resolver's answer passes through OnResolved to Detect, which hands the
 * server address to ZQPManager. The manager's NAT callback brings the answer to OnResult, which
 * either arms the timer for another round or stores the type. Between steps the state lives in
 * server_ip_, where empty means that resolving failed, and in retry_count_.
 */
#include "quendix/src/core/zqp/zqp_detector.h"

#include <algorithm>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/dns_resolver.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/zqp_config.h"
#include "quendix/src/core/zqp/zqp_manager.h"

namespace zq {

namespace {

const ZQPConfig& Config() { return LocalStaticConfig<ZQPConfig>::Instance(); }

}  // namespace

ZQPDetector::ZQPDetector(Context* context, ZQPManager* manager, bool ipv6)
    : context_(context), manager_(manager), tag_(ipv6 ? "[ZQPDetector6]" : "[ZQPDetector4]"), ipv6_(ipv6) {
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
  timer_.Init(context_->event_base_, [this] { Resolve(); });
  graveyard_.Init(context_->event_base_);
}

ZQPDetector::~ZQPDetector() {
  // The timer's callback captures this, so it stops first; otherwise it could start a new
  // resolution during teardown.
  timer_.Stop();
  resolver_.reset();
  graveyard_.Clear();
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
}

void ZQPDetector::Start() {
  if (context_->zqp_inited_ && Config().EnableDetect) {
    retry_count_ = 0;
    // A zero delay makes Resolve run from the loop, not inside the caller of Start.
    timer_.Start(0);
    return;
  }
  ZLOG(lm::kInfo, "%s detect is disabled.", tag_.c_str());
}

void ZQPDetector::Resolve() {
  const ZQPConfig& c = Config();
  ZLOG(lm::kInfo, "%s resolve '%s' begin.", tag_.c_str(), c.ZQPNatServiceDomain.c_str());
  graveyard_.Clear();
  resolver_ = std::make_unique<DnsResolver>(context_->dns_manager_.get(), tag_, false);
  // Negative settings are raised to 0 before the unsigned cast; -1 would otherwise become
  // 18446744073709551615.
  resolver_->set_refresh_age_ms(static_cast<uint64_t>(std::max<int64_t>(c.DomainCacheTimeout, 0)));
  resolver_->set_timeout_ms(static_cast<uint64_t>(std::max<int64_t>(c.DomainResolveTimeout, 0)));
  resolver_->set_use_http_dns(c.EnableHttpDns);
  resolver_->Resolve(
      c.ZQPNatServiceDomain,
      [this](int32_t code, const std::vector<DnsIPAddr>& ips) { OnResolved(code, ips); }, ipv6_ ? 1 : 0);
}

void ZQPDetector::OnResolved(int32_t code, const std::vector<DnsIPAddr>& ips) {
  const std::string& domain = Config().ZQPNatServiceDomain;
  if (code == 0 && !ips.empty()) {
    server_ip_ = ips.front().ip;
    ZLOG(lm::kInfo, "%s resolve '%s' to '%s'", tag_.c_str(), domain.c_str(), server_ip_.c_str());
  } else {
    if (code == 0) {
      ZLOG(lm::kWarn, "%s resolve no ips.", tag_.c_str());
    } else {
      ZLOG(lm::kError, "%s resolve failed: %d", tag_.c_str(), code);
    }
    server_ip_.clear();
  }
  Detect();
}

void ZQPDetector::Detect() {
  // Runs inside the resolver's callback: release it on the next turn.
  graveyard_.Bury(std::move(resolver_));
  const ZQPConfig& c = Config();
  if (server_ip_.empty()) {
    ZLOG(lm::kInfo, "%s resolve '%s' failed.", tag_.c_str(), c.ZQPNatServiceDomain.c_str());
    // A failed resolution counts as type 0, so it takes the same retry path as a failed detection.
    OnResult(std::string(), 0);
    return;
  }
  ZLOG(lm::kInfo, "%s detect with server %s:%u", tag_.c_str(), server_ip_.c_str(),
       static_cast<unsigned>(c.ZQPNatServicePort));
  if (!context_->zqp_inited_) {
    ZLOG(lm::kInfo, "%s zqp not init", tag_.c_str());
    return;
  }
  // The callback has to be set before the request, because DetectNatWithServer returns -1 when the
  // family has none.
  manager_->SetNatCallback([this](const std::string& address, NatType type) { OnResult(address, type); }, ipv6_);
  const int32_t rc = manager_->DetectNatWithServer(server_ip_, c.ZQPNatServicePort, ipv6_);
  if (rc != 0) {
    ZLOG(lm::kInfo, "%s detect error code: %d.", tag_.c_str(), rc);
    OnResult(std::string(), 0);
  }
}

void ZQPDetector::OnResult(const std::string& external_address, int32_t nat_type) {
  const ZQPConfig& c = Config();
  ZLOG(lm::kInfo, "%s external ip: %s", tag_.c_str(), external_address.c_str());
  if (nat_type == 0) {
    context_->dns_manager_->ClearCache(c.ZQPNatServiceDomain, server_ip_);
    // The count is compared before it is raised: with RetryMaxCount 2, the retries start at counts
    // 0 and 1, and the third failure falls through and stores 0.
    if (static_cast<int64_t>(retry_count_) < c.RetryMaxCount) {
      ZLOG(lm::kInfo, "%s detect nat type to 0, retry %zu time(s).", tag_.c_str(), retry_count_);
      ++retry_count_;
      timer_.Start(static_cast<uint64_t>(std::max<int64_t>(c.RetryInterval, 0)));
      return;
    }
  }
  retry_count_ = 0;
  (ipv6_ ? Platform::Instance().nat6_type_ : Platform::Instance().nat_type_) = nat_type;
  ZLOG(lm::kInfo, "%s nat type: %d", tag_.c_str(), nat_type);
}

}  // namespace zq
