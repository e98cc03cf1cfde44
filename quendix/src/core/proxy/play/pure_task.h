#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_PURE_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_PURE_TASK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/play/cdn_source.h"
#include "quendix/src/core/proxy/play/player_writer.h"
#include "quendix/src/core/proxy/play/task_rates.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace http {
class Responder;
}

namespace zq {

class ChunkTask;
class Context;
class HttpPeer;
class RangeTask;
class StatsPeerStats;
class MixedBuffer;
class PlayConfig;
class ProxyStatsTaskInfo;
class ProxyManager;
struct MediaInfo;
struct RangeBody;
struct RangeHead;
struct TaskArgs;

// End codes of the default task. Reported; never renumbered.
enum PureTaskCode : int {
  kPureOk = 0,             // normal end
  kPureCdnRefused = -1,    // the CDN peer refused the range
  kPureCdnError = -4,      // a CDN error with a positive code
  kPurePeerMissing = -7,   // no peer source could be opened
  kPureOtherSize = -10,    // a source reported another file size
  kPureReplaced = -13,     // a new player request replaced the running one
  kPureForbidden = -14,    // answered with 403
  kPureSendTimeout = -15,  // nothing could be sent within the send timeout
  kPurePlayerGone = -16,   // player connection error, or deletion
};

// The default task of the local proxy: serves one player range at a time
// from its CdnSource through a MixedBuffer to its PlayerWriter, strictly in
// order, and stays idle for a while afterwards to be reused by the next
// request of its task id. One peer source (a chunk task of the swarm or an
// edge-node range task, chosen by the p2p mode and made through the Context's
// PeerSourceFactory) is tried first; both sources fill the same MixedBuffer
// from its receive offset, and the CDN takes over once the peer budget is
// spent.
//
// Owned by the ProxyManager, which destroys it on a later loop turn after
// DeletePureTask; the CDN source drops its peers on the next turn likewise.
// Network thread only.
class PureTask : public ProxyTask {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kPlay;
  static constexpr int32_t kTaskType = 11;
  static constexpr uint64_t kOpenEnd = ~uint64_t{0};

  explicit PureTask(const TaskArgs& args);
  ~PureTask() override;

  // ProxyTask
  std::string log_tag() const override { return tag_; }
  int32_t state() const override { return state_; }
  // SetUrl, SetRequest, SetMediaInfo, SetResponder and Start in order.
  void Start(TaskRequest&& request, const MediaInfo& media) override;

  void SetUrl(std::string url, std::string cycle_url);
  void SetRequest(http::Request request);
  void SetMediaInfo(const MediaInfo& info);
  void SetResponder(http::Responder* responder);
  void Start();

  // Written by the ProxyManager right after construction.
  int32_t p2p_mode_ = -1;
  bool chunk_send_mode_ = false;
  std::string user_agent_;

  // For tests and the ProxyManager's reports.
  uint64_t file_size() const { return file_size_; }
  uint64_t send_offset() const { return send_offset_; }
  // Bytes the task holds for the player: buffered plus queued on the
  // connection.
  uint64_t HeldBytes() const;
  int error_code() const { return error_code_; }
  int cdn_peers_made() const { return cdn_.peers_made(); }
  uint32_t chunk_size() const { return chunk_size_; }
  ChunkTask* chunk_task() const { return chunk_task_.get(); }
  RangeTask* range_task() const { return range_task_.get(); }
  const ProxyStatsTaskInfo* task_info() const { return task_info_.get(); }
  const StatsCycle& cycle() const { return cycle_; }
  // (first chunk index, chunk count) covering the bytes start..end.
  std::pair<uint32_t, uint32_t> ConvertRangeToIndex(uint64_t start, uint64_t end) const;

 private:
  int InitFileSize(uint64_t size);
  void TryP2P();
  void OpenP2P();
  bool RequestP2P();
  void RequestP2PIfNotEnd();
  uint64_t AllocChunkRange();
  uint64_t AllocDuzRange();
  void CloseP2P(int code);
  // Takes a source out of service; it is destroyed on the next loop turn,
  // since this may run inside its own callback.
  void DiscardChunkTask();
  void DiscardRangeTask();
  // Room under the task's bound for a new peer request; 0 when above it.
  uint64_t PeerRequestRoom();
  bool IsRangeMode() const { return zq::IsRangeMode(kPeerModes, p2p_mode_); }
  void SetPeerError(int64_t value);
  void OnP2PError(int code);
  // Chunk task callbacks.
  int OnTracker(uint64_t file_size, uint32_t chunk_size);
  int OnChunkReady(uint64_t file_size, uint32_t chunk_size);
  int OnChunkBody(uint32_t index, std::string& data);
  void OnChunkDone();
  // Range task callbacks.
  void OnDUZReady();
  int OnDUZHead(const RangeHead& head);
  int OnRangeBody(const RangeBody& body);
  void OnDUZDone();
  void ReportPeerStats();
  void AfterPeerBody(uint64_t saved);
  void TryCdn();
  uint64_t AllocCdnRange();
  // Every source's next range starts at the buffer's receive offset: the
  // size is the gap before parked chunks, else open_length for an open-ended
  // request, else the request's length. Sets *from.
  uint64_t NextRangeSize(uint64_t open_length, uint64_t* from) const;
  // The last byte of size bytes from `from`, within the request.
  uint64_t RangeLast(uint64_t from, uint64_t size) const;
  bool IsDownloadEnd();
  int OnCdnHeader(const RangeHead& head);
  int OnCdnBody(const RangeBody& body);
  void OnCdnDone();
  void OnCdnError(int code);
  // A source failure answered with status: the player gets the head (when
  // not sent yet) and the end; the CDN peer is retired.
  int AnswerError(int status, HeaderMap headers);
  void SendData(bool force);
  // The task holds the bound for its player (buffer plus connection queue):
  // the CDN source is paused and no new range is asked until it drains.
  bool AboveBound() const;
  // Pauses the CDN source at the bound and resumes it below; while paused,
  // waits for the player's queue to drain.
  void UpdateCdnPause();
  void OnDrained();
  // The send time-out passed with nothing queued; true keeps it running.
  bool OnSendStalled();
  void OnFail();
  void StopDownload(int code);
  void OnResponderFinish(bool delete_now);
  void OnResponderError(int code);
  // Hands the current settings' bound and time-out to the writer.
  void ConfigureWriter();
  void CheckDelete();
  // Every second while running and once at each stop: the rate log line and
  // the task's snapshot for the host's information query.
  void OnRateTick();
  // One "ti" record per served request.
  void ReportTaskInfo(int code);
  void ReportCycle();
  void LogPlayStop() const;
  // The statistics of one CDN body piece.
  void RecordCdnBytes(const RangeBody& body, uint64_t wasted);
  void Answer416();
  void Answer302();
  uint64_t SendBound() const;
  bool CdnOnlyByRules();
  // Turns a pending suffix into start and end for a file of `size` bytes.
  void ResolveSuffix(uint64_t size);

  std::string tag_;
  Context* context_;      // not owned; outlives the task
  ProxyManager* proxy_;   // not owned; owns the task
  std::shared_ptr<PlayConfig> config_;

  TaskRates rates_;

  EventTimer rate_timer_;
  EventTimer delete_timer_;
  EventTimer p2p_timer_;
  EventTimer fail_timer_;
  EventTimer cdn_timer_;
  // Reports every upload_interval while running and its pending period at
  // each stop; with reduce_cycle_report_ once, at deletion.
  StatsCycle cycle_;
  std::unique_ptr<ProxyStatsTaskInfo> task_info_;  // made at the first start

  bool reduce_cycle_report_ = false;
  http::Request request_;
  bool has_range_ = false;
  uint64_t range_start_ = 0;
  uint64_t range_end_ = kOpenEnd;
  // "bytes=-N" whose start waits for the file size: the CDN is asked for the
  // suffix itself and its answer fixes the range.
  bool suffix_pending_ = false;
  uint64_t suffix_length_ = 0;
  HeaderMap response_headers_;
  uint64_t send_offset_ = 0;
  std::string url_;
  std::string p2p_url_;
  int32_t state_ = 0;  // 0 idle, 1 running
  bool range_complete_ = false;
  uint64_t file_size_ = 0;
  uint32_t chunk_size_ = 0;
  std::unique_ptr<MixedBuffer> buffer_;
  int32_t p2p_budget_ = 0;
  int error_code_ = 0;
  uint32_t decoded_fast_ = 0;  // chunks decoded with the fewest pieces
  uint32_t decoded_slow_ = 0;
  uint64_t p2p_open_ms_ = 0;
  bool open_result_recorded_ = false;
  std::shared_ptr<StatsPeerStats> peer_stats_;  // only with EnableReportPeerStats
  std::unique_ptr<ChunkTask> chunk_task_;
  std::unique_ptr<RangeTask> range_task_;
  // Sources taken out of service inside their own callbacks.
  std::vector<std::unique_ptr<ChunkTask>> dead_chunk_tasks_;
  std::vector<std::unique_ptr<RangeTask>> dead_range_tasks_;
  EventTimer reap_timer_;
  std::string domain_;
  // Declared last: their callbacks reach the members above.
  CdnSource cdn_;
  PlayerWriter writer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_PURE_TASK_H_
