#include "quendix/src/core/proxy/origin_request_fields.h"

#include <array>
#include <string>

#include "quendix/netlib/base/string_utils.h"

namespace zq {
namespace {

// Keys made once: three of these names are too long for a string's inline
// buffer and every origin request drops them all. Never destroyed: the
// network thread may still make requests while exit runs.
const std::array<std::string, 8>& HopByHopFields() {
  static const std::array<std::string, 8>& kFields = *new std::array<std::string, 8>{
      "Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding",
      "Upgrade",    "Proxy-Authorization"};
  return kFields;
}

}  // namespace

void DropHopByHopFields(HeaderMap* headers) {
  // Connection is a comma list of field names, each meant for this hop only.
  const std::string named = HeaderValue(*headers, "Connection");
  size_t begin = 0;
  for (;;) {
    const size_t end = named.find(',', begin);
    const std::string name =
        Trim(named.substr(begin, end == std::string::npos ? std::string::npos : end - begin), " \t");
    if (!name.empty()) headers->erase(name);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  for (const std::string& name : HopByHopFields()) headers->erase(name);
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
