// Request targets come from any local client; every conversion must take
// whatever bytes arrive, and a rewritten URL must restore to its origin.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/src/core/base/url_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string restored = text;
  zq::UrlUtils::RestoreOriginUrl(&restored);
  std::string id;
  zq::UrlUtils::ParseTaskId(text, &id, true);
  zq::UrlUtils::GetDomain(text);
  std::string replaced = text;
  zq::UrlUtils::ReplaceHost(&replaced, "h");
  replaced = text;
  zq::UrlUtils::ReplaceSchemeHost(&replaced, "http://h");
  // An origin's Location, whatever it holds, leaves absolute or empty.
  const std::string location = zq::UrlUtils::AbsoluteLocation("http://h:81/a/b?q", text);
  if (!location.empty() && location.find(':') == std::string::npos) abort();

  std::string origin = "https://h/" + text;
  if (origin.find('#') != std::string::npos) return 0;  // never sent to the proxy
  std::string proxy = origin;
  if (zq::UrlUtils::RewriteUrl(&proxy, 20017, 2, 0) != 0) return 0;
  std::string target = proxy.substr(sizeof("http://127.0.0.1:20017") - 1);
  zq::UrlUtils::RestoreOriginUrl(&target);
  if (target != origin) abort();
  return 0;
}
