/*
 * Keeps recent log lines in a map ordered by a running number, so Write can drop the oldest from
 * the front.
 */
#include "quendix/netlib/log/history_sinker.h"

#include <utility>

namespace lm {

HistorySinker::HistorySinker(size_t capacity, std::string pattern)
    : Sinker(std::move(pattern)), capacity_(capacity) {
  enabled_ = false;
}

void HistorySinker::Write(int level, const char* name, const LogTime* time, LogLine* line) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding before trimming means a capacity of 3 briefly holds 4 lines, and 0 keeps none.
  lines_[next_seq_].assign(line->text, line->length);
  while (lines_.size() > capacity_) lines_.erase(lines_.begin());
  ++next_seq_;
}

void HistorySinker::Dump(const std::function<void(const Lines&)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  fn(lines_);
}

void HistorySinker::SetCapacity(size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  capacity_ = capacity;
}

}  // namespace lm
