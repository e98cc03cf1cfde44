#ifndef QUENDIX_NETLIB_HTTP_CONNECTION_TARGET_H_
#define QUENDIX_NETLIB_HTTP_CONNECTION_TARGET_H_

#include <string>

#include "quendix/netlib/http/http_target.h"

namespace zq {

// The client's target as a connection and the idle pool see it: the parsed
// URL target with its resolved address, plus the local address to bind.
struct ConnectionTarget : HttpTarget {
  std::string bind_address;  // empty: no bind

  // address + ":" + port + ":" + host; part of every connection's name.
  std::string ToString() const;
  // Whether a pooled connection made for `other` may serve this target:
  // schema, host, port and bind address equal. The resolved address is not
  // compared, so a pooled connection serves any later resolution.
  bool SameEndpoint(const ConnectionTarget& other) const;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_CONNECTION_TARGET_H_
