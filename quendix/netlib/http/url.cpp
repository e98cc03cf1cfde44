/*
 * Splits an absolute URL into owned strings by running http_parser over the text and copying out
 * the pieces it located, with a default port and path filled in.
 */
#include "quendix/netlib/http/url.h"

#include <http_parser.h>

#include "quendix/netlib/base/string_utils.h"

namespace zq {
namespace {

// The parser records offsets, so data must be the buffer that u was parsed from.
std::string UrlField(const char* data, const http_parser_url& u, int field) {
  if (!(u.field_set & (1 << field))) return "";
  return std::string(data + u.field_data[field].off, u.field_data[field].len);
}

}  // namespace

bool Url::Parse(const char* data, size_t size) {
  if (data == nullptr) return false;
  http_parser_url u;
  http_parser_url_init(&u);
  if (http_parser_parse_url(data, size, /*is_connect=*/0, &u) != 0) return false;

  if (u.field_set & (1 << UF_SCHEMA)) {
    // Lower-cased first, because the port defaults below compare with lower-case names.
    schema = ToLower(UrlField(data, u, UF_SCHEMA));
  }
  if (u.field_set & (1 << UF_HOST)) host = UrlField(data, u, UF_HOST);
  // An explicit port 0 counts as none: with schema "http" it becomes 80.
  if ((u.field_set & (1 << UF_PORT)) && u.port != 0) {
    port = u.port;
  } else if (schema == "http" || schema == "ws") {
    port = 80;
  } else if (schema == "https" || schema == "wss") {
    port = 443;
  }
  if (u.field_set & (1 << UF_PATH)) path = UrlField(data, u, UF_PATH);
  if (path.empty()) path = "/";
  if (u.field_set & (1 << UF_QUERY)) query = UrlField(data, u, UF_QUERY);
  return true;
}

}  // namespace zq
