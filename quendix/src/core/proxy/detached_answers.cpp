/*
 * Keeps running answers in a vector and, on release, moves the matching one to a graveyard; a
 * pointer it does not hold is ignored.
 */
#include "quendix/src/core/proxy/detached_answers.h"

#include <utility>

namespace zq {

DetachedAnswers::DetachedAnswers(event_base* base) {
  released_.Init(base);
}

DetachedAnswers::~DetachedAnswers() {
  released_.Clear();
  answers_.clear();
}

DetachedAnswer* DetachedAnswers::Adopt(std::unique_ptr<DetachedAnswer> answer) {
  answers_.push_back(std::move(answer));
  return answers_.back().get();
}

void DetachedAnswers::Release(DetachedAnswer* answer) {
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    if (it->get() != answer) continue;
    // Ownership moves out first, so the erase below drops an empty pointer and not the answer.
    released_.Bury(std::move(*it));
    answers_.erase(it);
    return;
  }
}

}  // namespace zq
