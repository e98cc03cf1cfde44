#ifndef QUENDIX_NETLIB_HTTP_DNS_DENY_ENTRY_H_
#define QUENDIX_NETLIB_HTTP_DNS_DENY_ENTRY_H_

#include <cstdint>
#include <string>

namespace zq {

// An address a domain must not use for a while. It applies while `until` is
// not earlier than the current time.
struct DnsDenyEntry {
  std::string ip;
  uint64_t until = 0;  // steady ms
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_DNS_DENY_ENTRY_H_
