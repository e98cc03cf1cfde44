#ifndef QUENDIX_SRC_CORE_PROXY_ORIGIN_COOKIE_SCOPE_H_
#define QUENDIX_SRC_CORE_PROXY_ORIGIN_COOKIE_SCOPE_H_

#include <string>

#include "quendix/netlib/http/header_map.h"

namespace zq {

// Every origin reaches the player through one host, the proxy, so a player
// keeps the cookies of all origins in one jar. A cookie an origin sets is
// scoped to that origin's part of the proxy's paths, "/<host[:port]>", and
// carries no Domain, so the player sends it back only on requests for that
// origin. Pure functions.

// The cookie path an origin's cookie without a usable Path gets: the
// directory of the path the origin was asked for (up to its last "/"), or
// "/" when that path has no directory beneath the root.
std::string DefaultCookiePath(const std::string& origin_path);

// One Set-Cookie value as the player gets it: Path becomes prefix + the
// cookie's own path (the default path of origin_path when it has none, or
// one not starting with "/"; the root maps to prefix alone), every Domain is
// dropped, every other attribute stays as it was. prefix is "/<host[:port]>"
// as the player's request names it. "" when prefix is no single path
// segment a cookie path can carry, or the value has no name and value: the
// cookie is then not relayed.
std::string ScopeSetCookie(const std::string& value, const std::string& prefix,
                           const std::string& origin_path);

// Rewrites the Set-Cookie of an answer to the proxy request whose path
// (without query) is proxy_path, "/<host[:port]>/<origin path>"; drops it
// when proxy_path names no origin.
void ScopeOriginCookies(const std::string& proxy_path, HeaderMap* headers);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_ORIGIN_COOKIE_SCOPE_H_
