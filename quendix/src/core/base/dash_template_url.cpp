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

const char* Join(const std::string& url) { return url.find('?') == std::string::npos ? "?" : "&"; }

std::string ProxyUrl(const DashTemplateRewrite& how, const std::string& absolute, bool https) {
  const std::string rest = absolute.substr(absolute.find("://") + 3);
  return "http://127.0.0.1:" + std::to_string(how.port) + "/" + rest + Join(rest) + how.keys +
         (https ? "&zqssl=1" : "");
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
  if (how.manifest_url == how.asked_url && IsPlainPath(value)) {
    *out = value + Join(value) + how.keys + (base.schema == "https" ? "&zqssl=1" : "");
    return DashTemplateForm::kRelative;
  }
  const std::string absolute = ResolveDashTemplate(how.manifest_url, value);
  if (absolute.empty()) return DashTemplateForm::kRefused;
  *out = ProxyUrl(how, absolute, SchemeOf(absolute) == "https");
  return DashTemplateForm::kProxy;
}

}  // namespace zq
