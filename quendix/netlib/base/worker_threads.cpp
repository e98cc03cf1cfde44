#include "quendix/netlib/base/worker_threads.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zq {
namespace {

struct Worker {
  std::thread thread;
  bool done = false;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  std::list<std::shared_ptr<Worker>> workers;
  // Detached by JoinAll and still running: exit waits for them too.
  std::list<std::shared_ptr<Worker>> let_go;
  // Run at exit before the wait, newest first.
  std::vector<void (*)()> exit_hooks;
};

// Set on a worker's own thread.
thread_local bool t_on_worker = false;

// The process that registered the exit wait: a child forked without exec
// has none of its workers (and maybe a copy of a held mutex), so its exit
// does not wait.
pid_t g_waiting_pid = 0;

// Never destroyed: a worker let go by JoinAll may still end after exit began.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// Joins the ended workers; their threads are past the last lock, so the join
// returns at once. Caller holds registry.mutex.
void ReapEnded(Registry& registry) {
  for (auto it = registry.workers.begin(); it != registry.workers.end();) {
    if ((*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = registry.workers.erase(it);
    } else {
      ++it;
    }
  }
  registry.let_go.remove_if([](const std::shared_ptr<Worker>& worker) { return worker->done; });
}

bool AllDone(const std::list<std::shared_ptr<Worker>>& workers) {
  for (const auto& worker : workers) {
    if (!worker->done) return false;
  }
  return true;
}

// A worker still running at exit (a last write of the failed-report file, one
// let go by a close) would run into what exit tears down: OpenSSL's cleanup,
// the host's and the library's static objects. Exit waits for them, bounded.
void WaitForWorkersAtExit() {
  if (t_on_worker) return;  // exit called from a job: it cannot wait for itself
  if (getpid() != g_waiting_pid) return;
  Registry& registry = TheRegistry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  const std::vector<void (*)()> hooks = registry.exit_hooks;
  lock.unlock();
  for (auto hook = hooks.rbegin(); hook != hooks.rend(); ++hook) (*hook)();
  lock.lock();
  registry.ended.wait_for(lock, std::chrono::milliseconds(WorkerThreads::kExitWaitMs),
                          [&registry] { return AllDone(registry.workers) && AllDone(registry.let_go); });
  ReapEnded(registry);
  for (auto& worker : registry.workers) worker->thread.detach();
  registry.workers.clear();
}

// Exit handlers run in the reverse order of their registration: OpenSSL's
// cleanup is registered first (initialising it is a no-op when done), so the
// wait runs before it, and before the destructors of statics made later.
void WaitAtExitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(0, nullptr);
    g_waiting_pid = getpid();
    std::atexit(&WaitForWorkersAtExit);
  });
}

}  // namespace

void WorkerThreads::Start(const std::string& name, std::function<void()> job) {
  WaitAtExitOnce();
  Registry& registry = TheRegistry();
  auto worker = std::make_shared<Worker>();
  std::lock_guard<std::mutex> lock(registry.mutex);
  ReapEnded(registry);
  // The worker takes the lock to say it ended, so it cannot do that before
  // its std::thread is stored below.
  worker->thread = std::thread([worker, &registry, name = name.substr(0, 15), job = std::move(job)]() mutable {
    pthread_setname_np(pthread_self(), name.c_str());
    t_on_worker = true;
    try {
      job();
    } catch (...) {
    }
    // What the job holds goes before it counts as ended: exit may go on then.
    try {
      job = nullptr;
    } catch (...) {
    }
    // So does OpenSSL's state for this thread (its random generators), which
    // it would otherwise free only as the thread exits, after exit went on.
    OPENSSL_thread_stop();
    std::lock_guard<std::mutex> end_lock(registry.mutex);
    worker->done = true;
    registry.ended.notify_all();
  });
  registry.workers.push_back(std::move(worker));
}

void WorkerThreads::BeforeExitWait(void (*stop)()) {
  WaitAtExitOnce();
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.exit_hooks.push_back(stop);
}

size_t WorkerThreads::JoinAll(uint64_t timeout_ms) {
  Registry& registry = TheRegistry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  registry.ended.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&registry] {
    for (const auto& worker : registry.workers) {
      if (!worker->done) return false;
    }
    return true;
  });
  ReapEnded(registry);
  size_t left = registry.workers.size();
  for (auto& worker : registry.workers) worker->thread.detach();
  registry.let_go.splice(registry.let_go.end(), registry.workers);
  return left;
}

size_t WorkerThreads::Running() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  size_t running = 0;
  for (const auto& worker : registry.workers) {
    if (!worker->done) ++running;
  }
  return running;
}

}  // namespace zq
