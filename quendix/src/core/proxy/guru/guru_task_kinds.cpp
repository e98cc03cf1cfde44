/*
 * Fills the two registries through which the guru streaming tasks are reached. RegisterGuruTasks
 * gives the factory one creator for each task kind, so a task is built from its TaskArgs only when
 * the factory runs that creator. RegisterGuruSections ties each settings key to a step made for
 * one config type and its ConfigManager getter. The two functions share no state, and neither
 * calls the other.
 */
#include "quendix/src/core/proxy/guru/guru_task_kinds.h"

#include <memory>

#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/config/section_apply.h"
#include "quendix/src/core/proxy/guru/guru_dash_task.h"
#include "quendix/src/core/proxy/guru/guru_down_task.h"
#include "quendix/src/core/proxy/guru/guru_hls_task.h"
#include "quendix/src/core/proxy/guru/guru_mix_task.h"
#include "quendix/src/core/proxy/guru/guru_play_task.h"
#include "quendix/src/core/proxy/task_factory.h"

namespace zq {

// The lambdas capture nothing, so they hold no reference to anything that could go away before the
// factory uses them. A new kind needs its own entry here.
void RegisterGuruTasks(TaskFactory& factory) {
  factory.Register(TaskKind::kGuruPlay,
                   [](const TaskArgs& a) { return std::make_unique<GuruPlayTask>(a); });
  factory.Register(TaskKind::kGuruDown,
                   [](const TaskArgs& a) { return std::make_unique<GuruDownTask>(a); });
  factory.Register(TaskKind::kGuruMix,
                   [](const TaskArgs& a) { return std::make_unique<GuruMixTask>(a); });
  factory.Register(TaskKind::kGuruHls,
                   [](const TaskArgs& a) { return std::make_unique<GuruHlsTask>(a); });
  factory.Register(TaskKind::kGuruDash,
                   [](const TaskArgs& a) { return std::make_unique<GuruDashTask>(a); });
}

// Type and getter are template arguments, so each pair is fixed at compile time.
void RegisterGuruSections() {
  RegisterConfigSection("gdt", &ApplyDomainSection<GuruDownConfig, &ConfigManager::GetGuruDownConfig>);
  RegisterConfigSection("gmt", &ApplyDomainSection<GuruMixConfig, &ConfigManager::GetGuruMixConfig>);
  RegisterConfigSection("gpt", &ApplyDomainSection<GuruPlayConfig, &ConfigManager::GetGuruPlayConfig>);
  RegisterConfigSection("ght", &ApplyDomainSection<GuruHlsConfig, &ConfigManager::GetGuruHlsConfig>);
  RegisterConfigSection("gdst", &ApplyDomainSection<GuruDashConfig, &ConfigManager::GetGuruDashConfig>);
}

}  // namespace zq
