#ifndef QUENDIX_SRC_CORE_PROXY_PLAYER_FEEDBACK_H_
#define QUENDIX_SRC_CORE_PROXY_PLAYER_FEEDBACK_H_

#include <cstdint>

#include "quendix/src/core/proxy/proxy_task.h"

namespace zq {

// The player's reports the ProxyManager routes to the seekable play tasks.
// Each task takes the reports it uses; the others are ignored.
class PlayerFeedback {
 public:
  virtual ~PlayerFeedback() = default;
  virtual void SetPlayerBuffer(uint64_t buffer) {}
  virtual void SetPlayerPos(uint64_t pos) {}
  virtual void SetPlayerStuck(uint64_t stuck) {}
  virtual void SwitchSlowDownload(bool enable) {}
  // The task has started downloading (position and buffer reports go only to
  // such tasks where the manager asks).
  virtual bool downloading() const { return false; }
};

// The feedback side of a task that takes the player's reports; null otherwise.
inline PlayerFeedback* PlayerFeedbackOf(ProxyTask* task) {
  return task != nullptr ? task->AsPlayerFeedback() : nullptr;
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAYER_FEEDBACK_H_
