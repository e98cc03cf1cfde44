#ifndef QUENDIX_NETLIB_HTTP_DNS_IP_ADDR_H_
#define QUENDIX_NETLIB_HTTP_DNS_IP_ADDR_H_

#include <cstdint>
#include <string>

namespace zq {

// One resolved address, as resolvers deliver it and clients connect to it.
struct DnsIPAddr {
  std::string ip;      // textual address, no brackets
  uint8_t family = 0;  // 0 IPv4, 1 IPv6
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_DNS_IP_ADDR_H_
