#ifndef QUENDIX_SRC_CORE_HTTP_RANGE_TASK_H_
#define QUENDIX_SRC_CORE_HTTP_RANGE_TASK_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace zq {

class StatsPeerStats;
struct RangeBody;
struct RangeHead;

enum RangeTaskStatus : int {
  kRangeTaskInit = 0,        // constructed, never opened
  kRangeTaskOpening = 1,     // opened, no usable node yet
  kRangeTaskReady = 2,       // a range may be requested
  kRangeTaskRequesting = 3,  // a range is being fetched
  kRangeTaskClosed = 4,
};

// The contract of the edge-node sources: the owner assigns the callbacks and
// hints, opens the source for a URL, waits for ready, then asks for one byte
// range at a time and closes it. Open only from Init or Closed; Request only
// in Ready. Network thread only, callbacks included.
class RangeTask {
 public:
  RangeTask() = default;
  virtual ~RangeTask();
  RangeTask(const RangeTask&) = delete;
  RangeTask& operator=(const RangeTask&) = delete;

  // 0, or -3 when the status is neither Init nor Closed.
  virtual int Open(std::string url, unsigned ready_timeout_ms) = 0;
  // 0; -3 outside Ready; -6 for an invalid range or one beyond the known
  // size. end == UINT64_MAX reads to the end of the file.
  virtual int Request(uint64_t start, uint64_t end) = 0;
  // `code` goes into the range-end statistics of an interrupted range.
  virtual void Close(int code) = 0;
  void SetAttribute(std::string key, std::string value);
  // Clears the owner's callbacks: none of them runs after this.
  void Unwire();
  virtual uint64_t GetSpeed();  // bytes per second

  int status_ = kRangeTaskInit;
  std::function<void()> onReadyCallback_;
  // A non-zero result makes the source abort the range.
  std::function<int(const RangeHead&)> onHeadCallback_;
  std::function<int(const RangeBody&)> onBodyCallback_;
  std::function<void(int)> onErrorCallback_;  // a negative code
  std::function<void()> onDoneCallback_;      // the current range finished
  // Extra pairs every range-end statistics record of the source carries.
  std::map<std::string, std::string> attributes_;
  // Tracker hints, written by the owner before Open.
  std::string user_agent_;
  int task_type_ = 0;
  uint64_t media_size_ = 0;
  uint64_t bitrate_ = 0;
  StatsPeerStats* peer_stats_ = nullptr;  // not owned; may be null
  uint64_t file_size_ = 0;                // 0 until learned
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_RANGE_TASK_H_
