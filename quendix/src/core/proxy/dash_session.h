#ifndef QUENDIX_SRC_CORE_PROXY_DASH_SESSION_H_
#define QUENDIX_SRC_CORE_PROXY_DASH_SESSION_H_

#include <cstdint>
#include <memory>

#include "quendix/src/core/proxy/stream_session.h"

namespace zq {

class MPDParser;

// A DASH session (one media type of it) as the ProxyManager routes it: reuse
// by dash id and media type, and restore from a cached manifest.
class DashSession : public virtual StreamSession {
 public:
  virtual int32_t media_type() const = 0;  // 0 unset, 1 video, 2 audio
  virtual void SetMediaType(int32_t type) = 0;
  virtual void RestoreDash(std::shared_ptr<const MPDParser> parser) = 0;
};

// The DASH side of a task of the DASH kind; null for other tasks.
inline DashSession* DashSessionOf(ProxyTask* task) { return task != nullptr ? task->AsDashSession() : nullptr; }

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_DASH_SESSION_H_
