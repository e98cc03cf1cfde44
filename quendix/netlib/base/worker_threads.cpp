#include "quendix/netlib/base/worker_threads.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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
};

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
}

// At exit, joins the workers that ended since the last reap, so that no
// ended thread is left unjoined; running ones are let go.
struct ReapAtExit {
  ~ReapAtExit() { WorkerThreads::JoinAll(0); }
} reap_at_exit;

}  // namespace

void WorkerThreads::Start(const std::string& name, std::function<void()> job) {
  Registry& registry = TheRegistry();
  auto worker = std::make_shared<Worker>();
  std::lock_guard<std::mutex> lock(registry.mutex);
  ReapEnded(registry);
  // The worker takes the lock to say it ended, so it cannot do that before
  // its std::thread is stored below.
  worker->thread = std::thread([worker, &registry, name = name.substr(0, 15), job = std::move(job)] {
    pthread_setname_np(pthread_self(), name.c_str());
    try {
      job();
    } catch (...) {
    }
    std::lock_guard<std::mutex> end_lock(registry.mutex);
    worker->done = true;
    registry.ended.notify_all();
  });
  registry.workers.push_back(std::move(worker));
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
  registry.workers.clear();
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
