/*
 * Connects the play tasks to two registries: the task factory learns how to build a task of each
 * kind, and the settings sections learn which config type and getter they apply to.
 */
#include "quendix/src/core/proxy/play/play_task_kinds.h"

#include <memory>

#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/pure_chunk_config.h"
#include "quendix/src/core/config/section_apply.h"
#include "quendix/src/core/proxy/play/pure_chunk_task.h"
#include "quendix/src/core/proxy/play/pure_task.h"
#include "quendix/src/core/proxy/play/stellar_guru_task.h"
#include "quendix/src/core/proxy/task_factory.h"

namespace zq {

void RegisterPlayTasks(TaskFactory& factory) {
  // The lambdas capture nothing, so they stay valid after this call returns. A call builds a new
  // task, owned by the returned unique_ptr.
  factory.Register(TaskKind::kPure, [](const TaskArgs& a) { return std::make_unique<PureTask>(a); });
  factory.Register(TaskKind::kStellarGuru,
                   [](const TaskArgs& a) { return std::make_unique<StellarGuruTask>(a); });
  factory.Register(TaskKind::kPureChunk,
                   [](const TaskArgs& a) { return std::make_unique<PureChunkTask>(a); });
}

void RegisterPlaySections() {
  RegisterConfigSection("play", &ApplyDomainSection<PlayConfig, &ConfigManager::GetPlayConfig>);
  RegisterConfigSection("pct", &ApplyDomainSection<PureChunkConfig, &ConfigManager::GetPureChunkConfig>);
}

}  // namespace zq
