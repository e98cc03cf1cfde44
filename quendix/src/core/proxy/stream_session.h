#ifndef QUENDIX_SRC_CORE_PROXY_STREAM_SESSION_H_
#define QUENDIX_SRC_CORE_PROXY_STREAM_SESSION_H_

#include <string>

#include "quendix/src/core/proxy/proxy_task.h"

namespace zq {

// What the ProxyManager asks of every HLS or DASH session task, apart from
// the operations every task has. Found on a task of a session kind with
// StreamSessionOf.
class StreamSession {
 public:
  virtual ~StreamSession() = default;
  // Task id of the playlist or manifest request the session serves.
  virtual std::string playlist_task_id() const = 0;
};

// The session side of a task of a session kind; null for other tasks.
inline StreamSession* StreamSessionOf(ProxyTask* task) {
  return task != nullptr ? task->AsStreamSession() : nullptr;
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_STREAM_SESSION_H_
