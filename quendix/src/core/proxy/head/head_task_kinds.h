#ifndef QUENDIX_SRC_CORE_PROXY_HEAD_HEAD_TASK_KINDS_H_
#define QUENDIX_SRC_CORE_PROXY_HEAD_HEAD_TASK_KINDS_H_

namespace zq {

class TaskFactory;

// Binds the HEAD task kind to its class.
void RegisterHeadTasks(TaskFactory& factory);

// Registers the "head" settings step.
void RegisterHeadSection();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_HEAD_HEAD_TASK_KINDS_H_
