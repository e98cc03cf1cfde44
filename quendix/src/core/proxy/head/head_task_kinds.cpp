/*
 * Connects HEAD tasks to the rest of the proxy: one function gives the task factory a maker for
 * them, the other ties the "head" configuration section to the HeadConfig objects those tasks
 * read.
 */
#include "quendix/src/core/proxy/head/head_task_kinds.h"

#include <memory>

#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/head_config.h"
#include "quendix/src/core/config/section_apply.h"
#include "quendix/src/core/proxy/head/head_task.h"
#include "quendix/src/core/proxy/task_factory.h"

namespace zq {

void RegisterHeadTasks(TaskFactory& factory) {
  factory.Register(TaskKind::kHead, [](const TaskArgs& a) { return std::make_unique<HeadTask>(a); });
}

void RegisterHeadSection() {
  RegisterConfigSection("head", &ApplyDomainSection<HeadConfig, &ConfigManager::GetHeadConfig>);
}

}  // namespace zq
