/*
 * Owns the proxy's tasks from creation to burial and decides whether a request gets a new task or
 * one that already exists. Play and download tasks are listed per task id, while session and HEAD
 * tasks sit in one flat list per kind. A removed task leaves its list at once but moves to the
 * graveyard, which destroys it later, so code still running in it keeps a living object. Burials
 * and stopped tasks also drive the return of freed memory to the system.
 */
#include "quendix/src/core/proxy/task_registry.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/proxy/chunk_package_member.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/proxy/stream_session.h"

namespace zq {
namespace {

// Texts of the per-id deletion: (not registered, all tasks of the id).
struct DeleteTexts {
  // Both texts are printf formats with a single %s, which Delete fills with the id in its loggable
  // form.
  const char* missing;
  const char* all;
};

DeleteTexts TextsFor(TaskKind kind) {
  switch (kind) {
    case TaskKind::kGuruDown:
      return {"[PM] delete guru down task not exist, task id %s",
              "[PM] delete guru down all tasks who's id is '%s'"};
    case TaskKind::kGuruMix:
      return {"[PM] delete guru mix task not exist, task id %s",
              "[PM] delete guru mix all tasks who's id is '%s'"};
    case TaskKind::kGuruPlay:
      return {"[PM] delete guru play task not exist, task id %s",
              "[PM] delete guru play all tasks who's id is '%s'"};
    case TaskKind::kStellarGuru:
      return {"[PM] delete stellar guru task not exist, task id %s",
              "[PM] delete stellar guru all tasks who's id is '%s'"};
    // The plain and the chunked play task share these texts.
    default:
      return {"[PM] delete pure task not exist, task id %s",
              "[PM] delete pure all tasks who's id is '%s'"};
  }
}

// Delay of the second trim that follows each GiveBackMemory, in milliseconds.
constexpr uint32_t kLateTrimMs = 2000;

}  // namespace

TaskRegistry::TaskRegistry(event_base* base, Maker maker) : maker_(std::move(maker)) {
  graveyard_.Init(base, [this] { Reap(); });
  late_trim_.Init(base, [] { malloc_trim(0); });
  // Asks again when the timer fires, since a task may have started during the wait.
  stop_trim_.Init(base, [this] {
    if (!AnyRunning()) GiveBackMemory();
  });
}

// Destroys the tasks directly, without burying them, in a fixed order by kind. The timers stop
// first so that none fires into a registry being taken apart, and the graveyard is emptied last.
TaskRegistry::~TaskRegistry() {
  late_trim_.Stop();
  stop_trim_.Stop();
  for (TaskKind kind : {TaskKind::kGuruDown, TaskKind::kGuruMix, TaskKind::kGuruPlay}) {
    mutable_registry(kind).clear();
  }
  hls_tasks_.clear();
  dash_tasks_.clear();
  mutable_registry(TaskKind::kStellarGuru).clear();
  head_tasks_.clear();
  mutable_registry(TaskKind::kPure).clear();
  mutable_registry(TaskKind::kPureChunk).clear();
  graveyard_.Clear();
}

// The free state depends on the kind: a GuruDownTask is free at 4, a PureTask at 0. A
// PureChunkTask at 0 also needs a non-empty package URL.
bool TaskRegistry::IsFree(const ProxyTask& task) {
  const TaskKindTraits& traits = TraitsOf(task.kind());
  if (task.state() != traits.free_state) return false;
  return !traits.needs_package || !ChunkPackageUrlOf(task).empty();
}

// Returns the task to serve the request; the registry keeps ownership. A free task of the id is
// preferred, then a new one while the list is below limit, then the first task although it is
// busy. With limit 3, two busy tasks lead to a third, and three busy tasks to reuse of the first.
// A limit of 0 means no limit. *created tells the caller which way it went.
ProxyTask* TaskRegistry::FindOrCreate(TaskKind kind, const TaskArgs& args, int64_t limit,
                                      const ReusePolicy& policy, bool* created) {
  *created = false;
  Registry& reg = mutable_registry(kind);
  const std::string& id = args.task_id;
  // Inserts an empty list for an unknown id, so the count logged below already includes the new
  // id.
  TaskList& list = reg[id];
  // The id starts with the origin's authority, user information included.
  const std::string shown = lm::UrlForLog(id);
  const char* p = policy.log_prefix;
  ProxyTask* chosen = nullptr;
  if (list.empty()) {
    if (policy.first_line == ReusePolicy::FirstLine::kWithCount) {
      ZLOG(lm::kInfo, "[PM] create new task for '%s', task count %zu", shown.c_str(), reg.size());
    } else if (policy.first_line == ReusePolicy::FirstLine::kPlain) {
      ZLOG(lm::kInfo, "[PM] create new task for '%s'", shown.c_str());
    }
  } else {
    // The last free task by default: the most recently created one is likely
    // closest to what the player asks next.
    for (const auto& task : list) {
      if (!IsFree(*task)) continue;
      ZLOG(lm::kInfo, "[PM] %sfound reusable task for '%s'", p, shown.c_str());
      chosen = task.get();
      // Without the break a later free task replaces an earlier one, which leaves the last in the
      // list.
      if (!policy.take_last_free) break;
    }
    if (chosen == nullptr) {
      size_t n = list.size();
      if (limit == 0) {
        ZLOG(lm::kInfo,
             "[PM] %sconcurrent number is unlimited (now: %zu), create new task for '%s'", p, n,
             shown.c_str());
      } else if (static_cast<int64_t>(n) >= limit) {
        ZLOG(lm::kInfo,
             "[PM] %stask count: %zu >= max concurrent count: %u, reuse the first task for '%s'",
             p, n, static_cast<unsigned>(limit), shown.c_str());
        // New tasks are appended, so the front one is the oldest of this id. It is not free, or
        // the loop above would have chosen it; the policy decides whether it is reset first.
        chosen = list.front().get();
        if (policy.reset_at_limit) chosen->Reset();
      } else {
        ZLOG(lm::kInfo,
             "[PM] %stask count: %zu < max concurrent count: %u, create new task for '%s'", p, n,
             static_cast<unsigned>(limit), shown.c_str());
      }
    }
  }
  if (chosen != nullptr) return chosen;
  // Works on a copy so that the kind parameter overrides whatever args.kind holds.
  TaskArgs new_args = args;
  new_args.kind = kind;
  list.push_back(maker_(std::move(new_args)));
  *created = true;
  // The pointer refers to the task itself, not to its slot, so it stays valid when the list grows.
  return list.back().get();
}

// Always makes a new task, with no search for a free one and no limit.
ProxyTask* TaskRegistry::Add(TaskKind kind, TaskArgs args) {
  args.kind = kind;
  TaskList& list = HasIdRegistry(kind) ? mutable_registry(kind)[args.task_id] : set(kind);
  list.push_back(maker_(std::move(args)));
  return list.back().get();
}

void TaskRegistry::Bury(std::unique_ptr<ProxyTask> task) {
  // Noted now because the task no longer exists when Reap needs to know; the task passed in must
  // not be null.
  if (TraitsOf(task->kind()).stream_session) session_buried_ = true;
  graveyard_.Bury(std::move(task));
}

// Called back by the graveyard. The flag is read and cleared first, so that sessions buried
// afterwards count for the next call.
void TaskRegistry::Reap() {
  const bool session = session_buried_;
  session_buried_ = false;
  // The allocator keeps freed pages that lie between live ones unless asked
  // to give them back: a session's parsed playlist is many small strings,
  // and once the last task is gone so is what a burst of downloads held.
  if (session || empty()) GiveBackMemory();
}

void TaskRegistry::GiveBackMemory() {
  // Runs before the trim, so that what the idle callback frees can be given back in the same pass.
  if (on_idle_ && !AnyRunning()) on_idle_();
  malloc_trim(0);
  late_trim_.Start(kLateTrimMs);
}

void TaskRegistry::NoteStopped() {
  // Once, after the last of a burst: each stop pushes it back.
  stop_trim_.Start(kStopTrimMs);
}

// Compares states only, unlike IsFree: a PureChunkTask at 0 without a package URL is not running,
// yet not free for reuse either.
bool TaskRegistry::AnyRunning() const {
  auto running = [](const TaskList& list) {
    return std::any_of(list.begin(), list.end(), [](const std::unique_ptr<ProxyTask>& t) {
      return t->state() != TraitsOf(t->kind()).free_state;
    });
  };
  for (const Registry& reg : registries_) {
    for (const auto& entry : reg) {
      if (running(entry.second)) return true;
    }
  }
  return running(hls_tasks_) || running(dash_tasks_) || running(head_tasks_);
}

// With a task, buries just that one, and nothing if it is not listed under the id; with null,
// buries every task of the id.
void TaskRegistry::Delete(TaskKind kind, const std::string& task_id, ProxyTask* task) {
  Registry& reg = mutable_registry(kind);
  DeleteTexts texts = TextsFor(kind);
  auto it = reg.find(task_id);
  if (it == reg.end()) {
    ZLOG(lm::kWarn, texts.missing, lm::UrlForLog(task_id).c_str());
    return;
  }
  TaskList& list = it->second;
  if (task != nullptr) {
    for (auto t = list.begin(); t != list.end(); ++t) {
      if (t->get() != task) continue;
      // Ownership moves out before the erase, which then removes an empty slot instead of
      // destroying the task.
      Bury(std::move(*t));
      list.erase(t);
      break;
    }
  } else {
    ZLOG(lm::kInfo, texts.all, lm::UrlForLog(task_id).c_str());
    for (auto& t : list) Bury(std::move(t));
    list.clear();
  }
  // An id without tasks must not stay behind: empty() and IdCount look at the ids, not at the
  // lists.
  if (list.empty()) reg.erase(it);
}

TaskRegistry::TaskList& TaskRegistry::set(TaskKind kind) {
  if (kind == TaskKind::kGuruHls) return hls_tasks_;
  if (kind == TaskKind::kGuruDash) return dash_tasks_;
  // Every other kind ends up here, so callers pass only kinds without an id registry.
  return head_tasks_;
}

// Searches by address; a task that is not in the set is ignored without a log line.
void TaskRegistry::RemoveFromSet(TaskKind kind, ProxyTask* task) {
  TaskList& tasks = set(kind);
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if (it->get() != task) continue;
    Bury(std::move(*it));
    tasks.erase(it);
    return;
  }
}

void TaskRegistry::DeleteSessions(TaskKind kind, const std::string& task_id) {
  TaskList& tasks = set(kind);
  for (auto it = tasks.begin(); it != tasks.end();) {
    // Null for a task without a session side, which is then left alone.
    StreamSession* session = StreamSessionOf(it->get());
    if (session != nullptr && session->playlist_task_id() == task_id) {
      Bury(std::move(*it));
      // erase returns the next position, so the loop advances itself only when it keeps a task.
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
}

// Picks the container by the task's own kind, so callers need not know how it is stored; null is
// accepted.
void TaskRegistry::Remove(ProxyTask* task) {
  if (task == nullptr) return;
  if (HasIdRegistry(task->kind())) {
    std::string id = task->task_id();  // the task may be buried below
    Delete(task->kind(), id, task);
  } else {
    RemoveFromSet(task->kind(), task);
  }
}

// Empties the registry like the destructor, but through the graveyard, so the tasks outlive this
// call. The server is handed over too and must be buried after the last task.
void TaskRegistry::BuryAll(std::unique_ptr<HttpServer> server) {
  // The order of destruction on the next turn: as the destructor's.
  for (TaskKind kind : {TaskKind::kGuruDown, TaskKind::kGuruMix, TaskKind::kGuruPlay}) {
    for (auto& [id, list] : mutable_registry(kind)) {
      for (auto& t : list) Bury(std::move(t));
    }
    mutable_registry(kind).clear();
  }
  for (TaskList* tasks : {&hls_tasks_, &dash_tasks_}) {
    for (auto& t : *tasks) Bury(std::move(t));
    tasks->clear();
  }
  for (auto& [id, list] : mutable_registry(TaskKind::kStellarGuru)) {
    for (auto& t : list) Bury(std::move(t));
  }
  mutable_registry(TaskKind::kStellarGuru).clear();
  for (auto& t : head_tasks_) Bury(std::move(t));
  head_tasks_.clear();
  for (TaskKind kind : {TaskKind::kPureChunk, TaskKind::kPure}) {
    for (auto& [id, list] : mutable_registry(kind)) {
      for (auto& t : list) Bury(std::move(t));
    }
    mutable_registry(kind).clear();
  }
  // Tasks write to the server's responders: the server goes after them.
  graveyard_.Bury(std::move(server));
}

// Never returns an empty list: a non-null result holds at least one task. For kinds without an id
// registry task_id is ignored and the whole set is returned.
const TaskRegistry::TaskList* TaskRegistry::Find(TaskKind kind, const std::string& task_id) const {
  if (!HasIdRegistry(kind)) {
    const TaskList& tasks = kind == TaskKind::kGuruHls    ? hls_tasks_
                            : kind == TaskKind::kGuruDash ? dash_tasks_
                                                          : head_tasks_;
    return tasks.empty() ? nullptr : &tasks;
  }
  const Registry& reg = registries_[static_cast<size_t>(kind)];
  auto it = reg.find(task_id);
  return it == reg.end() || it->second.empty() ? nullptr : &it->second;
}

size_t TaskRegistry::Count(TaskKind kind) const {
  if (!HasIdRegistry(kind)) {
    const TaskList* tasks = Find(kind, std::string());
    return tasks ? tasks->size() : 0;
  }
  // Adds up the lists of all ids: two ids with 2 and 1 tasks give 3 here, while IdCount gives 2.
  size_t n = 0;
  for (const auto& entry : registries_[static_cast<size_t>(kind)]) n += entry.second.size();
  return n;
}

size_t TaskRegistry::IdCount(TaskKind kind) const {
  if (!HasIdRegistry(kind)) return Count(kind);
  return registries_[static_cast<size_t>(kind)].size();
}

bool TaskRegistry::empty() const {
  for (const Registry& reg : registries_) {
    if (!reg.empty()) return false;
  }
  return hls_tasks_.empty() && dash_tasks_.empty() && head_tasks_.empty();
}

// fn must not remove tasks of this kind, as the loops are still walking the lists that hold them.
void TaskRegistry::ForEach(TaskKind kind, const std::function<void(ProxyTask*)>& fn) {
  if (!HasIdRegistry(kind)) {
    for (auto& t : set(kind)) fn(t.get());
    return;
  }
  for (auto& [id, list] : mutable_registry(kind)) {
    for (auto& t : list) fn(t.get());
  }
}

}  // namespace zq
