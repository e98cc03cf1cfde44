#ifndef QUENDIX_SRC_CORE_PROXY_ORIGIN_REQUEST_FIELDS_H_
#define QUENDIX_SRC_CORE_PROXY_ORIGIN_REQUEST_FIELDS_H_

#include "quendix/netlib/http/header_map.h"
#include "quendix/src/core/proxy/origin_cookie_scope.h"

namespace zq {

// The player's request fields as every road forwards them to the origin.
// Pure functions.

// Drops the fields of the player's hop to the proxy: Connection and every
// field it names, Keep-Alive, Proxy-Connection, TE, Trailer,
// Transfer-Encoding, Upgrade and Proxy-Authorization. Forwarded, an Upgrade
// could turn the origin's connection into another protocol (101), and the
// proxy's own credentials would reach the origin.
void DropHopByHopFields(HeaderMap* headers);

// DropHopByHopFields, and the Cookie header cut to the cookies of the
// origin's scheme (OriginCookieHeader); no Cookie when none is left.
void PrepareOriginRequestFields(OriginScheme scheme, HeaderMap* headers);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_ORIGIN_REQUEST_FIELDS_H_
