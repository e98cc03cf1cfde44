/*
 * Supplies the platform answers: thread naming does real work, while the other hooks return fixed
 * values.
 */
#include "quendix/src/core/base/platform_hooks.h"

#include <pthread.h>

namespace zq {

void PlatformHooks::SetThreadName(const std::string& name) {
  // The kernel keeps 15 characters plus NUL and refuses longer names.
  std::string cut = name.substr(0, 15);
  // The result is dropped: if naming fails, the thread runs on under its old name.
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string PlatformHooks::GetDebugVersion() { return std::string(); }
// Being below 0, this fixes no level and leaves zq_set_log_level effective.
int PlatformHooks::GetFixedLogLevel() { return -1; }
bool PlatformHooks::ForceConsole() { return false; }
bool PlatformHooks::UseDefaultHttpDns() { return true; }
std::string PlatformHooks::GetPhoneModel() { return std::string(); }
std::string PlatformHooks::GetPhoneCPUArch() { return std::string(); }
std::string PlatformHooks::GetSystemVersion() { return std::string(); }
int32_t PlatformHooks::GetCoreCount() { return -1; }

}  // namespace zq
