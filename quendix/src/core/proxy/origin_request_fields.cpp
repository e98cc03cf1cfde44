#include "quendix/src/core/proxy/origin_request_fields.h"

#include <string>

namespace zq {
namespace {

constexpr const char* kHopByHopFields[] = {"Connection",        "Keep-Alive", "Proxy-Connection",
                                           "TE",                "Trailer",    "Transfer-Encoding",
                                           "Upgrade",           "Proxy-Authorization"};

std::string TrimBlanks(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

void DropHopByHopFields(HeaderMap* headers) {
  // Connection is a comma list of field names, each meant for this hop only.
  const std::string named = HeaderValue(*headers, "Connection");
  size_t begin = 0;
  for (;;) {
    const size_t end = named.find(',', begin);
    const std::string name =
        TrimBlanks(named.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (!name.empty()) headers->erase(name);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  for (const char* name : kHopByHopFields) headers->erase(name);
}

void PrepareOriginRequestFields(OriginScheme scheme, HeaderMap* headers) {
  DropHopByHopFields(headers);
  auto cookie = headers->find("Cookie");
  if (cookie == headers->end()) return;
  std::string kept = OriginCookieHeader(cookie->second, scheme);
  if (kept.empty()) {
    headers->erase(cookie);
  } else {
    cookie->second = std::move(kept);
  }
}

}  // namespace zq
