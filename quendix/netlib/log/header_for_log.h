// Header values as they may appear in a log line: credentials by their
// length only, URL-valued headers masked as URLs (see url_for_log.h).
#ifndef QUENDIX_NETLIB_LOG_HEADER_FOR_LOG_H_
#define QUENDIX_NETLIB_LOG_HEADER_FOR_LOG_H_

#include <string>

namespace lm {

enum class HeaderForLogKind {
  kPlain,   // shown as it is
  kSecret,  // shown as its length only
  kUrl,     // shown through UrlForLog
};

// kSecret for a name that says credential: it contains "key", "token",
// "auth", "secret", "session", "sign", "password" or "cookie", letter case
// aside (Cookie, Set-Cookie, Authorization, X-Api-Key, X-Signature, ...).
// kUrl for Referer, Location, Content-Location and Origin. kPlain otherwise.
HeaderForLogKind HeaderKindForLog(const std::string& name);

// The value a log line shows: "<31 bytes>" for a secret, UrlForLog(value)
// for a URL-valued header, the value itself otherwise.
std::string HeaderForLog(const std::string& name, const std::string& value);

}  // namespace lm

#endif  // QUENDIX_NETLIB_LOG_HEADER_FOR_LOG_H_
