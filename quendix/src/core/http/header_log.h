#ifndef QUENDIX_SRC_CORE_HTTP_HEADER_LOG_H_
#define QUENDIX_SRC_CORE_HTTP_HEADER_LOG_H_

#include <string>

namespace zq {

// The text a log line shows for a header value: credentials (Cookie,
// Set-Cookie, Authorization, Proxy-Authorization) become their length only,
// e.g. "<31 bytes>"; URL values (Referer, Location) go through
// lm::UrlForLog; every other value is shown as it is.
std::string LoggableHeaderValue(const std::string& name, const std::string& value);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_HEADER_LOG_H_
