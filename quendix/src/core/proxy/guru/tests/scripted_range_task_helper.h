#ifndef QUENDIX_SRC_CORE_PROXY_GURU_TESTS_SCRIPTED_RANGE_TASK_HELPER_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_TESTS_SCRIPTED_RANGE_TASK_HELPER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/src/core/http/range_task.h"

struct event_base;

namespace zq {

class PeerSourceFactory;

namespace guru_test {

// What a scripted edge-node range source does; shared by every source the
// factory makes from it, so a test sets it once and reads the counters.
struct RangeScript {
  std::string content;         // the file the ranges are cut from
  uint64_t reported_size = 0;  // the size in every head; 0: content.size()
  int ready_delay_ms = 0;
  int open_rc = 0;
  int request_rc = 0;
  size_t piece = 16384;        // bytes per body callback
  int piece_delay_ms = 1;      // between two bodies
  int64_t error_after = -1;    // bytes delivered before the error callback; -1 never
  int error_code = -2;
  int64_t skip_at = -1;        // bytes into a range after which a piece is skipped (a gap)

  // Counters.
  int created = 0;
  int opens = 0;
  int closes = 0;
  uint64_t delivered = 0;
  std::vector<std::pair<uint64_t, uint64_t>> requests;  // (start, end)
  std::vector<int> close_codes;
};

// A RangeTask that plays a RangeScript on the loop: ready after a delay, then
// for each request a 206 head and the bytes in pieces, then done (or an
// error). Stops at Close; touches nothing of itself after a callback that
// closed it.
class ScriptedRangeTask : public RangeTask {
 public:
  ScriptedRangeTask(event_base* base, RangeScript* script);
  ~ScriptedRangeTask() override;

  int Open(std::string url, unsigned ready_timeout_ms) override;
  int Request(uint64_t start, uint64_t end) override;
  void Close(int code) override;

 private:
  void Step();

  RangeScript* script_;  // not owned; outlives the task
  EventTimer timer_;
  bool head_due_ = false;
  uint64_t next_ = 0;
  uint64_t end_ = 0;
  uint64_t range_sent_ = 0;
  WeakOwner weak_;  // last: dies first
};

// Installs a maker of ScriptedRangeTasks for modes 2 and 4 (and no other
// source).
void InstallScriptedRangeSource(PeerSourceFactory* factory, event_base* base, RangeScript* script);

}  // namespace guru_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_TESTS_SCRIPTED_RANGE_TASK_HELPER_H_
