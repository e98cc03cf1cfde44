#ifndef QUENDIX_SRC_CORE_BASE_PLATFORM_HOOKS_H_
#define QUENDIX_SRC_CORE_BASE_PLATFORM_HOOKS_H_

#include <cstdint>
#include <string>

namespace zq {

// The few functions whose results differ between operating systems.
class PlatformHooks {
 public:
  // Names the calling thread (at most 15 characters reach the kernel).
  static void SetThreadName(const std::string& name);
  // A non-empty result replaces the version text at network-thread start.
  static std::string GetDebugVersion();
  // 0 or more fixes the log level and makes zq_set_log_level ineffective.
  static int GetFixedLogLevel();
  static bool ForceConsole();
  static bool UseDefaultHttpDns();
  static std::string GetPhoneModel();
  static std::string GetPhoneCPUArch();
  static std::string GetSystemVersion();
  // -1: no count; the decoder then uses its configured thread count.
  static int32_t GetCoreCount();
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_PLATFORM_HOOKS_H_
