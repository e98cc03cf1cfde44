/*
 * Translates cookies between origins and the player, in both directions. On the way out,
 * ScopeOriginCookies splits the joined Set-Cookie values and has ScopeSetCookie rewrite each one
 * for the origin's path and scheme. On the way back, OriginCookieHeader picks the pairs of one
 * scheme from the player's Cookie header and undoes the name prefix. The two directions must agree
 * on that prefix, and on how a cookie without a name is written. No state is kept between calls.
 */
#include "quendix/src/core/proxy/origin_cookie_scope.h"

#include <cctype>
#include <cstring>

#include "quendix/src/core/base/url_utils.h"

namespace zq {
namespace {

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// Compares without regard to case, but folds only name, so want must be given in lower case. Both
// must end together: "pat" and "paths" do not match "path".
bool NameIs(const std::string& name, const char* want) {
  size_t i = 0;
  for (; i < name.size() && want[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != want[i]) return false;
  }
  return i == name.size() && want[i] == '\0';
}

// A path segment that a Path attribute carries as it stands: no separator of
// the cookie's attributes, no control character, no second segment.
bool IsCookiePrefix(const std::string& prefix) {
  // A lone "/" is refused too, as it names no host.
  if (prefix.size() < 2 || prefix[0] != '/') return false;
  for (size_t i = 1; i < prefix.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(prefix[i]);
    if (c < 0x20 || c == 0x7f || c == ';' || c == '/') return false;
  }
  return true;
}

constexpr size_t kHttpsCookiePrefixBytes = sizeof(kHttpsCookiePrefix) - 1;

// The name of a cookie's name=value pair; a pair without "=" has no name
// (its text is the value).
std::string CookieName(const std::string& pair) {
  const size_t eq = pair.find('=');
  return eq == std::string::npos ? std::string() : Trim(pair.substr(0, eq));
}

// The match is exact in case; a name shorter than the prefix simply compares unequal.
bool HasHttpsPrefix(const std::string& name) {
  return name.compare(0, kHttpsCookiePrefixBytes, kHttpsCookiePrefix) == 0;
}

}  // namespace

OriginScheme OriginSchemeOf(const std::string& target) {
  std::string origin = target;
  UrlUtils::RestoreOriginUrl(&origin);
  return origin.compare(0, 8, "https://") == 0 ? OriginScheme::kHttps : OriginScheme::kHttp;
}

// "/a/b/c.ts" gives "/a/b"; "/c.ts", an empty path and one without a leading slash give "/".
std::string DefaultCookiePath(const std::string& origin_path) {
  if (origin_path.empty() || origin_path[0] != '/') return "/";
  const size_t last = origin_path.rfind('/');
  if (last == 0) return "/";
  return origin_path.substr(0, last);
}

// With prefix "/h", an https origin's "sid=1; Domain=x; Path=/a; Secure" becomes "zqssl-sid=1;
// Path=/h/a; Secure". The new Path is written right after the pair, and the kept attributes follow
// in their old order.
std::string ScopeSetCookie(const std::string& value, const std::string& prefix,
                           const std::string& origin_path, OriginScheme scheme) {
  if (!IsCookiePrefix(prefix)) return "";
  size_t end = value.find(';');
  std::string out = value.substr(0, end);
  if (Trim(out).empty()) return "";
  if (scheme == OriginScheme::kHttps) {
    // A nameless cookie keeps its value as the value of the prefix alone.
    out = kHttpsCookiePrefix + std::string(out.find('=') == std::string::npos ? "=" : "") + Trim(out);
  } else if (HasHttpsPrefix(CookieName(out))) {
    // Only the http branch gets here; an https name that already has the prefix just receives a
    // second one, and OriginCookieHeader removes one.
    return "";
  }
  std::string kept;
  // The last Path attribute is the one a client uses.
  std::string path;
  while (end != std::string::npos) {
    const size_t begin = end + 1;
    end = value.find(';', begin);
    const std::string attribute =
        Trim(value.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (attribute.empty()) continue;
    const size_t eq = attribute.find('=');
    // An attribute without "=", such as Secure, has eq at npos, so the whole text is its name.
    const std::string name = Trim(attribute.substr(0, eq));
    if (NameIs(name, "domain")) continue;
    if (NameIs(name, "path")) {
      // An empty Path after a usable one clears it, and the default path applies below.
      path = eq == std::string::npos ? "" : Trim(attribute.substr(eq + 1));
      continue;
    }
    kept += "; ";
    kept += attribute;
  }
  if (path.empty() || path[0] != '/') path = DefaultCookiePath(origin_path);
  // "/<host>" matches "/<host>" and "/<host>/...", never "/<host>x": the
  // origin's whole site and nothing else.
  out += "; Path=";
  out += prefix;
  // Path "/" adds nothing: "/h/" would not match a request for "/h" itself.
  if (path != "/") out += path;
  out += kept;
  return out;
}

void ScopeOriginCookies(const std::string& proxy_path, OriginScheme scheme, HeaderMap* headers) {
  auto it = headers->find(kSetCookieField);
  if (it == headers->end()) return;
  // The search starts at 1 to pass the leading slash: "/h:80/v/a.ts" splits into prefix "/h:80"
  // and origin path "/v/a.ts". Without a second slash the origin path stays empty, and cookies
  // default to the prefix alone.
  const size_t cut = proxy_path.find('/', 1);
  const std::string prefix = proxy_path.substr(0, cut);
  const std::string origin_path = cut == std::string::npos ? "" : proxy_path.substr(cut);
  std::string scoped;
  if (!proxy_path.empty() && proxy_path[0] == '/') {
    const std::string& values = it->second;
    size_t begin = 0;
    for (;;) {
      const size_t end = values.find(kSetCookieSeparator, begin);
      const std::string one = ScopeSetCookie(
          values.substr(begin, end == std::string::npos ? std::string::npos : end - begin), prefix,
          origin_path, scheme);
      if (!one.empty()) {
        if (!scoped.empty()) scoped += kSetCookieSeparator;
        scoped += one;
      }
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  // Also reached when proxy_path does not start with "/", so no cookie then goes out unscoped.
  if (scoped.empty()) {
    headers->erase(it);
  } else {
    it->second = std::move(scoped);
  }
}

// From "a=1; zqssl-b=2; zqssl-=x" an https origin gets "b=2; x" and an http origin gets "a=1".
std::string OriginCookieHeader(const std::string& player_cookie, OriginScheme scheme) {
  std::string out;
  size_t begin = 0;
  for (;;) {
    const size_t end = player_cookie.find(';', begin);
    std::string pair =
        Trim(player_cookie.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    const bool https_cookie = HasHttpsPrefix(CookieName(pair));
    if (!pair.empty() && https_cookie == (scheme == OriginScheme::kHttps)) {
      if (https_cookie) {
        // The prefix was found in the name before a "=", so at least that "=" remains and pair[0]
        // exists.
        pair.erase(0, kHttpsCookiePrefixBytes);
        // A nameless cookie goes as its value alone, as it was set.
        if (pair[0] == '=') pair.erase(0, 1);
      }
      // A bare "zqssl-=" is empty by now and must not leave a stray separator.
      if (!pair.empty()) {
        if (!out.empty()) out += "; ";
        out += pair;
      }
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

}  // namespace zq
