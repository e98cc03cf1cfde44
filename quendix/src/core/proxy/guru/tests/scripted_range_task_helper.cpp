/*
 * Plays a RangeScript on an event loop in place of a real range source. Open and Request only
 * check the state, record the call and arm the one timer; Step does the rest, choosing what to
 * report from status_. The script is shared, so its counters and one-shot faults span all tasks
 * made from it.
 */
#include "quendix/src/core/proxy/guru/tests/scripted_range_task_helper.h"

#include <algorithm>

#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/http/range_head.h"

namespace zq {
namespace guru_test {

ScriptedRangeTask::ScriptedRangeTask(event_base* base, RangeScript* script)
    : script_(script) {
  ++script_->created;
  timer_.Init(base, [this] { Step(); });
}

ScriptedRangeTask::~ScriptedRangeTask() {
  timer_.Release();
}

int ScriptedRangeTask::Open(std::string, unsigned) {
  if (status_ != kRangeTaskInit && status_ != kRangeTaskClosed) return -3;
  ++script_->opens;
  if (script_->open_rc != 0) return script_->open_rc;
  status_ = kRangeTaskOpening;
  timer_.Start(static_cast<uint64_t>(script_->ready_delay_ms));
  return 0;
}

int ScriptedRangeTask::Request(uint64_t start, uint64_t end) {
  if (status_ != kRangeTaskReady) return -3;
  script_->requests.emplace_back(start, end);
  if (script_->request_rc != 0) return script_->request_rc;
  const uint64_t size = script_->content.size();
  // Also refuses any request on empty content, which keeps size - 1 below from wrapping.
  if (start >= size || end < start) return -6;
  status_ = kRangeTaskRequesting;
  head_due_ = true;
  next_ = start;
  // Both ends are inclusive: with 100 bytes of content, 50-500 becomes 50-99.
  end_ = std::min<uint64_t>(end, size - 1);
  range_sent_ = 0;
  timer_.Start(static_cast<uint64_t>(script_->piece_delay_ms));
  return 0;
}

void ScriptedRangeTask::Close(int code) {
  ++script_->closes;
  script_->close_codes.push_back(code);
  status_ = kRangeTaskClosed;
  timer_.Stop();
}

void ScriptedRangeTask::Step() {
  WeakRef self = weak_.Ref();
  if (status_ == kRangeTaskOpening) {
    status_ = kRangeTaskReady;
    if (onReadyCallback_) onReadyCallback_();
    return;
  }
  if (status_ != kRangeTaskRequesting) return;
  // Checked before a piece, against the total over all ranges: with error_after 20000 and full
  // pieces of 16384, the error comes after 32768 bytes. At 0 it precedes even the head.
  if (script_->error_after >= 0 && script_->delivered >= static_cast<uint64_t>(script_->error_after)) {
    script_->error_after = -1;  // once
    status_ = kRangeTaskClosed;
    if (onErrorCallback_) onErrorCallback_(script_->error_code);
    return;
  }
  if (head_due_) {
    head_due_ = false;
    RangeHead head;
    head.status_code = 206;
    head.partial = true;
    head.file_size = script_->reported_size != 0 ? script_->reported_size : script_->content.size();
    head.range_start = next_;
    head.range_end = end_;
    // A nonzero answer refuses the body: the task is ready for another Request and no done
    // callback follows.
    if (onHeadCallback_ && onHeadCallback_(head) != 0) {
      if (self && status_ == kRangeTaskRequesting) status_ = kRangeTaskReady;
      return;
    }
    if (!self || status_ != kRangeTaskRequesting) return;
  }
  if (script_->skip_at >= 0 && range_sent_ >= static_cast<uint64_t>(script_->skip_at)) {
    script_->skip_at = -1;  // once
    // Only next_ moves: with skip_at and piece both 16384, the second body of a long range from 0
    // starts at offset 32768.
    next_ = std::min(end_ + 1, next_ + script_->piece);
  }
  if (next_ > end_) {
    status_ = kRangeTaskReady;
    if (onDoneCallback_) onDoneCallback_();
    return;
  }
  const uint64_t n = std::min<uint64_t>(script_->piece, end_ - next_ + 1);
  RangeBody body;
  body.data = script_->content.data() + next_;
  body.length = static_cast<size_t>(n);
  body.offset = next_;
  body.peer_type = 1;
  // Progress is counted before the callback, which may destroy this task.
  next_ += n;
  range_sent_ += n;
  script_->delivered += n;
  const int rc = onBodyCallback_ ? onBodyCallback_(body) : 0;
  // The owner may have closed (and let go of) this task in the callback.
  if (!self || status_ != kRangeTaskRequesting) return;
  if (rc != 0) {
    status_ = kRangeTaskReady;
    return;
  }
  timer_.Start(static_cast<uint64_t>(script_->piece_delay_ms));
}

void InstallScriptedRangeSource(PeerSourceFactory* factory, event_base* base, RangeScript* script) {
  factory->Clear();
  for (int mode : {2, 4}) {
    // base and script are captured as raw pointers, so both must outlive the use of this maker.
    factory->SetRangeMaker(mode, [base, script](const PeerSourceArgs&) {
      return std::make_unique<ScriptedRangeTask>(base, script);
    });
  }
}

}  // namespace guru_test
}  // namespace zq
