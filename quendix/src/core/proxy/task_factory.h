#ifndef QUENDIX_SRC_CORE_PROXY_TASK_FACTORY_H_
#define QUENDIX_SRC_CORE_PROXY_TASK_FACTORY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/src/core/proxy/task_kind.h"

namespace zq {

class Context;
class ProxyManager;
class ProxyTask;

// What a new task is constructed from. Only new tasks get these; a reused
// task keeps its own.
struct TaskArgs {
  Context* context = nullptr;     // not owned
  ProxyManager* proxy = nullptr;  // not owned; owns the task
  TaskKind kind = TaskKind::kPure;
  std::string task_id;
  std::string url;           // origin URL (the request target)
  int32_t p2p_type = -1;     // PureTask / PureChunkTask: zqpt; -1 = the task's own
  bool use_pct = false;      // PureTask / PureChunkTask: UsePct
  int32_t p2p_mode = -1;     // GuruDownTask / GuruMixTask: zqgdt; -1 = the task's own
  uint32_t session_id = 0;   // GuruHlsTask session id, GuruDashTask DASH id
};

// The table of task makers: kind -> the function that builds its task. Every
// kind starts bound to PendingTask, which answers 501 and never 200; the
// Context binds the task classes (each task folder registers its own kinds)
// and the ProxyManager takes a copy. Tests bind doubles.
class TaskFactory {
 public:
  using Creator = std::function<std::unique_ptr<ProxyTask>(const TaskArgs& args)>;

  TaskFactory();

  void Register(TaskKind kind, Creator creator);
  // Never null.
  std::unique_ptr<ProxyTask> Create(const TaskArgs& args) const;

 private:
  std::array<Creator, kTaskKindCount> creators_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_TASK_FACTORY_H_
