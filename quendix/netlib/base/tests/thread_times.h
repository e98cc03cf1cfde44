#ifndef QUENDIX_NETLIB_BASE_TESTS_THREAD_TIMES_H_
#define QUENDIX_NETLIB_BASE_TESTS_THREAD_TIMES_H_

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace zq_test {

// Time bounds in tests that should hold on a busy machine measure the work
// itself: a thread's own CPU time, or its wall time less the time it spent
// waiting for a core.

// Milliseconds of CPU the calling thread has run.
inline int64_t ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds a thread of this process (`tid`, or the calling thread when 0)
// has spent runnable but waiting for a core: the second field of its
// schedstat. -1 where the kernel keeps none.
inline int64_t RunQueueMs(pid_t tid = 0) {
  std::ifstream in(tid == 0 ? std::string("/proc/thread-self/schedstat")
                            : "/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t on_cpu_ns = 0;
  int64_t waiting_ns = -1;
  if (!(in >> on_cpu_ns >> waiting_ns)) return -1;
  return waiting_ns / 1000000;
}

}  // namespace zq_test

#endif  // QUENDIX_NETLIB_BASE_TESTS_THREAD_TIMES_H_
