#ifndef QUENDIX_SRC_CORE_PROXY_PENDING_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_PENDING_TASK_H_

#include <string>

#include "quendix/src/core/proxy/proxy_task.h"

namespace zq {

class ProxyManager;

// Stands for a task class that is not built yet: answers every request 501
// with a short text naming the class, then asks the proxy to delete it
// (deferred to the next loop turn). It never answers 200.
class PendingTask : public ProxyTask {
 public:
  static constexpr int kStatus = 501;

  PendingTask(ProxyManager* proxy, TaskKind kind, std::string task_id, uint32_t session_id);

  // ProxyTask
  int32_t state() const override { return kBusyState; }
  void Start(TaskRequest&& request, const MediaInfo& media) override;

  // The body of its answer.
  static std::string Body(TaskKind kind);

 private:
  // Never free: no request may be given to it once it has answered.
  static constexpr int32_t kBusyState = 1;

  bool answered_ = false;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PENDING_TASK_H_
