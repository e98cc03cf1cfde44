#include "quendix/src/core/config/config_sections.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <string>

#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/brennix_config.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/config/head_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/config/pure_chunk_config.h"
#include "quendix/src/core/config/rate_sampler_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/config/zqp_config.h"

namespace zq {
namespace {

// The pool keeps idle connections for reuse; beyond this many a document
// would only hold sockets open.
constexpr int kMaxIdlePoolSize = 1024;

void ApplyLog(ConfigUpdater* updater, cJSON* section) { updater->ApplyLogSection(section); }
void ApplyCfg(ConfigUpdater* updater, cJSON* section) { updater->ApplyCfgSection(section); }

template <typename T>
void ApplySingleton(ConfigUpdater*, cJSON* section) {
  LocalStaticConfig<T>::Instance().Parse(section);
}

void ApplyRateSampler(ConfigUpdater*, cJSON* section) { RateSamplerConfig::Parse(section); }

void ApplyProxySingle(ConfigUpdater*, cJSON* section) { ParseProxyConfigSingle(section); }

// The section's own keys make the general entry; each member of "domains"
// makes the entry of its domain key from the section's keys with the
// member's keys on top.
template <typename T, std::shared_ptr<T> (ConfigManager::*Get)(const std::string&, bool)>
void ApplyDomainSection(ConfigUpdater* updater, cJSON* section) {
  ConfigManager* manager = updater->manager();
  if (manager == nullptr) return;
  (manager->*Get)(std::string(), true)->Parse(section);
  cJSON* domains = cJSON_GetObjectItem(section, "domains");
  if (!cJSON_IsObject(domains)) return;
  cJSON* member = nullptr;
  cJSON_ArrayForEach(member, domains) {
    if (member->string == nullptr) continue;
    std::shared_ptr<T> entry = (manager->*Get)(member->string, true);
    entry->Parse(section);
    if (cJSON_IsObject(member)) entry->Parse(member);
  }
}

void ApplyBrennix(ConfigUpdater* updater, cJSON* section) {
  ConfigManager* manager = updater->manager();
  if (manager == nullptr) return;
  std::shared_ptr<BrennixConfig> config = manager->GetBrennixConfig();
  if (config) config->Parse(section);
}

void ApplyHttpPool(ConfigUpdater* updater, cJSON* section) {
  Context* context = updater->context();
  cJSON* ps = cJSON_GetObjectItem(section, "ps");
  if (!cJSON_IsNumber(ps) || ps->valueint <= 0 || ps->valueint > kMaxIdlePoolSize) return;
  if (context == nullptr || !context->http_context_) return;
  context->http_context_->set_max_pool_size(static_cast<size_t>(ps->valueint));
  ZLOG(lm::kInfo, "[HttpContex] SetMaxConnPoolSize = %d", ps->valueint);
}

// Not const: the components above this folder fill their steps in.
ConfigSection kSections[] = {
    {ConfigSection::kObject, "log", &ApplyLog},
    {ConfigSection::kObject, "zqp", &ApplySingleton<ZQPConfig>},
    {ConfigSection::kObject, "cfg", &ApplyCfg},
    {ConfigSection::kObject, "tkr", &ApplySingleton<TrackerConfig>},
    {ConfigSection::kObject, "rpt", nullptr},  // the report component's
    {ConfigSection::kObject, "rsr", &ApplyRateSampler},
    {ConfigSection::kExpiryCheck, "exp", nullptr},
    {ConfigSection::kObject, "pxy", &ApplySingleton<ProxyConfig>},
    {ConfigSection::kObject, "pxys", &ApplyProxySingle},
    {ConfigSection::kObject, "play", &ApplyDomainSection<PlayConfig, &ConfigManager::GetPlayConfig>},
    {ConfigSection::kObject, "pxyd",
     &ApplyDomainSection<ProxyDomainConfig, &ConfigManager::GetProxyDomainConfig>},
    {ConfigSection::kObject, "head", &ApplyDomainSection<HeadConfig, &ConfigManager::GetHeadConfig>},
    {ConfigSection::kObject, "gdt",
     &ApplyDomainSection<GuruDownConfig, &ConfigManager::GetGuruDownConfig>},
    {ConfigSection::kObject, "gmt",
     &ApplyDomainSection<GuruMixConfig, &ConfigManager::GetGuruMixConfig>},
    {ConfigSection::kObject, "gpt",
     &ApplyDomainSection<GuruPlayConfig, &ConfigManager::GetGuruPlayConfig>},
    {ConfigSection::kObject, "ght",
     &ApplyDomainSection<GuruHlsConfig, &ConfigManager::GetGuruHlsConfig>},
    {ConfigSection::kObject, "gdst",
     &ApplyDomainSection<GuruDashConfig, &ConfigManager::GetGuruDashConfig>},
    {ConfigSection::kObject, "pct",
     &ApplyDomainSection<PureChunkConfig, &ConfigManager::GetPureChunkConfig>},
    {ConfigSection::kObject, "bxc", &ApplyBrennix},
    {ConfigSection::kAction, "console start", nullptr},  // the add-ons'
    {ConfigSection::kObject, "htc", &ApplyHttpPool},
};

}  // namespace

const ConfigSection* ConfigSections(size_t* count) {
  *count = sizeof(kSections) / sizeof(kSections[0]);
  return kSections;
}

bool RegisterConfigSection(const char* name, void (*apply)(ConfigUpdater* updater, cJSON* section)) {
  for (ConfigSection& section : kSections) {
    if (std::strcmp(section.name, name) != 0) continue;
    section.apply = apply;
    return true;
  }
  return false;
}

}  // namespace zq
