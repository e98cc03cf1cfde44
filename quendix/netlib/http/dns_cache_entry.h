#ifndef QUENDIX_NETLIB_HTTP_DNS_CACHE_ENTRY_H_
#define QUENDIX_NETLIB_HTTP_DNS_CACHE_ENTRY_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quendix/netlib/http/dns_ip_addr.h"

namespace zq {

// Where a cached resolution came from; playback reads it back.
enum DnsSource : int32_t {
  kDnsSourceSystem = 0,   // the operating system's resolver
  kDnsSourcePreset = 1,   // given by the host application or the configuration
  kDnsSourceHttpDns = 2,  // the HTTP-DNS service
};

// The cached resolution of one domain. Entries never expire by themselves:
// each resolver decides when one is old enough to refresh in the background.
struct DnsCacheEntry {
  std::vector<DnsIPAddr> ips;  // stored order, never empty
  uint64_t updated = 0;        // steady ms of the last store
  int32_t source = kDnsSourceSystem;
};

// One cache per ip type, keyed by domain (compared byte by byte).
using DnsCache = std::map<std::string, DnsCacheEntry>;

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_DNS_CACHE_ENTRY_H_
