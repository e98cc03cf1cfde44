#ifndef QUENDIX_NETLIB_HTTP_HTTP_REQUEST_H_
#define QUENDIX_NETLIB_HTTP_HTTP_REQUEST_H_

#include <string>

#include "quendix/netlib/http/header_map.h"

namespace zq {

struct HttpTarget;

// The HTTP client's outgoing request; owned by the client.
struct HttpRequest {
  std::string method;
  std::string target;  // path, query and fragment
  std::string version = "HTTP/1.1";
  HeaderMap headers;
  std::string body;
};

// The whole request text: request line, headers, a generated Host line when
// the map has none, Content-Length for a non-empty body, the empty line and the
// body. Returns "" when the method, target, version or a header carries CR or
// LF (or a header name is empty or holds ':'), so no caller text can add lines.
std::string BuildHttpRequest(const HttpTarget& target,
                             const HttpRequest& request);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_REQUEST_H_
