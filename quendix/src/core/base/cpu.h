#ifndef QUENDIX_SRC_CORE_BASE_CPU_H_
#define QUENDIX_SRC_CORE_BASE_CPU_H_

#include <cstdint>

namespace zq {

// Processor facts and affinity. Affinity is never changed: the library shares
// its host's processors.
class CPU {
 public:
  static constexpr int32_t kMaxCpuMode = 2;
  static constexpr int kMaskBytes = 32;

  // PlatformHooks::GetCoreCount, taken once; -1 when unknown.
  static int32_t GetCoreCount();
  // -1 without touching anything when mode > 2 or the core count is unknown;
  // otherwise SetMask with an all-zero mask.
  static int32_t SetCpuMode(int32_t mode);
  // Logs the mask and returns -1: setting the affinity is not supported.
  static int32_t SetMask(const uint8_t (&mask)[kMaskBytes]);
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_CPU_H_
