/*
 * Resolves names for one event loop, letting concurrent askers share lookups. StartResolve
 * registers a resolver in waiting_ if it wants the result, then hands its domain to an HTTP-DNS
 * query or starts or joins a system lookup. The result handlers store addresses in the caches
 * first and then deliver them by matching domain and ip type against waiting_. When an HTTP-DNS
 * query fails or has no address for a domain, a system lookup takes over and serves the same
 * waiting resolvers. Finished lookups and queries pass through graveyard_ instead of being freed
 * on the spot.
 */
#include "quendix/netlib/http/dns_manager.h"

#include <limits>
#include <utility>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/dns_resolver.h"
#include "quendix/netlib/http/http_dns_request.h"
#include "quendix/netlib/log/logger.h"

// Lines a resolver writes under its own prefix and quiet flag while the
// manager routes it.
#define RLOG(resolver, level, ...)                                                         \
  do {                                                                                     \
    if (!(resolver)->quiet() && ::lm::GetLevel() >= (level)) {                             \
      ::lm::Logger::Log(::lm::DefaultLogger(), (level), logger_name_.c_str(), LM_SOURCE_FILE, \
                        __LINE__, __VA_ARGS__);                                            \
    }                                                                                      \
  } while (0)

namespace zq {

DnsManager::DnsManager(struct event_base* base, std::string tag, bool quiet,
                       std::string logger_name, NowMsFn now_ms, SystemLookupFn lookup)
    : base_(base),
      log_prefix_(std::move(tag) + kTag),
      quiet_(quiet),
      logger_name_(std::move(logger_name)),
      now_ms_(now_ms ? std::move(now_ms) : NowMsFn(&GetSteadyTimeMs)),
      system_lookup_(lookup ? std::move(lookup) : SystemLookupFn(&DefaultSystemLookup)) {
  graveyard_.Init(base_);
  NLOG(lm::kInfo, "%s CREATE", log_prefix_.c_str());
}

DnsManager::~DnsManager() {
  // First, while the registries are intact: a query's client removes its own
  // resolver from waiting_ as it goes.
  std::map<HttpDnsRequest*, std::unique_ptr<HttpDnsRequest>> queries;
  // With the registry emptied first, a query that tries to retire itself during the teardown is
  // not found and nothing happens, instead of the map changing under the loop below.
  queries.swap(http_dns_requests_);
  for (auto& entry : queries) entry.second->Abandon();
  queries.clear();
  graveyard_.Clear();
  // A lookup's worker may still be blocked in the system call, so each request is cancelled before
  // it is freed.
  for (auto& entry : requests_) entry.second->Cancel();
  requests_.clear();
  NLOG(lm::kInfo, "%s DELETE", log_prefix_.c_str());
}

// Merges into the addresses already pinned instead of replacing them. Duplicates are found by
// comparing the text of the address, so two spellings of one IPv6 address are both kept. An empty
// list still creates an entry for the domain, which GetLocalHost answers like a missing one.
void DnsManager::AddLocalHost(const std::string& domain, const std::vector<DnsIPAddr>& ips) {
  std::vector<DnsIPAddr>& pinned = local_hosts_[domain];
  for (const DnsIPAddr& addr : ips) {
    bool present = false;
    for (const DnsIPAddr& have : pinned) {
      if (have.ip == addr.ip) {
        present = true;
        break;
      }
    }
    if (present) continue;
    pinned.push_back(addr);
    NLOG(lm::kDebug, "%s add local host, domain: %s, ip: %s.", log_prefix_.c_str(),
         domain.c_str(), addr.ip.c_str());
  }
}

void DnsManager::RemoveLocalHost(const std::string& domain) {
  auto it = local_hosts_.find(domain);
  if (it == local_hosts_.end()) return;
  NLOG(lm::kDebug, "%s remove local host, domain: %s", log_prefix_.c_str(), domain.c_str());
  local_hosts_.erase(it);
}

void DnsManager::ClearLocalHosts() {
  NLOG(lm::kDebug, "%s local host clear.", log_prefix_.c_str());
  local_hosts_.clear();
}

// Only the exact values 0 and 1 filter by family. With one IPv4 and one IPv6 address pinned, type
// 0 returns the first, type 1 the second, and any other value both.
std::vector<DnsIPAddr> DnsManager::GetLocalHost(const std::string& domain,
                                                int32_t ip_type) const {
  std::vector<DnsIPAddr> out;
  auto it = local_hosts_.find(domain);
  if (it == local_hosts_.end()) return out;
  for (const DnsIPAddr& addr : it->second) {
    if (ip_type == kDnsIpv4 && addr.family != 0) continue;
    if (ip_type == kDnsIpv6 && addr.family != 1) continue;
    out.push_back(addr);
  }
  return out;
}

bool DnsManager::AnswersEmptyFromMemory(const std::string& domain, int32_t ip_type) {
  // The order of DnsResolver::DoResolve; any address literal is left out.
  if (domain.empty() || IsIpv4Address(domain) || IsIpv6Address(domain)) return false;
  if (!GetLocalHost(domain, ip_type).empty()) return false;
  // Presence is enough to tell that there are addresses: UpdateCache stores no empty list, and
  // RemoveIpFromCache drops an entry that becomes empty.
  if (GetCache(ip_type).count(domain) != 0) return false;
  return LookupFailedLately(domain, ip_type);
}

DnsCache& DnsManager::GetCache(int32_t ip_type) {
  if (ip_type == kDnsIpv4) return ipv4_cache_;
  if (ip_type == kDnsIpv6) return ipv6_cache_;
  return both_cache_;
}

// Replaces the whole list and restarts the entry's age. An empty result is ignored, so a failed
// refresh leaves the older addresses in use.
void DnsManager::UpdateCache(const std::string& domain, const std::vector<DnsIPAddr>& ips,
                             int32_t ip_type, int32_t source) {
  if (domain.empty() || ips.empty()) return;
  // A success ends the hold for this ip type only; a failure held for another type of the same
  // domain stays.
  failed_lookups_.Remove(domain, ip_type);
  DnsCacheEntry& entry = GetCache(ip_type)[domain];
  entry.ips = ips;
  entry.updated = NowMs();
  entry.source = source;
}

void DnsManager::ClearCache(const std::string& domain, const std::string& ip) {
  if (domain.empty()) {
    NLOG(lm::kDebug, "%s clear all caches.", log_prefix_.c_str());
    ipv4_cache_.clear();
    ipv6_cache_.clear();
    both_cache_.clear();
    failed_lookups_.Clear();
    return;
  }
  if (ip.empty()) {
    NLOG(lm::kDebug, "%s clear cache for '%s'", log_prefix_.c_str(), domain.c_str());
    ipv4_cache_.erase(domain);
    ipv6_cache_.erase(domain);
    both_cache_.erase(domain);
    failed_lookups_.Remove(domain);
    return;
  }
  NLOG(lm::kDebug, "%s clear cache for '%s', ip '%s'", log_prefix_.c_str(), domain.c_str(),
       ip.c_str());
  // The both cache can hold either family, so it is searched whatever the address is, while the
  // other two need only the one that fits. Failed lookups stay as they are here, since dropping
  // one address says nothing about them.
  RemoveIpFromCache(&both_cache_, domain, ip);
  RemoveIpFromCache(IsIpv6Address(ip) ? &ipv6_cache_ : &ipv4_cache_, domain, ip);
}

void DnsManager::RemoveIpFromCache(DnsCache* cache, const std::string& domain,
                                   const std::string& ip) {
  auto it = cache->find(domain);
  if (it == cache->end()) return;
  std::vector<DnsIPAddr>& ips = it->second.ips;
  for (auto addr = ips.begin(); addr != ips.end(); ++addr) {
    if (addr->ip == ip) {
      ips.erase(addr);
      break;
    }
  }
  // Removing the last address must remove the entry too, because entries are never empty and a
  // cached domain counts as resolved.
  if (!ips.empty()) return;
  NLOG(lm::kDebug, "%s cache for '%s' is empty after clear ip '%s', delete cache.",
       log_prefix_.c_str(), domain.c_str(), ip.c_str());
  cache->erase(it);
}

void DnsManager::AddDenyIp(const std::string& domain, const std::string& ip,
                           uint64_t duration_ms) {
  NLOG(lm::kDebug, "%s add deny ip:'%s' domain:'%s' duration:%llu", log_prefix_.c_str(),
       ip.c_str(), domain.c_str(), static_cast<unsigned long long>(duration_ms));
  if (domain.empty() || ip.empty() || duration_ms == 0) {
    NLOG(lm::kWarn, "%s invalid deny arguments, ignore it.", log_prefix_.c_str());
    return;
  }
  uint64_t now = NowMs();
  // Saturate: "deny for ever" must not wrap into the past.
  uint64_t until = duration_ms > std::numeric_limits<uint64_t>::max() - now
                       ? std::numeric_limits<uint64_t>::max()
                       : now + duration_ms;
  // Denying an address again replaces its deadline, even with an earlier one, so an address has at
  // most one entry per domain. At time 5000 a duration of 1000 gives 6000: the address is still
  // denied at 6000 and free from 6001.
  std::vector<DnsDenyEntry>& entries = deny_ips_[domain];
  for (DnsDenyEntry& entry : entries) {
    if (entry.ip == ip) {
      entry.until = until;
      return;
    }
  }
  entries.push_back(DnsDenyEntry{ip, until});
}

void DnsManager::RemoveDenyIp(const std::string& domain, const std::string& ip) {
  NLOG(lm::kDebug, "%s remove deny ip:'%s' domain:'%s'", log_prefix_.c_str(), ip.c_str(),
       domain.c_str());
  auto it = deny_ips_.find(domain);
  if (it == deny_ips_.end()) {
    NLOG(lm::kDebug, "%s deny ip list for '%s' not exists.", log_prefix_.c_str(),
         domain.c_str());
    return;
  }
  if (ip.empty()) {
    deny_ips_.erase(it);
    return;
  }
  std::vector<DnsDenyEntry>& entries = it->second;
  // The list may be left empty here; the next FilterDenyIps call for the domain erases it.
  for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
    if (entry->ip == ip) {
      entries.erase(entry);
      return;
    }
  }
}

// Drops expired entries while it searches, but stops at the match, so expired entries behind it
// stay until a later search gets that far. No timer is needed to clean the list.
bool DnsManager::IsIpDenied(const std::string& domain, std::vector<DnsDenyEntry>* entries,
                            const std::string& ip) {
  uint64_t now = NowMs();
  for (auto entry = entries->begin(); entry != entries->end();) {
    if (entry->until < now) {
      NLOG(lm::kDebug, "%s deny ip '%s' for '%s' expired.", log_prefix_.c_str(),
           entry->ip.c_str(), domain.c_str());
      entry = entries->erase(entry);
      continue;
    }
    if (entry->ip == ip) return true;
    ++entry;
  }
  return false;
}

// With A and B resolved and A denied, the result is B; with both denied it is A alone, the first
// in the given order. A domain without a deny list gets its addresses back unchanged.
std::vector<DnsIPAddr> DnsManager::FilterDenyIps(const std::string& domain,
                                                 const std::vector<DnsIPAddr>& ips) {
  auto it = deny_ips_.find(domain);
  if (it == deny_ips_.end()) return ips;
  std::vector<DnsIPAddr> kept;
  for (const DnsIPAddr& addr : ips) {
    if (IsIpDenied(domain, &it->second, addr.ip)) {
      NLOG(lm::kDebug, "%s filter deny ip '%s' for '%s'", log_prefix_.c_str(), addr.ip.c_str(),
           domain.c_str());
      continue;
    }
    kept.push_back(addr);
  }
  // The searches above may have expired the last denial. The list can be erased only now, after
  // the loop that passes it to IsIpDenied on each round.
  if (it->second.empty()) {
    NLOG(lm::kDebug, "%s deny ip list for '%s' is empty now, erase it.", log_prefix_.c_str(),
         domain.c_str());
    deny_ips_.erase(it);
  }
  if (kept.empty() && !ips.empty()) {
    NLOG(lm::kWarn, "%s dns ips count is 0 after filter, return first ip in result for use.",
         log_prefix_.c_str());
    kept.push_back(ips.front());
  }
  return kept;
}

// For A, B, C, successive calls return A B C, then B C A, then C A B, then A B C again. The
// counter belongs to the domain, so calls for different ip types advance the same one, and the
// modulo uses the current list length. An empty list does not advance it.
std::vector<DnsIPAddr> DnsManager::RotateIps(const std::string& domain,
                                             const std::vector<DnsIPAddr>& ips) {
  if (ips.empty()) return ips;
  uint32_t& counter = rotation_counters_[domain];
  uint32_t c = counter++;
  size_t n = ips.size();
  size_t shift = c % n;
  if (shift == 0) return ips;
  std::vector<DnsIPAddr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(ips[(i + shift) % n]);
  return out;
}

// The registry is ordered by request address, not by name, so this has to be a linear scan.
DnsRequest* DnsManager::FindRequest(const std::string& domain, int32_t ip_type) const {
  for (const auto& entry : requests_) {
    if (entry.first->domain() == domain && entry.first->ip_type() == ip_type) return entry.first;
  }
  return nullptr;
}

void DnsManager::StartResolve(DnsResolver* resolver, bool wait) {
  // Without wait the lookup still runs and fills the cache, but this resolver gets no callback.
  if (wait) waiting_.insert(resolver);
  if (resolver->use_http_dns() && http_context_ && http_dns_config_) {
    NLOG(lm::kDebug, "%s use http dns first", log_prefix_.c_str());
    if (http_dns_starter_) {
      http_dns_starter_(resolver);
    } else {
      StartHttpDns(resolver);
    }
    return;
  }
  resolver->clear_use_http_dns();
  // Joining takes no further step: OnDnsRequestDone finds its receivers by domain and ip type, so
  // being in waiting_ is enough. Both must match, as an IPv4 lookup cannot answer a request for
  // IPv6.
  if (DnsRequest* running = FindRequest(resolver->domain(), resolver->ip_type())) {
    RLOG(resolver, lm::kDebug, "%s already has request:%d for domain:%s, just waiting.",
         resolver->log_prefix().c_str(), running->number(), resolver->domain().c_str());
    return;
  }
  RLOG(resolver, lm::kDebug, "%s start new request for domain:%s",
       resolver->log_prefix().c_str(), resolver->domain().c_str());
  StartSystemLookup(resolver->number(), resolver->tag(), !resolver->quiet(), resolver->domain(),
                    resolver->ip_type());
}

// Batches domains: several resolvers can share one query as long as it accepts another domain.
// CanAddDomain decides that, and a new query is created only when each pending one declines.
void DnsManager::StartHttpDns(DnsResolver* resolver) {
  for (auto& entry : http_dns_requests_) {
    HttpDnsRequest* query = entry.first;
    if (query->CanAddDomain(resolver->domain())) {
      query->AddDomain(resolver->number(), resolver->domain(), resolver->ip_type());
      return;
    }
  }
  auto query = std::make_unique<HttpDnsRequest>(this, resolver->tag(), !resolver->quiet());
  query->AddDomain(resolver->number(), resolver->domain(), resolver->ip_type());
  AddHttpDnsRequest(std::move(query));
}

void DnsManager::AddHttpDnsRequest(std::unique_ptr<HttpDnsRequest> query) {
  HttpDnsRequest* key = query.get();
  http_dns_requests_[key] = std::move(query);
}

// Ownership moves to the graveyard before the map slot is erased, so the query outlives the
// callback it is reporting from. A query that is not registered is ignored.
void DnsManager::RetireHttpDnsRequest(HttpDnsRequest* query) {
  auto it = http_dns_requests_.find(query);
  if (it == http_dns_requests_.end()) return;
  graveyard_.Bury(std::move(it->second));
  http_dns_requests_.erase(it);
}

void DnsManager::StartSystemLookup(int32_t number, const std::string& tag, bool verbose,
                                   const std::string& domain, int32_t ip_type) {
  auto request = std::make_unique<DnsRequest>(number, this, tag, verbose);
  request->Start(domain, ip_type);
  // Once registered, the lookup can be found by FindRequest, and later resolvers for the same name
  // join it.
  AddRequest(std::move(request));
}

void DnsManager::AddRequest(std::unique_ptr<DnsRequest> request) {
  DnsRequest* key = request.get();
  requests_[key] = std::move(request);
}

void DnsManager::RemoveRequest(DnsRequest* request) {
  auto it = requests_.find(request);
  if (it == requests_.end()) return;
  graveyard_.Bury(std::move(it->second));
  requests_.erase(it);
}

// Stores the outcome, then answers each waiting resolver that matches, and retires the request
// last. The cache is updated before the callbacks so that a resolver started from one of them can
// already find the addresses.
void DnsManager::OnDnsRequestDone(const std::vector<DnsIPAddr>& ips, DnsRequest* request) {
  // Copies: callbacks below may start lookups, but never free this request
  // (it is freed from the graveyard only after RemoveRequest).
  const std::string domain = request->domain();
  const int32_t ip_type = request->ip_type();
  // An empty list alone is not remembered as a failure: a lookup that timed out also delivers one,
  // and that says nothing about the name.
  if (request->found_nothing()) {
    failed_lookups_.Add(domain, ip_type, NowMs());
  } else if (!ips.empty()) {
    UpdateCache(domain, ips, ip_type, kDnsSourceSystem);
  }
  for (;;) {
    // Rescan from the start each time: a callback may destroy other waiting
    // resolvers, which removes them from the set.
    DnsResolver* next = nullptr;
    for (DnsResolver* resolver : waiting_) {
      if (resolver->domain() == domain && resolver->ip_type() == ip_type) {
        next = resolver;
        break;
      }
    }
    if (!next) break;
    // Taken off the set before the call, because OnResult may destroy the resolver and the pointer
    // must not be used afterwards.
    waiting_.erase(next);
    next->OnResult(ips);
  }
  // The request stays registered through the callbacks, so a system lookup started there for the
  // same name and ip type joins it and is answered by the loop above.
  RemoveRequest(request);
}

void DnsManager::OnHttpDnsResult(const HttpDnsAnswer& answer, HttpDnsRequest* query) {
  // All addresses are cached before any resolver is called, so a callback that asks for another
  // domain of this answer can find it.
  for (const auto& entry : answer) {
    if (!entry.second.second.empty()) {
      UpdateCache(entry.first, entry.second.second, entry.second.first, kDnsSourceHttpDns);
    }
  }
  // Resolvers already sent to the system resolver in this walk: the walk
  // restarts after every delivery and must not start their lookups twice.
  std::set<DnsResolver*> sent_to_system;
  bool restart = true;
  while (restart) {
    restart = false;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      DnsResolver* resolver = *it;
      if (sent_to_system.count(resolver)) continue;
      auto found = answer.find(resolver->domain());
      // An answer holds one ip type per domain. Resolvers waiting for another type are left for
      // the lookup that serves them.
      if (found == answer.end() || found->second.first != resolver->ip_type()) continue;
      const std::vector<DnsIPAddr>& ips = found->second.second;
      if (ips.empty()) {
        NLOG(lm::kDebug, "%s http dns resolve empty %s, return to local dns",
             log_prefix_.c_str(), resolver->domain().c_str());
        // The resolver stays in waiting_, since OnDnsRequestDone will deliver the system result to
        // it. Starting the lookup does not change the set, so the walk can go on without a
        // restart.
        sent_to_system.insert(resolver);
        StartSystemLookup(resolver->number(), resolver->tag(), !resolver->quiet(),
                          resolver->domain(), found->second.first);
        continue;
      }
      // The erase invalidates the iterator and the callback may remove further resolvers, so the
      // walk begins again from the start.
      waiting_.erase(it);
      resolver->OnResult(ips);
      restart = true;
      break;
    }
  }
  RetireHttpDnsRequest(query);
}

void DnsManager::OnHttpDnsError(HttpDnsRequest* query, const HttpDnsDomains& domains,
                                const std::string& query_prefix, bool query_quiet) {
  NLOG(lm::kDebug, "%s http dns resolve error", log_prefix_.c_str());
  RetireHttpDnsRequest(query);
  // A copy to strike domains from. If a and b failed and a is already being looked up with the
  // same ip type, only b is started; resolvers waiting for a are answered by the running lookup.
  HttpDnsDomains left = domains;
  for (const auto& entry : requests_) {
    auto it = left.find(entry.first->domain());
    if (it != left.end() && it->second.second == entry.first->ip_type()) left.erase(it);
  }
  // No resolver is called here. Those waiting remain in waiting_ and hear from OnDnsRequestDone
  // when the system lookup ends.
  for (const auto& entry : left) {
    StartSystemLookup(entry.second.first, query_prefix, !query_quiet, entry.first,
                      entry.second.second);
  }
}

}  // namespace zq

#undef RLOG
