#ifndef QUENDIX_NETLIB_BASE_WORKER_THREADS_H_
#define QUENDIX_NETLIB_BASE_WORKER_THREADS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zq {

// Short jobs that may block (a disk read, getaddrinfo) run on their own
// threads so the network thread never waits for them. Nobody joins them while
// they run, yet the library must not leave threads behind when the host
// closes it: JoinAll waits for them, bounded, and joins them. The process's
// exit runs the BeforeExitWait hooks, then waits for every job still running,
// those let go included, up to kExitWaitMs, before OpenSSL's exit cleanup and
// the static destructors.
// Thread-safe.
class WorkerThreads {
 public:
  static constexpr uint64_t kExitWaitMs = 3000;
  // Threads of one pool (see Post). Lookups that block on a dead name
  // server queue behind this many; each has its own deadline meanwhile.
  static constexpr size_t kMaxPoolThreads = 4;

  // Runs `job` on a new thread named `name` (cut to 15 bytes). The thread
  // starts with its creator's name and renames itself before the job runs.
  // An exception out of `job` is swallowed. Throws std::system_error when no
  // thread can be started.
  static void Start(const std::string& name, std::function<void()> job);

  // Runs `job` on a reused thread of the pool named `name`, for frequent
  // short jobs where a new thread costs more than the job. A pool makes
  // threads as its jobs need them, up to kMaxPoolThreads, and keeps them
  // idle until JoinAll or exit, which join them: none ends unjoined (a child
  // forked meanwhile would count it as leaked). Jobs wait in order while
  // every thread is busy. Exceptions as in Start. Throws std::system_error
  // when the pool has no thread and none can be started.
  static void Post(const std::string& name, std::function<void()> job);

  // Waits up to timeout_ms for every started or posted job to end, joins
  // the ended threads and the pools' idle ones, and returns how many jobs
  // still run; those are let go (detached, their threads end with the job)
  // and no longer counted. Posted jobs not started by then are dropped.
  // Never call it from a job.
  static size_t JoinAll(uint64_t timeout_ms);

  // Jobs started or posted and not yet ended.
  static size_t Running();

  // Calls `stop` at process exit before the wait for jobs, so before
  // OpenSSL's exit clean-up too: the owner of a thread that uses OpenSSL and
  // starts jobs (the network thread) stops it there, and the wait then
  // covers the jobs its stop started. Not in a child forked without exec,
  // nor when a job calls exit. Hooks run in the reverse order of their
  // registration; register each once.
  static void BeforeExitWait(void (*stop)());
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_WORKER_THREADS_H_
