#include "quendix/netlib/log/header_for_log.h"

#include <algorithm>
#include <cctype>

#include "quendix/netlib/log/url_for_log.h"

namespace lm {

HeaderForLogKind HeaderKindForLog(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const char* const kSecretWords[] = {"key",     "token", "auth",     "secret",
                                             "session", "sign",  "password", "cookie"};
  for (const char* word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return HeaderForLogKind::kSecret;
  }
  // URL-valued headers carry the same signed queries as the request target.
  static const char* const kUrlHeaders[] = {"referer", "location", "content-location", "origin"};
  for (const char* url_header : kUrlHeaders) {
    if (lower == url_header) return HeaderForLogKind::kUrl;
  }
  return HeaderForLogKind::kPlain;
}

std::string HeaderForLog(const std::string& name, const std::string& value) {
  switch (HeaderKindForLog(name)) {
    case HeaderForLogKind::kSecret: return "<" + std::to_string(value.size()) + " bytes>";
    case HeaderForLogKind::kUrl: return UrlForLog(value);
    case HeaderForLogKind::kPlain: break;
  }
  return value;
}

}  // namespace lm
