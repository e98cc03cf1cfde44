#ifndef QUENDIX_SRC_CORE_PROXY_ORIGIN_REDIRECT_H_
#define QUENDIX_SRC_CORE_PROXY_ORIGIN_REDIRECT_H_

#include <string>

#include "quendix/netlib/http/header_map.h"

namespace http {
class Responder;
}

namespace zq {

// The 302 that sends a player to fetch from the origin itself, for a player
// that has seen nothing of its answer yet: "Connection: close", the
// Location, no body. Every road that gives up on its source answers so; the
// roads differ only in the fields below. Each road ends the answer itself,
// as only it knows who must hear of the end.
struct OriginRedirectFields {
  // "Content-Length: 0". Without it the empty body ends with the connection;
  // a playlist or manifest refused for its size is answered so.
  bool zero_length = true;
  // "Server: Quendix", which every answer of the byte tasks carries.
  bool server_name = false;
};

// The headers of that answer; location is the origin's absolute URL.
HeaderMap OriginRedirectHeaders(const std::string& location, OriginRedirectFields fields);

// Writes the head of that answer: Responder::WriteHead's code.
int WriteOriginRedirect(http::Responder* responder, const std::string& location,
                        OriginRedirectFields fields);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_ORIGIN_REDIRECT_H_
