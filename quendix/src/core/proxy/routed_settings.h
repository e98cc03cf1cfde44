#ifndef QUENDIX_SRC_CORE_PROXY_ROUTED_SETTINGS_H_
#define QUENDIX_SRC_CORE_PROXY_ROUTED_SETTINGS_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/proxy/proxy_task.h"

namespace zq {

// Settings the ProxyManager routes to the task types that take them: the
// local address of the CDN connections (the seekable and head tasks) and
// the host's buffer limit (the download task). Each task takes the settings
// it uses; the others are ignored.
class RoutedSettings {
 public:
  virtual ~RoutedSettings() = default;
  virtual void SetBindIP(const std::string& ip) {}
  virtual void SetBufferLimit(uint64_t limit) {}
};

// The settings side of a task that takes them; null otherwise.
inline RoutedSettings* RoutedSettingsOf(ProxyTask* task) {
  return task != nullptr ? task->AsRoutedSettings() : nullptr;
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_ROUTED_SETTINGS_H_
