/*
 * Decides how much of a header's value a log line may show. HeaderKindForLog sorts a header by
 * name, first on words that hint at a credential, then against a list of URL-valued headers and a
 * list of plain ones; HeaderForLog turns that kind into a byte count or masked text.
 * ConfiguredHeaderForLog hides a value on the word test alone. Names are compared in lower case.
 */
#include "quendix/netlib/log/header_for_log.h"

#include <algorithm>
#include <cctype>

#include "quendix/netlib/log/url_for_log.h"

namespace lm {
namespace {

std::string Lower(const std::string& text) {
  std::string lower = text;
  // tolower takes an unsigned char value or EOF; a negative char passed straight in would be
  // undefined behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Headers whose values describe framing, content, caching or the peers'
// software: safe to show. Anything else shows its length.
bool IsShownHeader(const std::string& lower) {
  static const char* const kShown[] = {
      "accept", "accept-charset", "accept-encoding", "accept-language", "accept-ranges", "age",
      "allow", "cache-control", "connection", "content-disposition", "content-encoding",
      "content-language", "content-length", "content-range", "content-type", "date", "etag",
      "expect", "expires", "host", "if-match", "if-modified-since", "if-none-match", "if-range",
      "if-unmodified-since", "keep-alive", "last-modified", "pragma", "range", "server", "te",
      "trailer", "transfer-encoding", "upgrade", "user-agent", "vary", "via",
      "access-control-allow-credentials", "access-control-allow-headers",
      "access-control-allow-methods", "access-control-allow-origin",
      "access-control-expose-headers", "access-control-max-age",
      "access-control-request-headers", "access-control-request-method",
      // The library's own.
      "content-compress", "zq-encoding", "x-zq-cip", "x-zq-ntype"};
  for (const char* shown : kShown) {
    if (lower == shown) return true;
  }
  return false;
}

}  // namespace

bool NameSaysSecret(const std::string& name) {
  const std::string lower = Lower(name);
  static const char* const kSecretWords[] = {"key",     "token", "auth",     "secret",
                                             "session", "sign",  "password", "cookie"};
  for (const char* word : kSecretWords) {
    // A match anywhere in the name counts, so "X-Design" is hidden too because it contains "sign".
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

HeaderForLogKind HeaderKindForLog(const std::string& name) {
  if (NameSaysSecret(name)) return HeaderForLogKind::kSecret;
  const std::string lower = Lower(name);
  // URL-valued headers carry the same signed queries as the request target.
  static const char* const kUrlHeaders[] = {"referer", "location", "content-location", "origin"};
  for (const char* url_header : kUrlHeaders) {
    if (lower == url_header) return HeaderForLogKind::kUrl;
  }
  // The list needs an exact match, so a header that should show its value has to be added to
  // IsShownHeader in lower case.
  return IsShownHeader(lower) ? HeaderForLogKind::kPlain : HeaderForLogKind::kSecret;
}

std::string HeaderForLog(const std::string& name, const std::string& value) {
  switch (HeaderKindForLog(name)) {
    case HeaderForLogKind::kSecret: return "<" + std::to_string(value.size()) + " bytes>";
    case HeaderForLogKind::kUrl: return UrlForLog(value);
    case HeaderForLogKind::kPlain: break;
  }
  return UrlsInTextForLog(value);
}

std::string ConfiguredHeaderForLog(const std::string& name, const std::string& value) {
  if (NameSaysSecret(name)) return "<" + std::to_string(value.size()) + " bytes>";
  // A kSecret kind means only that no list has the name, as the word test has already passed:
  // X-Region with the value "eu" goes through UrlsInTextForLog here, where HeaderForLog prints "<2
  // bytes>".
  return HeaderKindForLog(name) == HeaderForLogKind::kUrl ? UrlForLog(value) : UrlsInTextForLog(value);
}

}  // namespace lm
