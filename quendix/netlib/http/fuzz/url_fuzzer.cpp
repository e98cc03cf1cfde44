// URLs from configuration, playlists and proxy requests.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/http/http_head_parser.h"
#include "quendix/netlib/http/http_request.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_target.h"
#include "quendix/netlib/http/url.h"
#include "quendix/netlib/http/url_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  zq::Url url;
  const bool valid = zq::IsValidUrl(text);
  if (url.Parse(text) != valid) std::abort();
  if (valid && url.path.empty()) std::abort();

  // Encoding never lets a byte through that decoding would change, except '+'.
  if (text.find('+') == std::string::npos &&
      zq::UrlDecode(zq::UrlEncode(text)) != text)
    std::abort();
  if (zq::UrlDecode(text).size() > text.size()) std::abort();

  const zq::QueryMap query = zq::ParseQueryString(text);
  if (zq::ParseQueryString(zq::BuildQueryString(query)).size() > query.size())
    std::abort();
  (void)zq::GetHostFromUrl(text);

  // Whatever the client builds from a URL it accepted is one well-formed head.
  zq::HttpTarget target;
  zq::HttpRequest request;
  request.method = "GET";
  if (zq::ParseRequestUrl(text, &target, &request) != zq::kRequestUrlOk) return 0;
  if (request.target.empty()) std::abort();
  const std::string head = zq::BuildHttpRequest(target, request);
  if (head.empty()) return 0;
  http::Request parsed;
  if (!zq::ParseHttpRequest(&parsed, head.data(), head.size())) std::abort();
  if (parsed.target != request.target) std::abort();
  return 0;
}
