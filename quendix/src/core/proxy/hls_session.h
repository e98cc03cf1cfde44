#ifndef QUENDIX_SRC_CORE_PROXY_HLS_SESSION_H_
#define QUENDIX_SRC_CORE_PROXY_HLS_SESSION_H_

#include <memory>
#include <string>

#include "quendix/src/core/proxy/stream_session.h"

namespace zq {

class M3u8Parser;

// An HLS session as the ProxyManager routes it: reuse by session id, restore
// from a cached playlist, and replacement when its playlist is asked again.
class HlsSession : public virtual StreamSession {
 public:
  // The session answered its playlist and takes segment requests.
  virtual bool playlist_ready() const = 0;
  virtual void SetMasterUrl(const std::string& url, const std::string& task_id) = 0;
  virtual void RestoreHls(std::shared_ptr<const M3u8Parser> parser) = 0;
  // The session's playlist was asked again. True when the task ends by
  // itself once its running response ends (so that a live reload does not cut
  // a segment); false when the ProxyManager should remove it now.
  virtual bool ReplaceSession() = 0;
  virtual bool session_replaced() const = 0;
};

// The HLS side of a task of the HLS kind; null for other tasks.
inline HlsSession* HlsSessionOf(ProxyTask* task) { return task != nullptr ? task->AsHlsSession() : nullptr; }

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_HLS_SESSION_H_
