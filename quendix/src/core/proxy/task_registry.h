#ifndef QUENDIX_SRC_CORE_PROXY_TASK_REGISTRY_H_
#define QUENDIX_SRC_CORE_PROXY_TASK_REGISTRY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/proxy/task_kind.h"

struct event_base;

namespace zq {

class HttpServer;
class ProxyTask;

// Every task of the proxy, and the only owner of each: the kinds kPure ..
// kGuruMix per task id in creation order, the HLS, DASH and HEAD tasks in one
// set per kind. Tasks leave through the graveyard: removed from here at once
// (also from inside their own callbacks) and destroyed on the next loop turn.
// The reuse rule of the per-id kinds lives here, once.
//
// Network thread only. Owned by the ProxyManager.
class TaskRegistry {
 public:
  using TaskList = std::list<std::unique_ptr<ProxyTask>>;
  // Makes a task of args.kind (the ProxyManager adds itself and its context).
  using Maker = std::function<std::unique_ptr<ProxyTask>(TaskArgs args)>;

  // How a request picks a task of its id, and what the choice logs.
  struct ReusePolicy {
    // A free task: the most recently created one (true) or the oldest.
    bool take_last_free = true;
    // At the limit the oldest task serves; Reset first when set.
    bool reset_at_limit = false;
    // Text after "[PM] " of the choice lines ("" or "CreateGuruPlayTask ").
    const char* log_prefix = "";
    // The line for an id without tasks: with the registry's id count, plain,
    // or none.
    enum class FirstLine { kWithCount, kPlain, kNone } first_line = FirstLine::kWithCount;
  };

  TaskRegistry(event_base* base, Maker maker);
  // Destroys the tasks (they write to the server's responders, so before the
  // server), then the graveyard and a buried server.
  ~TaskRegistry();
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // A task of `kind` for args.task_id: a free one of the id; else a new one
  // while the id has fewer than `limit` tasks (0: no limit); else the
  // oldest of the id. created: whether it is new.
  ProxyTask* FindOrCreate(TaskKind kind, const TaskArgs& args, int64_t limit,
                          const ReusePolicy& policy, bool* created);
  // A new task appended to its id's list (per-id kinds) or its kind's set.
  ProxyTask* Add(TaskKind kind, TaskArgs args);

  // Removal; each removed task goes to the graveyard. Safe from inside the
  // task's own callbacks. task null: every task of the id.
  void Delete(TaskKind kind, const std::string& task_id, ProxyTask* task);
  void RemoveFromSet(TaskKind kind, ProxyTask* task);
  // Of a set kind (HLS, DASH): every task whose playlist task id is task_id.
  void DeleteSessions(TaskKind kind, const std::string& task_id);
  // The removal of the task's own kind.
  void Remove(ProxyTask* task);
  // Everything goes: the tasks, then the server, die on the next turn.
  void BuryAll(std::unique_ptr<HttpServer> server);
  void Bury(std::unique_ptr<ProxyTask> task);

  // Tasks of one id (per-id kinds) or the kind's whole set; null when none.
  const TaskList* Find(TaskKind kind, const std::string& task_id) const;
  size_t Count(TaskKind kind) const;
  // Task ids of a per-id kind (the kind's set size otherwise); constant time.
  size_t IdCount(TaskKind kind) const;
  bool empty() const;
  size_t graveyard_size() const { return graveyard_.size(); }
  // Calls fn for every task of the kind.
  void ForEach(TaskKind kind, const std::function<void(ProxyTask*)>& fn);
  // The per-id lists of a kind, for lookups across ids.
  const std::map<std::string, TaskList>& registry(TaskKind kind) const {
    return registries_[static_cast<size_t>(kind)];
  }
  TaskList& set(TaskKind kind);

  // Whether a task takes a new request: closed download tasks, idle chunk
  // tasks that know their package, any other idle task.
  static bool IsFree(const ProxyTask& task);

  // Freed memory goes back this long after the last running task stopped:
  // its connections and answers are closed by then, and the tasks are only
  // deleted delete_task_time after their stop.
  static constexpr uint32_t kStopTrimMs = 1000;
  // A task stopped; once none runs, the heap is trimmed and on_idle runs.
  void NoteStopped();
  // Runs when no task is running any more (stopped, or none left): for
  // caches of idle memory.
  void set_on_idle(std::function<void()> fn) { on_idle_ = std::move(fn); }

 private:
  using Registry = std::map<std::string, TaskList>;
  Registry& mutable_registry(TaskKind kind) { return registries_[static_cast<size_t>(kind)]; }
  // After each emptying of the graveyard.
  void Reap();
  bool AnyRunning() const;
  void GiveBackMemory();

  Maker maker_;
  std::array<Registry, kRegistryKindCount> registries_;
  TaskList hls_tasks_;
  TaskList dash_tasks_;
  TaskList head_tasks_;
  // Deleted tasks and a disabled server wait here for the next loop turn.
  Graveyard graveyard_;
  bool session_buried_ = false;  // a playlist session is among them
  // A second trim a little after the reaping, for what the ended tasks'
  // connections and answers free once they close.
  EventTimer late_trim_;
  EventTimer stop_trim_;
  std::function<void()> on_idle_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_TASK_REGISTRY_H_
