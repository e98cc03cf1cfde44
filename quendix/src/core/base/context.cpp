// The Context's members that need nothing above the base folder. The
// constructor, which builds every manager, and the calls into those managers
// are the composition root's (core/context.cpp).
#include "quendix/src/core/base/context.h"

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/url_utils.h"

namespace zq {

void Context::AsyncInitZqp() {
  ZLOG(lm::kInfo, "[Context] async init zqp");
  // Once zqp_manager_ exists the call only logs; until then a zero delay leaves the init to the
  // timer's callback.
  if (!zqp_manager_) zqp_init_timer_.Start(0);
}

void Context::AsyncStartNatDetect() { nat_detect_timer_.Start(0); }

void Context::AsyncInitTrackerCluster() {
  ZLOG(lm::kInfo, "[Context] async init tracker cluster, but not find cluster");
}

void Context::AsyncInitZqtp() {}

// Sorts the addresses by family and writes up to three cache entries, told apart by the third
// argument: 0 for IPv4, 1 for IPv6, 2 for both in the caller's order. Two IPv4 and one IPv6
// address give lists of 2, 1 and 3. An empty list makes no UpdateCache call, so it can't be used
// to clear a domain.
void Context::SetDomainIps(const std::string& domain, const std::vector<std::string>& ips) {
  std::vector<DnsIPAddr> v4;
  std::vector<DnsIPAddr> v6;
  std::vector<DnsIPAddr> both;
  for (const std::string& ip : ips) {
    DnsIPAddr addr;
    addr.ip = ip;
    addr.family = IsIpv6Address(ip) ? 1 : 0;
    (addr.family == 1 ? v6 : v4).push_back(addr);
    both.push_back(addr);
  }
  if (!v4.empty()) dns_manager_->UpdateCache(domain, v4, 0, 1);
  if (!v6.empty()) dns_manager_->UpdateCache(domain, v6, 1, 1);
  if (!both.empty()) dns_manager_->UpdateCache(domain, both, 2, 1);
}

// Keeps a sliding window per kind: with max_samples 3, rates 5, 6, 7, 8 leave 6, 7, 8. A
// max_samples of 0 leaves an empty deque behind.
void Context::AddDripRate(int32_t kind, uint32_t rate, uint32_t max_samples) {
  std::deque<uint32_t>& samples = drip_rates_[kind];
  samples.push_back(rate);
  while (samples.size() > max_samples) samples.pop_front();
}

uint64_t Context::GetAverageDripRate(int32_t kind) const {
  auto it = drip_rates_.find(kind);
  // The empty test guards the division below, since a kind can have an entry without samples.
  if (it == drip_rates_.end() || it->second.empty()) return 0;
  uint64_t sum = 0;
  for (uint32_t rate : it->second) sum += rate;
  // Integer division rounds down: 10 and 15 average 12.
  return sum / it->second.size();
}

void Context::QueueUiValue(const char* url, uint32_t key, int64_t value) {
  if (key > kUiMaxKey) return;
  std::string url_text = url != nullptr ? url : "";
  std::lock_guard<std::mutex> lock(ui_mutex_);
  if (!url_text.empty()) {
    // A newer value for the same URL and key overwrites the old one in place, so the reader gets
    // just the latest, at the position of the first.
    auto range = ui_url_values_.equal_range(url_text);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.first == static_cast<int32_t>(key)) {
        it->second.second = value;
        return;
      }
    }
    // The hint is the end of this URL's range, so the new entry lands behind the URL's earlier
    // ones and keeps the queue order.
    ui_url_values_.emplace_hint(range.second, url_text,
                                std::make_pair(static_cast<int32_t>(key), value));
  } else {
    // Values without a URL aren't merged; repeats of a key stay in order.
    ui_values_.emplace_back(static_cast<int32_t>(key), value);
  }
  ui_event_.Activate();
}

void Context::QueueUiString(const char* url, uint32_t key, std::string value) {
  if (key > kUiMaxKey) return;
  std::lock_guard<std::mutex> lock(ui_mutex_);
  // Strings are stored only when no URL is given; one with a URL is dropped, though the event
  // still fires.
  if (url == nullptr || url[0] == '\0') {
    ui_strings_.emplace_back(static_cast<int32_t>(key), std::move(value));
  }
  ui_event_.Activate();
}

void Context::SetStuckInfo(const std::string& url, uint64_t ms) {
  std::string task_id;
  if (!UrlUtils::ParseTaskId(url, &task_id, true) || task_id.empty()) return;
  ZLOG(lm::kDebug, "[Context] set stuck task id: %s, stuck time %llu", lm::UrlForLog(task_id).c_str(),
       static_cast<unsigned long long>(ms));
  // Adds to the entry in place: stalls of 300 and 200 ms give count 2 and total 500.
  if (StuckInfo* info = stuck_infos_.Find(task_id)) {
    info->count += 1;
    info->total_ms += ms;
    ZLOG(lm::kDebug, "[Context] total stuck count %zu, total stuck time %llu",
         static_cast<size_t>(info->count), static_cast<unsigned long long>(info->total_ms));
    return;
  }
  stuck_infos_.Put(task_id, StuckInfo{1, ms});
}

StuckInfo Context::TakeStuckInfo(const std::string& task_id) {
  // Starts at zero, which the caller gets if Take fills nothing in.
  StuckInfo info;
  stuck_infos_.Take(task_id, &info);
  return info;
}

// The composition root sets these when it builds the managers they reach.

bool Context::HasProxyTask() const { return upcalls_.has_proxy_task ? upcalls_.has_proxy_task() : false; }

// Calling an empty std::function throws, so this and the other upcalls test first and do nothing
// while unset.
void Context::DisableProxyByException() {
  if (upcalls_.disable_proxy_by_exception) upcalls_.disable_proxy_by_exception();
}

void Context::ShuffleDnsIpCache() {
  if (upcalls_.shuffle_dns_ip_cache) upcalls_.shuffle_dns_ip_cache();
}

void Context::OnNetworkChanged(int32_t type) {
  if (upcalls_.network_changed) upcalls_.network_changed(type);
}

}  // namespace zq
