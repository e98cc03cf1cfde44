#ifndef QUENDIX_NETLIB_HTTP_DNS_FAILED_LOOKUPS_H_
#define QUENDIX_NETLIB_HTTP_DNS_FAILED_LOOKUPS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace zq {

// Names whose system lookup found nothing lately, per ip type. For a while
// they are answered empty without asking the system again: a missing name
// that every request asks for would otherwise cost a lookup each. Entries
// are dropped once their time is up. Fed the time; no clock of its own.
class DnsFailedLookups {
 public:
  // Long enough to spare a burst of requests, short enough that a name that
  // comes back (a network that returns) is not missed for long.
  static constexpr uint64_t kHoldMs = 5000;

  void Add(const std::string& domain, int32_t ip_type, uint64_t now_ms);
  // Held from the failure until kHoldMs later, that moment excluded.
  bool Has(const std::string& domain, int32_t ip_type, uint64_t now_ms) const;
  void Remove(const std::string& domain, int32_t ip_type);
  // Every ip type of the domain.
  void Remove(const std::string& domain);
  void Clear() { until_ms_.clear(); }
  size_t size() const { return until_ms_.size(); }

 private:
  // (domain, ip type) -> the time the failure stops being held.
  std::map<std::pair<std::string, int32_t>, uint64_t> until_ms_;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_DNS_FAILED_LOOKUPS_H_
