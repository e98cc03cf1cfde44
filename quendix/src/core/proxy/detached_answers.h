#ifndef QUENDIX_SRC_CORE_PROXY_DETACHED_ANSWERS_H_
#define QUENDIX_SRC_CORE_PROXY_DETACHED_ANSWERS_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "quendix/netlib/event/graveyard.h"

struct event_base;

namespace zq {

// A player answer that outlives the task that began it: a session hands its
// running segment answer over when the player asks the next segment, and the
// answer runs on until it is delivered or its player goes away.
class DetachedAnswer {
 public:
  virtual ~DetachedAnswer() = default;
};

// Owns the detached answers of the proxy. An answer asks to be released from
// inside its own callbacks, so a released answer is destroyed on the next
// loop turn. Owned by the ProxyManager; network thread only.
class DetachedAnswers {
 public:
  explicit DetachedAnswers(event_base* base);  // base: not owned; outlives this
  ~DetachedAnswers();
  DetachedAnswers(const DetachedAnswers&) = delete;
  DetachedAnswers& operator=(const DetachedAnswers&) = delete;

  DetachedAnswer* Adopt(std::unique_ptr<DetachedAnswer> answer);
  // Safe from inside the answer's callbacks.
  void Release(DetachedAnswer* answer);
  size_t size() const { return answers_.size(); }

 private:
  std::vector<std::unique_ptr<DetachedAnswer>> answers_;
  Graveyard released_;  // destroyed next turn
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_DETACHED_ANSWERS_H_
