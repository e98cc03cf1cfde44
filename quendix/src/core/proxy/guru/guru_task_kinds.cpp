#include "quendix/src/core/proxy/guru/guru_task_kinds.h"

#include <memory>

#include "quendix/src/core/proxy/guru/guru_dash_task.h"
#include "quendix/src/core/proxy/guru/guru_down_task.h"
#include "quendix/src/core/proxy/guru/guru_hls_task.h"
#include "quendix/src/core/proxy/guru/guru_mix_task.h"
#include "quendix/src/core/proxy/guru/guru_play_task.h"
#include "quendix/src/core/proxy/task_factory.h"

namespace zq {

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

}  // namespace zq
