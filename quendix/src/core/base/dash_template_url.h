#ifndef QUENDIX_SRC_CORE_BASE_DASH_TEMPLATE_URL_H_
#define QUENDIX_SRC_CORE_BASE_DASH_TEMPLATE_URL_H_

#include <cstdint>
#include <string>

namespace zq {

// What a DASH manifest's SegmentTemplate value (initialization or media)
// becomes in the manifest the local proxy answers. Pure: no log, no I/O.
enum class DashTemplateForm {
  kRefused,   // not http(s), a value ending in "/", or a manifest URL that does not parse
  kRelative,  // kept relative: the player resolves it as the origin would
  kProxy,     // a proxy URL of the template's origin URL
};

struct DashTemplateRewrite {
  uint16_t port = 0;         // the proxy's listening port
  std::string keys;          // the proxy keys the segment requests carry, without "?" or "&"
  std::string manifest_url;  // where the manifest came from, after redirects
  std::string asked_url;     // the origin URL the player asked for
};

// A relative value keeps its text only where the player, resolving it
// against the manifest's proxy URL, reaches the same file as against the
// manifest's own URL: a plain path (no leading "/", no dot segment) of a
// manifest served from the URL the player asked, when that URL has a path
// and the value is more than a fragment against a URL with a query. Any
// other relative value is resolved against the manifest's URL and written as
// a proxy URL. The keys go in front of a value's fragment.
DashTemplateForm RewriteDashTemplate(const DashTemplateRewrite& how, const std::string& value,
                                     std::string* out);

// True for a value written without a "scheme://" (a path relative to the
// manifest, or one from its root).
bool IsDashTemplateReference(const std::string& value);

// The origin URL of a template value: the value itself when it is an http(s)
// URL, else the value resolved against manifest_url; empty when refused.
std::string ResolveDashTemplate(const std::string& manifest_url, const std::string& value);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_DASH_TEMPLATE_URL_H_
