#ifndef QUENDIX_SRC_CORE_BASE_URL_UTILS_H_
#define QUENDIX_SRC_CORE_BASE_URL_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq {

// Stateless conversions between origin URLs, proxy URLs and task ids; safe on
// any thread.
//
// Proxy URL: "http://127.0.0.1:<port>/" + the origin URL without its scheme
// and "://", then the zq keys: "zqmod" first, "zqssl=1" for https origins,
// "zqsid" for HLS sessions. Keys go before a "#fragment" so that the proxy
// receives them.
class UrlUtils {
 public:
  static constexpr char kTag[] = "[Url]";
  // Longest URL the rewrite accepts and the refusal rules evaluate; common
  // HTTP servers refuse longer request lines.
  static constexpr size_t kMaxUrlBytes = 8192;

  // Origin URL -> proxy URL in place. 0, or -1 (url unchanged) when the URL
  // does not parse, is not http/https, or is longer than kMaxUrlBytes.
  static int RewriteUrl(std::string* url, uint16_t port, int32_t mode, int32_t session_id);

  // Appends "&key=value" to a proxy URL, in front of its fragment if any.
  static void AppendProxyKey(std::string* url, const char* key, const std::string& value);

  // Request target or proxy URL -> origin URL in place: drops the loopback
  // prefix and exactly the zq keys the proxy consumes; keeps the origin's own
  // query keys (including zqdid and the host-added zqpt and zqgdt). Always 0.
  static int RestoreOriginUrl(std::string* url);
  // True when the query of url (a request target or proxy URL) holds any
  // key the proxy consumes: the rewrite or a document of the proxy wrote it.
  static bool HasProxyKey(const std::string& url);

  // The task id of an origin or proxy URL: no scheme, no leading
  // "127.0.0.1:<port>/", and no query when cut_query. False (out untouched)
  // unless the URL is http or https.
  static bool ParseTaskId(const std::string& url, std::string* out, bool cut_query);

  // The host text (port included) of url; empty when there is none.
  static std::string GetDomain(const std::string& url);
  // Replaces the host text between "://" and the next "/". 0, or -1.
  static int ReplaceHost(std::string* url, const std::string& host);
  // Replaces scheme, "://" and host by text. 0, or -1.
  static int ReplaceSchemeHost(std::string* url, const std::string& text);
  // url with its host set to prefix + domain; url itself when any argument
  // is empty or the host cannot be replaced.
  static std::string ReplaceDomain(const std::string& url, const std::string& prefix,
                                   const std::string& domain);

  // The target of reference ref against the absolute URL base, with its dot
  // segments removed: "../" never climbs above the root, so a playlist line
  // cannot walk into the host part of a proxy URL.
  static std::string ResolveReference(const std::string& base, const std::string& ref);
  // An answer's Location made absolute against the URL that answered
  // (base): a reference is resolved, a URL with a scheme stays as it is.
  // Empty for a reference when base is not an http(s) URL.
  static std::string AbsoluteLocation(const std::string& base, const std::string& location);
  // path without "." and ".." segments; ".." above the root is dropped.
  static std::string RemoveDotSegments(const std::string& path);
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_URL_UTILS_H_
