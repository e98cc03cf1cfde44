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
//
// The scheme travels in the query, so an http and an https origin of one
// host share a prefix, and no Path keeps their cookies apart. An https
// origin's cookies therefore reach the player with kHttpsCookiePrefix before
// their names; of the player's Cookie header an https origin gets only those
// (prefix removed) and an http origin only the others. Each origin gets back
// exactly the cookies its own scheme set, so a session works on either, and
// a Secure cookie never travels to an http origin in the clear. An http
// origin's cookie whose name carries the prefix is not relayed: it would
// reach the https origin.

enum class OriginScheme { kHttp, kHttps };

constexpr char kHttpsCookiePrefix[] = "zqssl-";

// The scheme of the origin a proxy request target names.
OriginScheme OriginSchemeOf(const std::string& target);

// The cookie path an origin's cookie without a usable Path gets: the
// directory of the path the origin was asked for (up to its last "/"), or
// "/" when that path has no directory beneath the root.
std::string DefaultCookiePath(const std::string& origin_path);

// One Set-Cookie value as the player gets it: Path becomes prefix + the
// cookie's own path (the default path of origin_path when it has none, or
// one not starting with "/"; the root maps to prefix alone), every Domain is
// dropped, every other attribute stays as it was; an https origin's name
// gets kHttpsCookiePrefix in front. prefix is "/<host[:port]>" as the
// player's request names it. "" when prefix is no single path segment a
// cookie path can carry, the value has no name and value, or an http
// origin's name carries kHttpsCookiePrefix: the cookie is then not relayed.
std::string ScopeSetCookie(const std::string& value, const std::string& prefix,
                           const std::string& origin_path, OriginScheme scheme);

// Rewrites every Set-Cookie (kSetCookieSeparator) of an answer to the proxy
// request whose path (without query) is proxy_path,
// "/<host[:port]>/<origin path>", for an origin of `scheme`; drops those not
// relayed, all of them when proxy_path names no origin.
void ScopeOriginCookies(const std::string& proxy_path, OriginScheme scheme, HeaderMap* headers);

// The player's Cookie header as an origin of `scheme` gets it: only the
// cookies that scheme's origins set, as they set them. "" when none is left.
std::string OriginCookieHeader(const std::string& player_cookie, OriginScheme scheme);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_ORIGIN_COOKIE_SCOPE_H_
