/*
 * Brings the console up by two paths: BrennixManager::Start at start-up, and the "console start"
 * handler when a configuration document is applied. Both read ConsoleEnable and end in
 * BrennixManager::StartConsole, which ignores a second call. The "bxc" handler passes its section
 * to the BrennixConfig held by the ConfigManager.
 */
#include "quendix/src/core/addons/brennix_manager.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/addons/console_manager.h"
#include "quendix/src/core/addons/pre_connect_tech.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/brennix_config.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/console_config.h"

namespace zq {
namespace {

// A document that switches the console on starts it; switching it off leaves
// a running console alone.
void StartConsole(ConfigUpdater* updater, cJSON*) {
  Context* context = updater->context();
  // A document may arrive before the manager exists. Nothing is lost then, because
  // BrennixManager::Start reads the same flag.
  if (context == nullptr || !context->brennix_manager_) return;
  if (LocalStaticConfig<ConsoleConfig>::Instance().ConsoleEnable) {
    context->brennix_manager_->StartConsole();
  }
}

void ApplyBrennix(ConfigUpdater* updater, cJSON* section) {
  ConfigManager* manager = updater->manager();
  if (manager == nullptr) return;
  std::shared_ptr<BrennixConfig> config = manager->GetBrennixConfig();
  if (config) config->Parse(section);
}

}  // namespace

BrennixManager::BrennixManager(Context* context, std::shared_ptr<BrennixConfig> config)
    : context_(context), config_(std::move(config)) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
  // Built from config_, since the parameter has just been moved from; it stays idle until Start.
  pre_connector_ = std::make_shared<PreConnectTech>(context_, config_);
}

BrennixManager::~BrennixManager() {
  ZLOG(lm::kInfo, "%s DELETE", kTag);
  pre_connector_.reset();
  console_.reset();
  config_.reset();
}

bool BrennixManager::Start() {
  if (LocalStaticConfig<ConsoleConfig>::Instance().ConsoleEnable) StartConsole();
  pre_connector_->Start();
  return true;
}

void BrennixManager::StartConsole() {
  if (console_) return;
  console_ = std::make_shared<ConsoleManager>(context_);
  console_->Start();
  ZLOG(lm::kInfo, "[Context] start console");
}

void RegisterAddOnSections() {
  RegisterConfigSection("bxc", &ApplyBrennix);
  // At namespace scope &StartConsole names the free function above, not the member of
  // BrennixManager.
  RegisterConfigSection("console start", &StartConsole);
}

}  // namespace zq
