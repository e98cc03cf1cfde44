#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_TASK_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/guru/guru_task_shell.h"
#include "quendix/src/core/proxy/play/player_writer.h"
#include "quendix/src/core/proxy/routed_settings.h"

namespace zq {

class GuruDownConfig;
class RangeTask;
struct RangeBody;
struct RangeHead;
struct TaskArgs;

// End codes of the download task, recorded with the task information.
enum GuruDownCode : int {
  kGuruDownOk = 0,
  kGuruDownBadRange = -1,    // the player's range ends before it starts
  kGuruDownPeerOffset = -3,  // a range source's body skipped bytes not yet sent
  kGuruDownCdnFailed = -4,   // CDN failures over the limit, an error head, ranges refused
  kGuruDownReplaced = -7,    // a new request replaced the open one
  kGuruDownOtherSize = -10,  // the CDN reported another file size
  kGuruDownPlayerGone = -16,
  kGuruDownWriteError = -17,  // writing to the player failed; a body beyond the send offset
};

// The whole-file download task (type 4): serves one player range at a time,
// strictly in order, from CDN ranges that grow while the CDN serves alone.
// Bodies go straight to the player's connection; the connection's queue is
// the only buffer, and the next range waits while it is above the limit.
//
// One peer source, made through the Context's PeerSourceFactory by p2p
// mode, takes over once it is ready and fast enough. A chunk source takes
// runs of chunks; chunks ahead of the send offset wait in a cache capped at
// one run, and every requested chunk has a mission whose expiry lets the CDN
// patch it. An edge-node range source (modes 2 and 4) takes one byte range
// from the send offset at a time. Without a source the task stays on the CDN.
//
// Owned by the ProxyManager; deleted on a later loop turn through
// DeleteGuruDownTask. A Closed task may be given the next request of its id.
// Network thread only.
class GuruDownTask : public GuruTaskShell, public RoutedSettings {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kPlay;
  static constexpr int32_t kTaskType = 4;
  enum Status : int32_t {
    kInit = kStatusInit,
    kPureCdn = kStatusCdn,
    kPureP2P = kStatusPeers,
    kAllPieces = 3,
    kClosed = 4
  };

  explicit GuruDownTask(const TaskArgs& args);
  ~GuruDownTask() override;

  // ProxyTask
  void Start(TaskRequest&& request, const MediaInfo& media) override;
  // RoutedSettings
  RoutedSettings* AsRoutedSettings() override { return this; }
  void SetBufferLimit(uint64_t limit) override;

  using Clock = std::function<uint64_t()>;  // steady milliseconds

  // For tests.
  void set_clock(Clock clock) { now_ms_ = std::move(clock); }
  uint64_t chunk_size() const { return chunk_size_; }
  const std::map<uint32_t, uint64_t>& missions() const { return missions_; }
  size_t cached_chunks() const { return chunk_cache_.size(); }
  bool has_p2p() const { return chunk_task_ != nullptr || range_task_ != nullptr; }
  uint64_t p2p_fail_count() const { return p2p_fail_count_; }
  uint64_t p2p_slow_count() const { return p2p_slow_count_; }
  void UpdateMissions(uint32_t first, uint32_t last);
  const std::map<int, uint64_t>& cdn_bytes_by_reason() const { return cdn_bytes_by_reason_; }

 private:
  // GuruTaskShell
  GuruShellSettings Settings() const override;
  void RemoveFromProxy() override;
  bool P2PReady() const override;
  void TryCdn() override;
  int OnCdnHeader(const RangeHead& head) override;
  int OnCdnBody(const RangeBody& body) override;
  void OnCdnError(int code) override;
  void OnCdnDone() override;
  void CheckSendBuffer() override;
  // CheckSendBuffer on the queue its caller has summed.
  void CheckQueued(uint64_t pending);
  void ReportStatus() override;
  void ReportTaskInfo() override;
  // Adds what the chunk source decoded since the last take; the report
  // takes too, since the source's end may come after the task's.
  void TakeDecodeCounts();
  void OpenP2P() override;
  void OnP2PTimer() override { TryP2POrDuz(); }
  void DeleteP2P() override;
  // Unwires and closes the range source with `code`, which is freed on the
  // next loop turn: safe from inside its callbacks.
  void DropRangeTask(int code);
  void OnRequestReplaced() override;
  void OnClosing() override;
  void StopTimers() override;
  void ClosePeerSources() override;
  int OnP2PReady(uint64_t file_size, uint32_t chunk_size) override;
  int OnChunkBody(uint32_t index, std::string& data) override;
  void OnChunkTaskError(int32_t code) override;
  void OnP2PEnd() override;

  int StartRequest(TaskRequest&& request, const MediaInfo& media);
  void ResetForRequest();
  void InitFileSize(uint64_t size);
  int SendResponseHead();
  void StopRunningRequest();

  uint64_t CdnRangeLength();
  // A range while the host's buffer limit is on: a share of the limit.
  uint64_t LimitedRangeLength() const;
  void LogFinalStats();

  // Peer side.
  bool UsesChunkTask() const { return !IsRangeMode(kPeerModes, p2p_mode_); }
  bool P2PInRequest() const;
  bool P2POpening() const;
  void OpenChunkTask();
  void OpenRangeTask();
  // The refusals to open a peer source, each logged.
  bool P2PDisabled() const;
  bool P2PFailedTooOften() const;
  void TryP2POrDuz();
  // The source cannot take a run now: the CDN moves the request on unless
  // the source is busy with one.
  void WaitForP2P();
  // The source refused a run: it is dropped and tried again later, and the
  // CDN takes the request on.
  void RunRefused();
  void TryDuz();
  void CloseP2P();
  int ReopenP2P();
  void TryP2P();
  void CheckP2PSpeed();
  void CheckChunkTimeout();
  uint32_t GetSingleChunkCost();
  uint64_t GetAverageSpeed(int source) const;
  uint64_t P2PRunLength() const;
  bool PatchRange(uint64_t* start, uint64_t* end);
  void OnRangeTaskError(int code);
  void OnP2PError(int code, int failure_code);
  void OnRangeReady();
  int OnP2PHead(const RangeHead& head);
  int OnP2PBody(const RangeBody& body);
  void OpenFailed(int code);
  int SendChunkData(const std::string& data, uint64_t data_offset, uint64_t last);
  // Sends `want` bytes of a range body from the send offset on.
  PlayerWriter::SendResult SendBody(const RangeBody& body, uint64_t want);
  int SendCachedChunks();
  void ClearChunkCache();
  void AllPiecesSent();
  void RetryP2PAfter(uint64_t delay_ms);
  uint64_t Now() const { return now_ms_(); }
  uint64_t RequestEnd() const { return request_end_; }

  std::shared_ptr<GuruDownConfig> config_;
  bool segment_mode_ = false;  // request mode 8: short CDN ranges without growth

  uint64_t send_buffer_limit_ = 10485760;
  uint64_t buffer_limit_ = 0;
  bool buffer_limit_active_ = false;
  uint64_t limit_set_count_ = 0;
  uint64_t limit_clear_count_ = 0;

  // CDN side.
  std::deque<uint32_t> cdn_speed_samples_;
  uint32_t cdn_grow_count_ = 0;
  int cdn_reason_ = -1;
  int last_cdn_reason_ = -1;
  uint64_t range_size_ = 0;
  uint64_t range_delivered_ = 0;
  std::map<int, uint64_t> cdn_bytes_by_reason_;

  // Peer side (range sources, modes 2 and 4).
  std::unique_ptr<RangeTask> range_task_;
  bool p2p_support_ = false;
  uint64_t p2p_fail_count_ = 0;
  uint64_t p2p_slow_count_ = 0;
  std::deque<uint32_t> p2p_speed_samples_;
  uint64_t speed_p2p_bytes_ = 0;
  uint64_t speed_check_interval_ = 2000;
  std::map<uint32_t, std::string> chunk_cache_;
  uint64_t chunk_cache_bytes_ = 0;
  std::map<uint32_t, uint64_t> missions_;
  uint32_t decode_normal_ = 0;
  uint32_t decode_extra_ = 0;
  uint64_t request_start_ms_ = 0;
  Clock now_ms_;

  EventTimer speed_timer_;
  EventTimer chunk_timer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_DOWN_TASK_H_
