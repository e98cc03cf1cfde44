#ifndef QUENDIX_SRC_CORE_SWARM_CHUNK_TASK_H_
#define QUENDIX_SRC_CORE_SWARM_CHUNK_TASK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/swarm/chunk_request.h"

namespace zq {

class StatsPeerStats;
struct ChunkTaskFigures;

// The contract of the peer chunk tasks (Drip, M-Drip, River). The owner binds
// the callbacks and fills the request fields before Open, waits for ready,
// then cycles Request -> body per chunk -> done, and finally closes.
// Network thread only, callbacks included.
class ChunkTask {
 public:
  enum class Status : int32_t { Init = 0, Opened = 1, Ready = 2, Request = 3, Closed = 4 };

  using ReadyCallback = std::function<int(uint64_t file_size, uint32_t chunk_size)>;
  using BodyCallback = std::function<int(uint32_t chunk_index, std::string& data)>;
  using TagBodyCallback = std::function<int(uint32_t chunk_index, std::string& data, int32_t tag)>;
  using ErrorCallback = std::function<void(int32_t code)>;
  using DoneCallback = std::function<void()>;
  using TrackerCallback = std::function<int(uint64_t file_size, uint32_t chunk_size)>;

  ChunkTask() = default;
  virtual ~ChunkTask();
  ChunkTask(const ChunkTask&) = delete;
  ChunkTask& operator=(const ChunkTask&) = delete;

  // 0, or -2 (with "%s can not open when status is %d") outside Init/Closed.
  virtual int32_t Open(std::string url, uint32_t ready_time_ms, uint64_t cdn_file_size) = 0;
  virtual void Close() = 0;
  // Allowed only in Ready.
  virtual int32_t Request(uint32_t start_chunk, uint32_t chunk_count) = 0;
  // Called by the decode pool, on the network thread, only while in Request.
  virtual int32_t OnDecodeSuccess(ChunkRequest& request) = 0;
  virtual int32_t OnDecodeFailure(ChunkRequest& request) = 0;
  virtual uint64_t GetRecvSpeed() = 0;  // bytes per second
  virtual uint64_t GetSendSpeed() = 0;
  virtual int32_t GetKind() = 0;  // a constant per class
  // Returns and resets {chunks decoded with no more than the planned number
  // of pieces, chunks that needed more}. Sources without such counts give
  // zeros.
  virtual std::pair<uint32_t, uint32_t> TakeDecodeCounts() { return {0, 0}; }
  // The task record's figures: the peer-to-peer mode whose figures this
  // source fills (0 Drip, 3 M-Drip, 5 River; -1 none) and the filling.
  virtual int32_t FiguresMode() const { return -1; }
  virtual void FillTaskInfo(ChunkTaskFigures* /*figures*/) {}

  Status status() const { return status_; }
  // Clears the owner's callbacks: none of them runs after this.
  void Unwire();

  // The common Open guard: 0 in Init or Closed, else -2 with
  // "%s can not open when status is %d" under `tag`. Changes nothing.
  int32_t CheckOpenAllowed(const std::string& tag) const;

  Status status_ = Status::Init;
  ReadyCallback onReadyCallback_;
  BodyCallback onBodyCallback_;
  TagBodyCallback onTagBodyCallback_;
  ErrorCallback onErrorCallback_;
  DoneCallback onDoneCallback_;
  TrackerCallback onTrackerCallback_;  // optional
  std::string user_agent_;             // "ua" of the tracker client info
  uint32_t task_type_ = 0;             // "tt" of the tracker client info
  uint64_t report_file_size_ = 0;      // "fs" of the tracker record; 0 = none
  uint64_t bitrate_ = 0;               // "br" of fcp tracker requests
  int32_t last_tracker_result_ = 0;    // handed to the next tracker request
  StatsPeerStats* peer_stats_ = nullptr;  // not owned; may be null
  int32_t tracker_mode_ = 0;
  std::string package_url_;  // tracker mode 2: the package URL its tracker named; empty until ready
  std::vector<uint64_t> part_lengths_;  // "tl" of the first tracker answer
  bool ordered_delivery_ = true;

 protected:
  // Keeps the URL and size an Open was given and logs the open under `tag`;
  // the task id is the URL's id, or the whole URL when it names none.
  void TakeOpenUrl(const std::string& tag, std::string url, uint32_t ready_time_ms,
                   uint64_t cdn_file_size);

  std::string url_;             // of the last Open
  std::string task_id_;         // the file's name towards the tracker
  uint64_t cdn_file_size_ = 0;  // as the owner gave it to Open; 0 = unknown
};

// Adds the decode counts `source` gathered since the last take to an owner's
// totals when its kind rebuilds chunks from coded pieces; a null source or
// another kind adds nothing.
inline void AddDecodeCounts(ChunkTask* source, PeerSourceKind kind, uint32_t* success,
                            uint32_t* failure) {
  if (source == nullptr || !CountsDecodes(kind)) return;
  const std::pair<uint32_t, uint32_t> counts = source->TakeDecodeCounts();
  *success += counts.first;
  *failure += counts.second;
}

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_CHUNK_TASK_H_
