/*
 * Turns request URL text into the connection's target and the request's own target. http_parser
 * records only offsets and lengths, so TargetField must cut each part from the same string that
 * was parsed. ParseRequestUrl returns at the first error; a refused scheme has by then replaced
 * target->schema, while the request is untouched.
 */
#include "quendix/netlib/http/http_target.h"

#include <arpa/inet.h>
#include <http_parser.h>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/http_request.h"

namespace zq {
namespace {

std::string TargetField(const std::string& url, const http_parser_url& u, int field) {
  if (!(u.field_set & (1 << field))) return "";
  return url.substr(u.field_data[field].off, u.field_data[field].len);
}

bool IsAddress(int family, const std::string& text) {
  // Sized for IPv6, the larger of the two families; only the return value of inet_pton matters.
  unsigned char buf[16];
  return inet_pton(family, text.c_str(), buf) == 1;
}

}  // namespace

int ParseRequestUrl(const std::string& url, HttpTarget* target,
                    HttpRequest* request) {
  http_parser_url u;
  http_parser_url_init(&u);
  if (http_parser_parse_url(url.data(), url.size(), /*is_connect=*/0, &u) != 0)
    return kRequestUrlUnparsable;

  if (u.field_set & (1 << UF_SCHEMA)) {
    target->schema = ToLower(TargetField(url, u, UF_SCHEMA));
    if (target->schema != "http" && target->schema != "https")
      return kRequestUrlBadSchema;
  }
  if (u.field_set & (1 << UF_HOST)) target->host = TargetField(url, u, UF_HOST);
  if ((u.field_set & (1 << UF_PORT)) && u.port != 0) {
    target->port = u.port;
  } else {
    target->port = target->schema == "http" ? 80 : 443;
  }

  std::string path = TargetField(url, u, UF_PATH);
  if (path.empty()) path = "/";
  const std::string query = TargetField(url, u, UF_QUERY);
  // The fragment is the client's own: a request target never carries it.
  request->target = path;
  if (!query.empty()) request->target += "?" + query;

  // The parser has already stripped the brackets: "[::1]" arrives here as "::1".
  if (IsAddress(AF_INET6, target->host)) {
    target->address.ip = target->host;
    target->address.family = 1;
  } else if (IsAddress(AF_INET, target->host)) {
    target->address.ip = target->host;
    target->address.family = 0;
  } else {
    // family keeps its earlier value, so it means something only while ip is non-empty.
    target->address.ip.clear();
  }
  return kRequestUrlOk;
}

}  // namespace zq
