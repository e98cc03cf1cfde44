#include "quendix/src/core/base/dash_template_url.h"

#include "quendix/netlib/http/url.h"
#include "quendix/src/core/base/url_utils.h"

namespace zq {
namespace {

// The lower-cased scheme of value when it is written "scheme://..."; empty
// for a reference.
std::string SchemeOf(const std::string& value) {
  const size_t end = value.find("://");
  if (end == std::string::npos || end == 0 || end >= value.find_first_of("/?#")) return std::string();
  std::string scheme;
  for (size_t i = 0; i < end; ++i) {
    const char c = value[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return std::string();
    scheme += static_cast<char>(letter ? (c | 0x20) : c);
  }
  return scheme;
}

bool IsHttp(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// "a:b/seg.m4s" is a file name whose colon would read as a scheme.
bool LooksSchemed(const std::string& value) {
  const size_t colon = value.find(':');
  return colon != std::string::npos && colon < value.find_first_of("/?#");
}

// A path the player resolves against the manifest's proxy URL as the origin
// would against the manifest's own: no leading "/", no scheme-like colon and
// no "." or ".." segment (those could climb into the host part of a proxy
// URL).
bool IsPlainPath(const std::string& value) {
  if (!value.empty() && value[0] == '/') return false;
  if (LooksSchemed(value)) return false;
  const std::string path = value.substr(0, value.find_first_of("?#"));
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

// "http://h?q" has no path: its proxy URL ".../h?q" reads the host as the
// last path segment, so a relative value would resolve beside it.
bool HasOwnPath(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return false;
  const size_t slash = url.find('/', start + 3);
  return slash != std::string::npos && slash < url.find_first_of("?#", start + 3);
}

// The keys go in front of a fragment, which the player never sends.
std::string WithKeys(const std::string& url, const DashTemplateRewrite& how, bool https) {
  const size_t hash = url.find('#');
  const std::string body = url.substr(0, hash);
  return body + (body.find('?') == std::string::npos ? "?" : "&") + how.keys + (https ? "&zqssl=1" : "") +
         (hash == std::string::npos ? std::string() : url.substr(hash));
}

std::string ProxyUrl(const DashTemplateRewrite& how, const std::string& absolute, bool https) {
  const std::string rest = absolute.substr(absolute.find("://") + 3);
  return WithKeys("http://127.0.0.1:" + std::to_string(how.port) + "/" + rest, how, https);
}

}  // namespace

bool IsDashTemplateReference(const std::string& value) { return SchemeOf(value).empty(); }

std::string ResolveDashTemplate(const std::string& manifest_url, const std::string& value) {
  const std::string scheme = SchemeOf(value);
  if (!scheme.empty()) return IsHttp(scheme) ? value : std::string();
  Url base;
  if (!base.Parse(manifest_url) || !IsHttp(base.schema)) return std::string();
  return UrlUtils::ResolveReference(manifest_url, LooksSchemed(value) ? "./" + value : value);
}

DashTemplateForm RewriteDashTemplate(const DashTemplateRewrite& how, const std::string& value,
                                     std::string* out) {
  const std::string scheme = SchemeOf(value);
  if (!scheme.empty()) {
    if (!IsHttp(scheme)) return DashTemplateForm::kRefused;
    *out = ProxyUrl(how, value, scheme == "https");
    return DashTemplateForm::kProxy;
  }
  Url base;
  if (!base.Parse(how.manifest_url) || (!value.empty() && value.back() == '/')) {
    return DashTemplateForm::kRefused;
  }
  // An empty reference (or a bare fragment) names the manifest's URL with
  // its query, which "?keys" in its place would drop.
  const bool drops_query = value.substr(0, value.find('#')).empty() &&
                           how.manifest_url.find('?') < how.manifest_url.find('#');
  if (how.manifest_url == how.asked_url && IsPlainPath(value) && !drops_query && HasOwnPath(how.manifest_url)) {
    *out = WithKeys(value, how, base.schema == "https");
    return DashTemplateForm::kRelative;
  }
  const std::string absolute = ResolveDashTemplate(how.manifest_url, value);
  if (absolute.empty()) return DashTemplateForm::kRefused;
  *out = ProxyUrl(how, absolute, SchemeOf(absolute) == "https");
  return DashTemplateForm::kProxy;
}

}  // namespace zq
