#ifndef QUENDIX_SRC_CORE_CONFIG_CONFIG_MANAGER_H_
#define QUENDIX_SRC_CORE_CONFIG_CONFIG_MANAGER_H_

#include <functional>
#include <memory>
#include <string>

#include "quendix/src/core/config/domain_config_registry.h"

namespace zq {

class BrennixConfig;
class ConfigUpdater;
struct ConfigUpdateResult;
class Context;
class GuruDashConfig;
class GuruDownConfig;
class GuruHlsConfig;
class GuruMixConfig;
class GuruPlayConfig;
class HeadConfig;
class PlayConfig;
class ProxyDomainConfig;
class PureChunkConfig;

// Per-domain task settings and the configuration loop. Owned by the Context;
// network thread only. The loop's start and stop are forwarded to the
// configuration updater; without one they change nothing.
//
// Each getter takes the domain of the request's origin URL (as
// UrlUtils::GetDomain gives it) or a key derived from it. create = true: the
// entry of exactly that key, created with built-in defaults when missing (the
// document applier). create = false: the exact entry, else the first matching
// '*'/'?' pattern in byte-wise key order, else the general entry; never
// creates one (tasks, the proxy). Never null; the objects outlive the manager
// while a reader holds them.
class ConfigManager {
 public:
  static constexpr char kTag[] = "[CfgMgr]";

  // context: the owner. report_result: where the updater's results go (the
  // Context makes "conf" records of them); null: nowhere.
  explicit ConfigManager(Context* context,
                         std::function<void(const ConfigUpdateResult&)> report_result = nullptr);
  ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  void Start(int first_delay_ms);
  void Stop();

  std::shared_ptr<PlayConfig> GetPlayConfig(const std::string& key, bool create);
  std::shared_ptr<ProxyDomainConfig> GetProxyDomainConfig(const std::string& key, bool create);
  std::shared_ptr<HeadConfig> GetHeadConfig(const std::string& key, bool create);
  std::shared_ptr<GuruDownConfig> GetGuruDownConfig(const std::string& key, bool create);
  std::shared_ptr<GuruMixConfig> GetGuruMixConfig(const std::string& key, bool create);
  std::shared_ptr<GuruPlayConfig> GetGuruPlayConfig(const std::string& key, bool create);
  std::shared_ptr<GuruHlsConfig> GetGuruHlsConfig(const std::string& key, bool create);
  std::shared_ptr<GuruDashConfig> GetGuruDashConfig(const std::string& key, bool create);
  std::shared_ptr<PureChunkConfig> GetPureChunkConfig(const std::string& key, bool create);

  // '*' any run of bytes, '?' one byte; whole-key, case-sensitive.
  static bool MatchPattern(const std::string& text, const std::string& pattern) {
    return MatchDomainPattern(text, pattern);
  }

  std::shared_ptr<BrennixConfig> GetBrennixConfig() const { return brennix_config_; }
  ConfigUpdater* updater() const { return updater_.get(); }

 private:
  Context* context_;  // not owned; owns this
  // Destroyed in reverse order, "pct" first, after the add-ons settings.
  DomainConfigRegistry<PlayConfig> play_configs_;
  DomainConfigRegistry<ProxyDomainConfig> proxy_domain_configs_;
  DomainConfigRegistry<HeadConfig> head_configs_;
  DomainConfigRegistry<GuruDownConfig> guru_down_configs_;
  DomainConfigRegistry<GuruMixConfig> guru_mix_configs_;
  DomainConfigRegistry<GuruPlayConfig> guru_play_configs_;
  DomainConfigRegistry<GuruHlsConfig> guru_hls_configs_;
  DomainConfigRegistry<GuruDashConfig> guru_dash_configs_;
  DomainConfigRegistry<PureChunkConfig> pure_chunk_configs_;
  std::shared_ptr<BrennixConfig> brennix_config_;
  // Last member: it applies documents to the registries above, so it goes first.
  std::unique_ptr<ConfigUpdater> updater_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_CONFIG_MANAGER_H_
