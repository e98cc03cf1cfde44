/*
 * Stores one deadline per domain and ip type and compares it with the time the caller passes in.
 */
#include "quendix/netlib/http/dns_failed_lookups.h"

#include <iterator>
#include <limits>

namespace zq {

void DnsFailedLookups::Add(const std::string& domain, int32_t ip_type, uint64_t now_ms) {
  // Names that fail once each must not pile up: drop those whose time is up.
  for (auto it = until_ms_.begin(); it != until_ms_.end();) {
    it = it->second <= now_ms ? until_ms_.erase(it) : std::next(it);
  }
  // A repeated failure restarts the hold: failures at 1000 and 3000 hold the name until 8000.
  until_ms_[{domain, ip_type}] = now_ms + kHoldMs;
}

bool DnsFailedLookups::Has(const std::string& domain, int32_t ip_type, uint64_t now_ms) const {
  auto it = until_ms_.find({domain, ip_type});
  return it != until_ms_.end() && now_ms < it->second;
}

void DnsFailedLookups::Remove(const std::string& domain, int32_t ip_type) {
  until_ms_.erase({domain, ip_type});
}

void DnsFailedLookups::Remove(const std::string& domain) {
  // Pairs sort by domain first, so the domain's ip types form one run starting here.
  auto it = until_ms_.lower_bound({domain, std::numeric_limits<int32_t>::min()});
  while (it != until_ms_.end() && it->first.first == domain) it = until_ms_.erase(it);
}

}  // namespace zq
