/*
 * Decides how much of a header value may appear in a log, by comparing the header's name with two
 * fixed lists.
 */
#include "quendix/src/core/http/header_log.h"

#include <strings.h>

#include "quendix/netlib/log/url_for_log.h"

namespace zq {

std::string LoggableHeaderValue(const std::string& name, const std::string& value) {
  static const char* const kSecret[] = {"Cookie", "Set-Cookie", "Authorization",
                                        "Proxy-Authorization"};
  for (const char* secret : kSecret) {
    // HTTP header names ignore case, so "cookie" is hidden just like "Cookie"; an empty value
    // shows as "<0 bytes>".
    if (strcasecmp(name.c_str(), secret) == 0) {
      return "<" + std::to_string(value.size()) + " bytes>";
    }
  }
  // URL-valued headers carry the same signed queries as the request target.
  static const char* const kUrls[] = {"Referer", "Location", "Content-Location", "Origin"};
  for (const char* url_header : kUrls) {
    if (strcasecmp(name.c_str(), url_header) == 0) return lm::UrlForLog(value);
  }
  return value;
}

}  // namespace zq
