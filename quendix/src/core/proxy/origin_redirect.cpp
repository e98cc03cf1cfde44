/*
 * Builds the redirect's headers from the given location and fields, and writes them to a responder
 * as a 302 head, without ending the answer.
 */
#include "quendix/src/core/proxy/origin_redirect.h"

#include <utility>

#include "quendix/netlib/http/http_responder.h"
#include "quendix/src/core/proxy/http_status.h"

namespace zq {

// With default fields the answer carries Connection, Content-Length and Location, but no Server.
HeaderMap OriginRedirectHeaders(const std::string& location, OriginRedirectFields fields) {
  HeaderMap headers;
  headers["Connection"] = "close";
  if (fields.zero_length) headers["Content-Length"] = "0";
  headers["Location"] = location;
  if (fields.server_name) headers["Server"] = "Quendix";
  return headers;
}

int WriteOriginRedirect(http::Responder* responder, const std::string& location,
                        OriginRedirectFields fields) {
  return responder->WriteHead(kStatusFound, OriginRedirectHeaders(location, fields));
}

}  // namespace zq
