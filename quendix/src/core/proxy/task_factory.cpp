#include "quendix/src/core/proxy/task_factory.h"

#include "quendix/src/core/proxy/pending_task.h"
#include "quendix/src/core/proxy/proxy_task.h"

namespace zq {
namespace {

std::unique_ptr<ProxyTask> CreatePending(const TaskArgs& args) {
  return std::make_unique<PendingTask>(args.proxy, args.kind, args.task_id, args.session_id);
}

}  // namespace

TaskFactory::TaskFactory() {
  // The composition root binds the built classes (see the Context); a kind
  // left unbound gets the stand-in.
  for (size_t i = 0; i < kTaskKindCount; ++i) creators_[i] = CreatePending;
}

void TaskFactory::Register(TaskKind kind, Creator creator) {
  creators_[static_cast<size_t>(kind)] = creator ? std::move(creator) : Creator(CreatePending);
}

std::unique_ptr<ProxyTask> TaskFactory::Create(const TaskArgs& args) const {
  std::unique_ptr<ProxyTask> task = creators_[static_cast<size_t>(args.kind)](args);
  return task ? std::move(task) : CreatePending(args);
}

}  // namespace zq
