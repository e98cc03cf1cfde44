// A settings document and its sections, applied as the configuration
// service's answer would be. Exactly the JSON objects are taken, and the
// same document reached through the host's version table (base64 of an
// object keyed by the build tag) leaves the same settings behind.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

#include "quendix/netlib/base/encoding.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/component_sections.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/config/tracker_config.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

zq::Config& Cfg() { return LocalStaticConfig<zq::Config>::Instance(); }
zq::ProxyConfig& Pxy() { return LocalStaticConfig<zq::ProxyConfig>::Instance(); }

// A sample of what the sections set, across the settings singletons.
auto Sample() {
  const zq::Config& c = Cfg();
  const zq::TrackerConfig& t = zq::TrackerConfig::Instance();
  const zq::ProxyConfig& p = Pxy();
  return std::make_tuple(c.UpdateInterval, c.RequestTimeout, c.FailRetryCount, c.FailRetryDelay, c.EnableEncrypt,
                         c.EnableCompress, c.ConfigExpireDate, t.DNSResolveTimeout, t.ConnectTimeout,
                         t.RequestTimeout, t.UseCppcCount, t.DisbaleCjson, p.AllowSameURL, p.AllowHeadRequest,
                         p.MaxConcurrentRequest, p.UsePct);
}
using Settings = decltype(Sample());

void Restore(const Settings& s) {
  zq::Config& c = Cfg();
  zq::TrackerConfig& t = zq::TrackerConfig::Instance();
  zq::ProxyConfig& p = Pxy();
  std::tie(c.UpdateInterval, c.RequestTimeout, c.FailRetryCount, c.FailRetryDelay, c.EnableEncrypt, c.EnableCompress,
           c.ConfigExpireDate, t.DNSResolveTimeout, t.ConnectTimeout, t.RequestTimeout, t.UseCppcCount,
           t.DisbaleCjson, p.AllowSameURL, p.AllowHeadRequest, p.MaxConcurrentRequest, p.UsePct) = s;
}

// One document applied from the built-in settings by a fresh updater, as a
// starting library does.
template <typename Apply>
Settings ApplyFresh(const Settings& built_in, Apply apply) {
  Restore(built_in);
  zq::ConfigManager manager(nullptr);
  zq::ConfigUpdater updater(nullptr, &manager);
  apply(&updater);
  lm::SetLevel(lm::kNone);  // a "log" section may have raised it
  return Sample();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Settings built_in = [] {
    lm::SetLevel(lm::kNone);
    // No folder for a "log" section's file: a document never makes one here.
    unsetenv("HOME");
    unsetenv("XDG_CACHE_HOME");
    zq::RegisterComponentSections();
    Cfg().ConfigExpireDate = "off";
    return Sample();
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);

  bool taken = false;
  const Settings direct = ApplyFresh(built_in, [&](zq::ConfigUpdater* u) { taken = u->ApplyConfig(text); });
  JsonPtr root(cJSON_ParseWithLength(text.data(), text.size()), &cJSON_Delete);
  if (taken != (!text.empty() && cJSON_IsObject(root.get()))) abort();
  if (!taken) {
    if (direct != built_in) abort();  // a refused document changes nothing
    return 0;
  }

  char* printed = cJSON_PrintUnformatted(root.get());
  if (printed == nullptr) return 0;
  const std::string table = zq::Base64Encode(std::string("{\"") + zq::Platform::kBuildTag + "\":" + printed + "}");
  cJSON_free(printed);
  const Settings through_table = ApplyFresh(built_in, [&](zq::ConfigUpdater* u) { u->ApplyApiConfig(table); });
  if (through_table != direct) abort();
  Restore(built_in);
  return 0;
}
