#ifndef QUENDIX_NETLIB_HTTP_HTTP_TARGET_H_
#define QUENDIX_NETLIB_HTTP_HTTP_TARGET_H_

#include <cstdint>
#include <string>

#include "quendix/netlib/http/dns_ip_addr.h"

namespace zq {

struct HttpRequest;

// Result codes of ParseRequestUrl; the HTTP client passes them to its callers.
enum RequestUrlResult : int {
  kRequestUrlOk = 0,
  kRequestUrlUnparsable = 26,  // the URL parser rejected the text
  kRequestUrlBadSchema = 31,   // schema neither "http" nor "https"
};

// The HTTP client's parsed target.
struct HttpTarget {
  std::string schema;  // lower-cased, "http" or "https"
  std::string host;    // IPv6 literals without brackets
  uint16_t port = 0;
  DnsIPAddr address;   // the host itself when it is an IP literal, else empty
};

// Splits `url` into `target` and sets `request->target` to path and query
// ("/" at least); a fragment is dropped.
int ParseRequestUrl(const std::string& url, HttpTarget* target,
                    HttpRequest* request);

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_TARGET_H_
