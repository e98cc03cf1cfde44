// A redirect's Location comes from any origin. A URL with a scheme is
// followed as written; a reference keeps the scheme of the URL that
// answered (an https origin's reference never leads to http), and one that
// is not scheme-relative ("//host") keeps its host and port too.
//   input: target byte, the request target, a line feed, the Location
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/http/http_target.h"
#include "quendix/netlib/http/redirect_location.h"
#include "quendix/netlib/http/url.h"

namespace {

struct Origin {
  const char* schema;
  const char* host;
  uint16_t port;
};
constexpr Origin kOrigins[] = {
    {"http", "h.example", 80}, {"https", "h.example", 443}, {"http", "127.0.0.1", 8080},
    {"https", "::1", 8443},    {"http", "fe80::1", 80},     {"https", "h.example", 80},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Origin& origin = kOrigins[data[0] % (sizeof(kOrigins) / sizeof(kOrigins[0]))];
  zq::HttpTarget target;
  target.schema = origin.schema;
  target.host = origin.host;
  target.port = origin.port;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = input.find('\n');
  if (nl == std::string::npos) return 0;
  // The client always asks an absolute path.
  const std::string asked = "/" + input.substr(0, nl);
  const std::string location = input.substr(nl + 1);

  const std::string url = zq::RedirectLocationUrl(target, asked, location);
  if (location.empty() || zq::LocationHasSchema(location)) {
    if (url != location) abort();
    return 0;
  }
  const std::string scheme = target.schema + "://";
  if (url.compare(0, scheme.size(), scheme) != 0) abort();
  zq::Url parsed;
  if (!parsed.Parse(url)) return 0;  // the client refuses it before connecting
  if (parsed.schema != target.schema) abort();
  if (location.compare(0, 2, "//") != 0 && (parsed.host != target.host || parsed.port != target.port)) abort();
  return 0;
}
