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

  // Runs `job` on a new thread named `name` (cut to 15 bytes). The thread
  // starts with its creator's name and renames itself before the job runs.
  // An exception out of `job` is swallowed. Throws std::system_error when no
  // thread can be started.
  static void Start(const std::string& name, std::function<void()> job);

  // Waits up to timeout_ms for every started job to end, joins the ended
  // ones and returns how many still run; those are let go (detached) and no
  // longer counted. Never call it from a job.
  static size_t JoinAll(uint64_t timeout_ms);

  // Jobs started and not yet ended.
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
