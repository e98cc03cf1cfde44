#include "quendix/netlib/base/worker_threads.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zq {
namespace {

struct Worker {
  std::thread thread;
  bool done = false;  // past its last lock
  // Pool threads only.
  bool busy = false;  // running a job
  bool stop = false;  // end once idle: the pool was closed
};

using Job = std::function<void()>;

// Reused threads of one name and the jobs waiting for them.
struct Pool {
  std::condition_variable work;
  std::deque<Job> jobs;
  std::list<std::shared_ptr<Worker>> threads;
  unsigned forks = 0;  // g_forks when these threads were this process's
};

struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  std::list<std::shared_ptr<Worker>> workers;
  // Detached by JoinAll and still running: exit waits for them too.
  std::list<std::shared_ptr<Worker>> let_go;
  // Run at exit before the wait, newest first.
  std::vector<void (*)()> exit_hooks;
  std::map<std::string, Pool> pools;
  // A forked child's copies of its parent's pool threads, which do not run
  // there: they can be neither joined nor detached, only kept.
  std::vector<std::thread> orphans;
};

// Set on a worker's own thread.
thread_local bool t_on_worker = false;

// The process that registered the exit wait: a child forked without exec
// has none of its workers (and maybe a copy of a held mutex), so its exit
// does not wait.
pid_t g_waiting_pid = 0;

// Forks this process descends by since the registry was made: a pool made
// before the last one has only copies of its threads. Counted in the child
// rather than asking getpid() at every post, a system call on the path of
// every request that hands work to a pool.
std::atomic<unsigned> g_forks{0};

void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// Never destroyed: a worker let go by JoinAll may still end after exit began.
Registry& TheRegistry() {
  static Registry* registry = [] {
    pthread_atfork(nullptr, nullptr, &CountFork);
    return new Registry();
  }();
  return *registry;
}

// What the job holds goes before it counts as ended: exit may go on then.
// So does OpenSSL's state for this thread (its random generators), which it
// would otherwise free only as the thread exits, after exit went on.
void RunJob(Job& job) {
  try {
    job();
  } catch (...) {
  }
  try {
    job = nullptr;
  } catch (...) {
  }
  OPENSSL_thread_stop();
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

// Posted jobs waiting or running. Caller holds registry.mutex.
size_t PoolJobs(const Registry& registry) {
  size_t jobs = 0;
  for (const auto& [name, pool] : registry.pools) {
    jobs += pool.jobs.size();
    for (const auto& thread : pool.threads) jobs += thread->busy ? 1 : 0;
  }
  return jobs;
}

bool Quiet(const Registry& registry) {
  return AllDone(registry.workers) && PoolJobs(registry) == 0;
}

// In a child forked without exec the pool's threads are copies that do not
// run, and its jobs belong to the parent. Caller holds registry.mutex;
// dropped jobs go to *dropped, to be freed after the lock.
void ForgetForkedThreads(Registry& registry, Pool& pool, std::deque<Job>* dropped) {
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (pool.forks == forks) return;
  for (auto& thread : pool.threads) registry.orphans.push_back(std::move(thread->thread));
  pool.threads.clear();
  for (Job& job : pool.jobs) dropped->push_back(std::move(job));
  pool.jobs.clear();
  pool.forks = forks;
}

// Tells every pool thread to end: the idle ones go to *to_join, the busy
// ones are let go and end after their job. Waiting jobs go to *dropped.
// Returns how many were let go. Caller holds registry.mutex.
size_t ClosePools(Registry& registry, std::vector<std::shared_ptr<Worker>>* to_join,
                  std::deque<Job>* dropped) {
  size_t let_go = 0;
  for (auto& [name, pool] : registry.pools) {
    ForgetForkedThreads(registry, pool, dropped);
    for (auto& thread : pool.threads) {
      thread->stop = true;
      if (thread->busy) {
        thread->thread.detach();
        registry.let_go.push_back(thread);
        ++let_go;
      } else {
        to_join->push_back(thread);
      }
    }
    pool.threads.clear();
    for (Job& job : pool.jobs) dropped->push_back(std::move(job));
    pool.jobs.clear();
    pool.work.notify_all();
  }
  return let_go;
}

// The idle pool threads take the lock to end, so they are joined after it.
void JoinIdle(std::vector<std::shared_ptr<Worker>>* to_join) {
  for (auto& thread : *to_join) thread->thread.join();
}

void RunPoolThread(Registry& registry, Pool& pool, const std::shared_ptr<Worker>& self) {
  std::unique_lock<std::mutex> lock(registry.mutex);
  for (;;) {
    pool.work.wait(lock, [&] { return self->stop || !pool.jobs.empty(); });
    if (self->stop) break;
    Job job = std::move(pool.jobs.front());
    pool.jobs.pop_front();
    self->busy = true;
    lock.unlock();
    RunJob(job);
    lock.lock();
    self->busy = false;
    registry.ended.notify_all();
  }
  self->done = true;
  registry.ended.notify_all();
}

// A worker still running at exit (a last write of the failed-report file, one
// let go by a close) would run into what exit tears down: OpenSSL's cleanup,
// the host's and the library's static objects. Exit waits for them, bounded,
// and joins the idle pool threads.
void WaitForWorkersAtExit() {
  if (t_on_worker) return;  // exit called from a job: it cannot wait for itself
  if (getpid() != g_waiting_pid) return;
  Registry& registry = TheRegistry();
  {
    std::unique_lock<std::mutex> lock(registry.mutex);
    const std::vector<void (*)()> hooks = registry.exit_hooks;
    lock.unlock();
    for (auto hook = hooks.rbegin(); hook != hooks.rend(); ++hook) (*hook)();
  }
  std::vector<std::shared_ptr<Worker>> to_join;
  std::deque<Job> dropped;
  {
    std::unique_lock<std::mutex> lock(registry.mutex);
    registry.ended.wait_for(lock, std::chrono::milliseconds(WorkerThreads::kExitWaitMs),
                            [&registry] { return Quiet(registry) && AllDone(registry.let_go); });
    ReapEnded(registry);
    for (auto& worker : registry.workers) worker->thread.detach();
    registry.workers.clear();
    ClosePools(registry, &to_join, &dropped);
  }
  JoinIdle(&to_join);
}

// OpenSSL's exit handler frees its state, which a job that outlived the
// bounded exit wait may still use (a slow write's encryption). So OpenSSL is
// initialised before anything else of the program can, without that handler:
// its state stays until the process ends, which frees it all at once.
// (OpenSSL 3 registers its handler on the first initialisation that does
// something: OPENSSL_init_crypto(0, ...) returns at once, and the first job
// to encrypt would register it after the wait, to run before it.)
__attribute__((constructor(101))) void InitOpenSslWithoutExitCleanUp() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// Exit handlers run in the reverse order of their registration: OpenSSL's
// has none (above) or, where a host initialised OpenSSL before loading this
// library, was registered before this one, so the wait runs before it, and
// before the destructors of statics made later.
void WaitAtExitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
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
    RunJob(job);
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

void WorkerThreads::Post(const std::string& name, std::function<void()> job) {
  WaitAtExitOnce();
  Registry& registry = TheRegistry();
  std::deque<Job> dropped;
  std::unique_lock<std::mutex> lock(registry.mutex);
  Pool& pool = registry.pools[name];
  ForgetForkedThreads(registry, pool, &dropped);
  pool.jobs.push_back(std::move(job));
  size_t idle = 0;
  for (const auto& thread : pool.threads) idle += thread->busy ? 0 : 1;
  // An idle thread may not have woken for an earlier job yet: it counts once.
  if (pool.jobs.size() > idle && pool.threads.size() < kMaxPoolThreads) {
    auto worker = std::make_shared<Worker>();
    try {
      worker->thread = std::thread([worker, &registry, &pool, name = name.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        t_on_worker = true;
        RunPoolThread(registry, pool, worker);
      });
    } catch (...) {
      // The busy threads take the job in turn; with none, nobody would.
      if (pool.threads.empty()) {
        Job mine = std::move(pool.jobs.back());
        pool.jobs.pop_back();
        lock.unlock();
        throw;
      }
    }
    if (worker->thread.joinable()) pool.threads.push_back(std::move(worker));
  }
  // Woken after the unlock, the thread finds the lock free instead of
  // sleeping on it until this post lets go (a second wake-up). Pools are
  // never erased, so the reference holds.
  lock.unlock();
  pool.work.notify_one();
}

size_t WorkerThreads::JoinAll(uint64_t timeout_ms) {
  Registry& registry = TheRegistry();
  std::vector<std::shared_ptr<Worker>> to_join;
  std::deque<Job> dropped;
  size_t left = 0;
  {
    std::unique_lock<std::mutex> lock(registry.mutex);
    for (auto& [name, pool] : registry.pools) ForgetForkedThreads(registry, pool, &dropped);
    registry.ended.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&registry] { return Quiet(registry); });
    ReapEnded(registry);
    left = registry.workers.size();
    for (auto& worker : registry.workers) worker->thread.detach();
    registry.let_go.splice(registry.let_go.end(), registry.workers);
    left += ClosePools(registry, &to_join, &dropped);
  }
  JoinIdle(&to_join);
  return left;
}

size_t WorkerThreads::Running() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  size_t running = PoolJobs(registry);
  for (const auto& worker : registry.workers) {
    if (!worker->done) ++running;
  }
  return running;
}

}  // namespace zq
