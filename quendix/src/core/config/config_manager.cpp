/*
 * Gives callers shared settings objects by domain key and runs the updater that refreshes them.
 * Each kind of setting has its own registry, and the getters differ only in which one they pass to
 * a common helper. The updater receives a pointer to this manager, so it is created after the
 * registries and destroyed before them. Start and Stop merely pass through to it.
 */
#include "quendix/src/core/config/config_manager.h"

#include <utility>

#include "quendix/src/core/config/config_updater.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/brennix_config.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/config/head_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/config/pure_chunk_config.h"

namespace zq {
namespace {

// Keeps the create rule in one place for the per-domain getters. With create = true the registry
// may grow, so code that only reads settings passes false and takes whatever Lookup finds for the
// key.
template <typename T>
std::shared_ptr<T> Get(DomainConfigRegistry<T>* registry, const std::string& key, bool create) {
  return create ? registry->GetOrCreate(key) : registry->Lookup(key);
}

}  // namespace

ConfigManager::ConfigManager(Context* context,
                             std::function<void(const ConfigUpdateResult&)> report_result)
    : context_(context), brennix_config_(std::make_shared<BrennixConfig>()) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
  ConfigUpdater::Deps deps;
  deps.report = std::move(report_result);
  // Created in the body, once the registries and brennix_config_ exist, because the updater is
  // handed `this` and may reach them through it.
  updater_ = std::make_unique<ConfigUpdater>(context, this, std::move(deps));
}

ConfigManager::~ConfigManager() {
  // Reset by hand so that the updater is gone before the DELETE line is logged, while the
  // registries are still alive.
  updater_.reset();
  ZLOG(lm::kInfo, "%s DELETE", kTag);
}

void ConfigManager::Start(int first_delay_ms) {
  ZLOG(lm::kDebug, "%s start, first delay %d ms", kTag, first_delay_ms);
  // updater_ is already null while the updater is being destroyed, so a call that comes back in
  // during teardown does nothing.
  if (updater_) updater_->Start(first_delay_ms);
}

void ConfigManager::Stop() {
  ZLOG(lm::kDebug, "%s stop", kTag);
  if (updater_) updater_->Stop();
}

std::shared_ptr<PlayConfig> ConfigManager::GetPlayConfig(const std::string& key, bool create) {
  return Get(&play_configs_, key, create);
}

std::shared_ptr<ProxyDomainConfig> ConfigManager::GetProxyDomainConfig(const std::string& key,
                                                                       bool create) {
  return Get(&proxy_domain_configs_, key, create);
}

std::shared_ptr<HeadConfig> ConfigManager::GetHeadConfig(const std::string& key, bool create) {
  return Get(&head_configs_, key, create);
}

std::shared_ptr<GuruDownConfig> ConfigManager::GetGuruDownConfig(const std::string& key,
                                                                 bool create) {
  return Get(&guru_down_configs_, key, create);
}

std::shared_ptr<GuruMixConfig> ConfigManager::GetGuruMixConfig(const std::string& key,
                                                               bool create) {
  return Get(&guru_mix_configs_, key, create);
}

std::shared_ptr<GuruPlayConfig> ConfigManager::GetGuruPlayConfig(const std::string& key,
                                                                 bool create) {
  return Get(&guru_play_configs_, key, create);
}

std::shared_ptr<GuruHlsConfig> ConfigManager::GetGuruHlsConfig(const std::string& key,
                                                               bool create) {
  return Get(&guru_hls_configs_, key, create);
}

std::shared_ptr<GuruDashConfig> ConfigManager::GetGuruDashConfig(const std::string& key,
                                                                 bool create) {
  return Get(&guru_dash_configs_, key, create);
}

std::shared_ptr<PureChunkConfig> ConfigManager::GetPureChunkConfig(const std::string& key,
                                                                   bool create) {
  return Get(&pure_chunk_configs_, key, create);
}

}  // namespace zq
