// The process's monotonic clock in milliseconds, for the thin shells that
// feed timer logic its time.
#ifndef PLATFORM_STEADY_CLOCK_H_
#define PLATFORM_STEADY_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace platform {

inline int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace platform

#endif  // PLATFORM_STEADY_CLOCK_H_
