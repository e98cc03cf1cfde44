#include "quendix/src/core/addons/brennix_manager.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/brennix_config.h"

namespace zq {

BrennixManager::BrennixManager(Context* context, std::shared_ptr<BrennixConfig> config)
    : context_(context), config_(std::move(config)) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

BrennixManager::~BrennixManager() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

void BrennixManager::Start() {
  started_ = true;
  ZLOG(lm::kInfo, "%s start, check interval %d ms", kTag, config_->check_interval);
}

}  // namespace zq
