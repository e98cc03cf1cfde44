/*
 * Shared plumbing for range sources: callback teardown, attribute storage and a speed of 0 unless
 * overridden.
 */
#include "quendix/src/core/http/range_task.h"

#include <utility>

namespace zq {

RangeTask::~RangeTask() = default;

void RangeTask::Unwire() {
  onReadyCallback_ = nullptr;
  onHeadCallback_ = nullptr;
  onBodyCallback_ = nullptr;
  onErrorCallback_ = nullptr;
  onDoneCallback_ = nullptr;
}

void RangeTask::SetAttribute(std::string key, std::string value) {
  // A repeated key replaces the earlier value.
  attributes_[std::move(key)] = std::move(value);
}

uint64_t RangeTask::GetSpeed() { return 0; }

}  // namespace zq
