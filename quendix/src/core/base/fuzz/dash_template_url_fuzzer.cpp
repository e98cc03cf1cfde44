// A manifest's SegmentTemplate values come from any origin. Whatever the
// rewrite writes, the player's request for it (resolved against the proxy
// URL it asked the manifest at, fragment dropped) must reach the proxy with
// the keys and restore to the origin file the value names.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/netlib/http/url.h"
#include "quendix/src/core/base/dash_template_url.h"
#include "quendix/src/core/base/url_utils.h"

namespace {

constexpr uint16_t kPort = 20017;
constexpr char kProxyPrefix[] = "http://127.0.0.1:20017/";

std::string WithoutFragment(const std::string& url) { return url.substr(0, url.find('#')); }

// The scheme as the proxy writes it back (lower case).
std::string LowerScheme(std::string url) {
  const size_t end = url.find("://");
  for (size_t i = 0; end != std::string::npos && i < end; ++i) {
    if (url[i] >= 'A' && url[i] <= 'Z') url[i] = static_cast<char>(url[i] | 0x20);
  }
  return url;
}

bool HasDotSegment(const std::string& path) {
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// What the proxy makes of the request the player sends for `url`.
void CheckRequest(const std::string& url, const std::string& want) {
  const std::string sent = WithoutFragment(url);
  if (sent.compare(0, sizeof(kProxyPrefix) - 1, kProxyPrefix) != 0) abort();
  std::string target = sent.substr(sizeof(kProxyPrefix) - 2);
  if (target.find("zqmod=9") == std::string::npos) abort();
  zq::UrlUtils::RestoreOriginUrl(&target);
  if (target != LowerScheme(WithoutFragment(want))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First line: the manifest's URL; the rest: the template value. The first
  // byte says whether the player asked for that URL or was redirected to it.
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = input.find('\n');
  if (nl == std::string::npos) return 0;
  zq::DashTemplateRewrite how;
  how.port = kPort;
  how.keys = "zqmod=9&zqtt=13";
  how.manifest_url = input.substr(0, nl);
  // The proxy fetches manifests from http(s) origins only. A host "." or
  // "..", or a dot segment in the manifest's path, is a dot segment in its
  // proxy URL: the player's own request for the manifest already loses it.
  zq::Url manifest;
  if (!manifest.Parse(how.manifest_url) || (manifest.schema != "http" && manifest.schema != "https") ||
      HasDotSegment("/" + manifest.host + manifest.path)) {
    return 0;
  }
  how.asked_url = data[0] % 2 == 0 ? how.manifest_url : how.manifest_url + "x";
  const std::string value = input.substr(nl + 1);

  zq::IsDashTemplateReference(value);
  const std::string origin = zq::ResolveDashTemplate(how.manifest_url, value);
  std::string out;
  switch (zq::RewriteDashTemplate(how, value, &out)) {
    case zq::DashTemplateForm::kRefused:
      break;
    case zq::DashTemplateForm::kProxy:
      if (origin.empty()) abort();
      CheckRequest(out, origin);
      break;
    case zq::DashTemplateForm::kRelative: {
      if (origin.empty() || how.asked_url != how.manifest_url) abort();
      // The player asked for the manifest at its proxy URL and resolves
      // the value against that.
      std::string manifest_proxy = how.manifest_url;
      if (zq::UrlUtils::RewriteUrl(&manifest_proxy, kPort, 9, 0) != 0) abort();
      CheckRequest(zq::UrlUtils::ResolveReference(manifest_proxy, out), origin);
      break;
    }
  }
  return 0;
}
