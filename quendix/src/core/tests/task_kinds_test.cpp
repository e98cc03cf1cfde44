// The Context binds every proxy task kind to the class that serves it.
#include <event2/event.h>

#include <memory>

#include <gtest/gtest.h>

#include "quendix/src/core/base/context.h"
#include "quendix/src/core/proxy/pending_task.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/proxy/task_factory.h"

namespace zq {
namespace task_kinds_test {

// Creates a task of each kind through the manager's factory and through an unfilled one, so a kind
// left without a registered class fails under its own name in the trace.
TEST(ContextTaskKinds, EveryKindMakesItsOwnClassNotTheStandIn) {
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  {
    Context context(base);
    ProxyManager proxy(&context);
    TaskFactory bare;
    for (size_t i = 0; i < kTaskKindCount; ++i) {
      const TaskKind kind = static_cast<TaskKind>(i);
      SCOPED_TRACE(TaskKindName(kind));
      TaskArgs args;
      args.context = &context;
      args.proxy = &proxy;
      args.kind = kind;
      args.task_id = "h.example/a.mp4";
      args.url = "http://h.example/a.mp4";
      args.session_id = 1;
      std::unique_ptr<ProxyTask> task = proxy.task_factory()->Create(args);
      ASSERT_NE(task, nullptr);
      EXPECT_EQ(task->kind(), kind);
      // The cast gives null for any class other than PendingTask or one derived from it, so null
      // here means a real class was bound.
      EXPECT_EQ(dynamic_cast<PendingTask*>(task.get()), nullptr);
      // A table nobody filled answers with the stand-in.
      std::unique_ptr<ProxyTask> pending = bare.Create(args);
      EXPECT_NE(dynamic_cast<PendingTask*>(pending.get()), nullptr);
    }
  }
  event_base_free(base);
}

}  // namespace task_kinds_test
}  // namespace zq
