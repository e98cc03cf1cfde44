#include "quendix/src/core/proxy/task_factory.h"

#include "quendix/src/core/proxy/guru/guru_down_task.h"
#include "quendix/src/core/proxy/guru/guru_mix_task.h"
#include "quendix/src/core/proxy/guru/guru_play_task.h"
#include "quendix/src/core/proxy/guru/guru_dash_task.h"
#include "quendix/src/core/proxy/guru/guru_hls_task.h"
#include "quendix/src/core/proxy/head/head_task.h"
#include "quendix/src/core/proxy/pending_task.h"
#include "quendix/src/core/proxy/play/pure_chunk_task.h"
#include "quendix/src/core/proxy/play/pure_task.h"
#include "quendix/src/core/proxy/play/stellar_guru_task.h"
#include "quendix/src/core/proxy/proxy_task.h"

namespace zq {
namespace {

std::unique_ptr<ProxyTask> CreatePending(const TaskArgs& args) {
  return std::make_unique<PendingTask>(args.proxy, args.kind, args.task_id, args.session_id);
}

}  // namespace

TaskFactory::TaskFactory() {
  // A task class that gets built replaces its kind's line here, e.g.
  //   Register(TaskKind::kPure, [](const TaskArgs& a) {
  //     return std::make_unique<PureTask>(a); });
  for (size_t i = 0; i < kTaskKindCount; ++i) creators_[i] = CreatePending;
  Register(TaskKind::kPure, [](const TaskArgs& a) { return std::make_unique<PureTask>(a); });
  Register(TaskKind::kGuruPlay,
           [](const TaskArgs& a) { return std::make_unique<GuruPlayTask>(a); });
  Register(TaskKind::kGuruDown,
           [](const TaskArgs& a) { return std::make_unique<GuruDownTask>(a); });
  Register(TaskKind::kGuruMix,
           [](const TaskArgs& a) { return std::make_unique<GuruMixTask>(a); });
  Register(TaskKind::kGuruHls, [](const TaskArgs& a) { return std::make_unique<GuruHlsTask>(a); });
  Register(TaskKind::kGuruDash, [](const TaskArgs& a) { return std::make_unique<GuruDashTask>(a); });
  Register(TaskKind::kStellarGuru,
           [](const TaskArgs& a) { return std::make_unique<StellarGuruTask>(a); });
  Register(TaskKind::kPureChunk,
           [](const TaskArgs& a) { return std::make_unique<PureChunkTask>(a); });
  Register(TaskKind::kHead, [](const TaskArgs& a) { return std::make_unique<HeadTask>(a); });
}

void TaskFactory::Register(TaskKind kind, Creator creator) {
  creators_[static_cast<size_t>(kind)] = creator ? std::move(creator) : Creator(CreatePending);
}

std::unique_ptr<ProxyTask> TaskFactory::Create(const TaskArgs& args) const {
  std::unique_ptr<ProxyTask> task = creators_[static_cast<size_t>(args.kind)](args);
  return task ? std::move(task) : CreatePending(args);
}

}  // namespace zq
