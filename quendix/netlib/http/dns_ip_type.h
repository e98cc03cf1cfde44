#ifndef QUENDIX_NETLIB_HTTP_DNS_IP_TYPE_H_
#define QUENDIX_NETLIB_HTTP_DNS_IP_TYPE_H_

#include <cstdint>

namespace zq {

// Which address families a name resolution asks for. Also the HTTP client's
// `dns_ip_type` setting; any value other than 0 and 1 counts as both.
enum DnsIpType : int32_t {
  kDnsIpv4 = 0,
  kDnsIpv6 = 1,
  kDnsIpBoth = 2,
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_DNS_IP_TYPE_H_
