// Header values as they may appear in a log line: only headers known to
// carry no secret show their value (any URL in it masked), URL-valued
// headers are masked as URLs (see url_for_log.h), every other value shows
// its length only.
#ifndef QUENDIX_NETLIB_LOG_HEADER_FOR_LOG_H_
#define QUENDIX_NETLIB_LOG_HEADER_FOR_LOG_H_

#include <string>

namespace lm {

enum class HeaderForLogKind {
  kPlain,   // shown with every URL in it masked
  kSecret,  // shown as its length only
  kUrl,     // shown through UrlForLog
};

// Whether a name says credential: it contains "key", "token", "auth",
// "secret", "session", "sign", "password" or "cookie", letter case aside
// (Cookie, Authorization, X-Api-Key, X-Signature, "session_id", ...).
bool NameSaysSecret(const std::string& name);

// kUrl for Referer, Location, Content-Location and Origin; kPlain for the
// standard headers of framing, content, caching and CORS and the library's
// own (Content-Type, Range, User-Agent, Server, ...), unless the name says
// credential; kSecret for every other name, since a header nobody listed
// (X-Amz-Credential, X-Jwt-Assertion, Refresh, X-Redirect-Url) may carry one.
HeaderForLogKind HeaderKindForLog(const std::string& name);

// The value a log line shows: "<31 bytes>" for a secret, UrlForLog(value)
// for a URL-valued header, the value with every URL in it masked otherwise.
std::string HeaderForLog(const std::string& name, const std::string& value);

// For headers a settings document defines (the operator's own, sent with
// the library's requests): a name that says credential shows its length,
// any other value is shown with every URL in it masked.
std::string ConfiguredHeaderForLog(const std::string& name, const std::string& value);

}  // namespace lm

#endif  // QUENDIX_NETLIB_LOG_HEADER_FOR_LOG_H_
