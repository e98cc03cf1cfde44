#include "quendix/src/core/base/cpu.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/platform_hooks.h"

namespace zq {

int32_t CPU::GetCoreCount() {
  static const int32_t count = PlatformHooks::GetCoreCount();
  return count;
}

int32_t CPU::SetCpuMode(int32_t mode) {
  if (mode > kMaxCpuMode || GetCoreCount() < 0) return -1;
  uint8_t mask[kMaskBytes] = {};
  return SetMask(mask);
}

int32_t CPU::SetMask(const uint8_t (&mask)[kMaskBytes]) {
  // The text form of a mask is empty on this platform: no bit is ever set.
  ZLOG(lm::kInfo, "[CPU] set mask: %s", "");
  return -1;
}

}  // namespace zq
