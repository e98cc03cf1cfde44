#ifndef QUENDIX_SRC_CORE_RIVER_RIVER_TASK_H_
#define QUENDIX_SRC_CORE_RIVER_RIVER_TASK_H_

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/src/core/river/bandwidth_estimator.h"
#include "quendix/src/core/river/disorder_estimator.h"
#include "quendix/src/core/river/loss_estimator.h"
#include "quendix/src/core/river/rcc.h"
#include "quendix/src/core/river/river_peer.h"
#include "quendix/src/core/river/rtt_estimator.h"
#include "quendix/src/core/swarm/chunk_request.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/drip_peer_info.h"
#include "quendix/src/core/swarm/drip_response.h"
#include "quendix/src/core/swarm/file_info.h"
#include "quendix/src/core/tracker/tracker_cycle.h"

namespace zq {

class Context;
class RiverConfig;
class StatsCycle;
class TrackerFCP;
struct FcpTrackerResult;

// The chunk task of peer-to-peer mode 5. It finds peers through an fcp
// tracker, asks PPC + redundancy distinct peers for one RaptorQ piece of
// each chunk, paces its requests (a fixed count per round or the rate
// controller's share), decodes and verifies chunks and hands them on in
// order. Owned by a proxy task through its ChunkTask pointer; network thread
// only. Owner callbacks may delete the task; peers and the tracker are
// deleted on the next loop turn, never inside their own callbacks.
class RiverTask : public ChunkTask {
 public:
  // Error callback codes.
  enum ErrorCode : int32_t {
    kErrTrackerPeers = -1,     // too few peers after an answer or a tracker error
    kErrChunkHash = -6,        // a decoded chunk does not match its hash
    kErrChunkTimeout = -8,     // no chunk delivered within the receive timeout
    kErrDecodeFailed = -9,     // a chunk did not decode from PPC + limit pieces
    kErrReadyTimeout = -10,    // too few ready peers within the ready time
    kErrTracker14 = -14,       // the tracker's own result -14, passed through
    kErrFirstPiece = -51,      // the first piece of a chunk was the invalid one
    kErrFileSize = -52,        // the tracker's file size differs from the CDN's
    kErrPiecePath = -60,       // an exception in the piece path stopped the task's peer
  };
  // Results of Request.
  enum RequestResult : int32_t {
    kRequestOk = 0,
    kRequestNotReady = -2,
    kRequestBadRange = -3,
    kRequestBusy = -4,
    kRequestLackPeers = -12,
  };
  // Largest chunk count a tracker answer may describe.
  static constexpr uint64_t kMaxChunks = 0xffffffffull;

  RiverTask(Context* context, std::shared_ptr<RiverConfig> config, StatsCycle* cycle,
            std::string owner_tag);
  ~RiverTask() override;

  // ChunkTask
  int32_t Open(std::string url, uint32_t ready_time_ms, uint64_t cdn_file_size) override;
  void Close() override;
  int32_t Request(uint32_t start, uint32_t count) override;
  int32_t OnDecodeSuccess(ChunkRequest& job) override;
  int32_t OnDecodeFailure(ChunkRequest& job) override;
  uint64_t GetRecvSpeed() override;
  uint64_t GetSendSpeed() override { return 0; }
  int32_t GetKind() override { return 3; }
  const std::shared_ptr<RiverConfig>& config() const { return config_; }

  // Statistics.
  std::array<uint32_t, 6> GetPeerCountStats();
  std::array<uint32_t, 12> GetRiverStats();
  std::array<uint32_t, 5> GetDisorderStats();
  std::array<uint32_t, 6> GetTimeStats() const;
  std::pair<uint32_t, uint32_t> TakeDecodeCounts() override;
  int32_t FiguresMode() const override { return 5; }
  void FillTaskInfo(ChunkTaskFigures* figures) override;
  uint64_t AverageConnectCost() const;
  uint64_t AverageHandshakeCost() const;
  std::string FormatRiverStats(const std::array<uint32_t, 12>& s) const;
  static std::string FormatDisorderStats(const std::array<uint32_t, 5>& d);
  // The byte offset where the current request begins.
  uint64_t RequestOffset() const;
  uint32_t GetRccRequestCount();

  // Tests: the clock of every time figure, the peer environment hook.
  void set_clock(std::function<uint64_t()> now_ms) { now_ms_ = std::move(now_ms); }
  // Lets tests and the zqp integration shape each peer's environment.
  std::function<void(RiverPeerEnv*)> peer_env_hook_;

  const std::string& tag() const { return tag_; }
  const FileInfo& file_info() const { return file_info_; }
  uint32_t chunk_count() const { return chunk_count_; }
  uint32_t redundancy() const { return redundancy_; }
  uint32_t backup_peer_count() const { return backup_peer_count_; }
  bool horsing_enabled() const { return horsing_enabled_; }
  uint32_t tracker_interval() const { return tracker_cycle_.interval_ms(); }
  uint32_t chunk_request_interval() const { return chunk_request_interval_; }
  int32_t task_number() const { return task_number_; }
  size_t formal_count() const { return formal_.size(); }
  size_t backup_count() const { return backup_.size(); }
  size_t prepare_count() const { return prepare_.size(); }
  size_t completed_count() const { return completed_.size(); }
  size_t unused_count() const { return unused_.size(); }
  bool IsDisused(const std::string& name) const { return disuse_.count(name) != 0; }
  bool IsHistorySlow(const std::string& name) const { return history_slow_.count(name) != 0; }
  RiverPeer* FindPeer(const std::string& name) const;
  uint32_t ExpectPeerCount() const;
  uint32_t FormalPeerTarget() const;
  uint32_t ReadyTarget() const;
  uint32_t TrackerPeerTarget() const;
  uint32_t TotalPeerCount() const;

 private:
  friend class RiverTaskTestPeer;
  struct CachedChunk {
    std::string data;
    int ratio = -1;
  };
  using RequestMap = std::vector<std::pair<uint32_t, uint32_t>>;  // {start, count} runs

  uint64_t Now() const;
  bool Verbose() const;
  // Calls the owner's error callback; false when that deleted the task.
  bool Fail(int32_t code);
  void OnReadyTimeout();
  void OnEmpty();
  void RegisterDecoder();
  void UnbindDecoder();

  // Tracker cycle.
  void RequestTracker();
  void OnTrackerResult(int32_t code);
  void OnTrackerError(int32_t code);
  void OnTrackerPeers(const FcpTrackerResult& answer);
  int32_t CheckPeerCount();
  void BuryTracker();
  bool ApplyFileInfo(const FcpTrackerResult& answer);

  // Peer pools.
  bool CanUsePeer(const std::string& name);
  void ConnectPeers();
  int OnPeerReady(RiverPeer* peer);
  void OnPeerClose(RiverPeer* peer, int code, int old_status);
  void DeletePeer(RiverPeer* peer);
  // A peer got through its connect: the cycle's and the task's records.
  void CountConnected(RiverPeer* peer);
  // Moves the peer from its pool into the formal one.
  void MakeFormal(RiverPeer* peer, std::unordered_set<RiverPeer*>& from);
  void PromoteBackupPeers();
  void ReportPeerStatus(RiverPeer* peer, int32_t status);
  void ClosePeers();
  void DeviceConnectStats(RiverPeer* peer, bool ready, int old_status);
  void SetBackupCount();

  // Scheduling.
  void TryRequest();
  bool TaskCanSend(uint32_t n);
  bool PeerCanSend(RiverPeer* peer, uint32_t n);
  void GetNormalRequests(uint32_t n);
  RequestMap BuildRequestMap(RiverPeer* peer, uint32_t n);
  int RequestPeer(RiverPeer* peer, uint32_t n);
  void PeerTryRequestMore(RiverPeer* peer);
  bool RedundRequestPeers();
  void ReturnPeerRequests(RiverPeer* peer, bool release);
  void AddWantedPiece(uint32_t index, uint32_t n);
  void RemoveCompletedPeer();
  void EnsurePeerBitmaps(RiverPeer* peer);
  void GrowWindow(uint32_t o, bool from_tick);
  ChunkRequest* Record(uint32_t index);
  std::vector<bool>& SentBits(const std::string& name);
  std::vector<bool>& RecvBits(const std::string& name);
  bool BitSet(const std::unordered_map<std::string, std::vector<bool>>& m, const std::string& name,
              uint32_t index) const;
  void SetBit(std::unordered_map<std::string, std::vector<bool>>& m, const std::string& name,
              uint32_t index, bool on);
  std::vector<RiverPeer*> SortedByRate(const std::unordered_set<RiverPeer*>& pool, bool desc) const;

  // Delivery.
  int OnPiece(RiverPeer* peer, const DripResponse& piece);
  int OnPieceBody(RiverPeer* peer, const DripResponse& piece);
  void OnParalDecode();
  int32_t DecodeDone(ChunkRequest& job, bool count_first);
  int DeliverChunk(uint32_t index, std::string& data, int ratio);
  void TryCheckChunks();
  void TryReplenishPiece(uint32_t index);
  bool FormalPeerUnasked(uint32_t index) const;
  bool AskAnsweredPeerAgain(uint32_t index);
  void FireSlowPeer();
  void OnChunkTimeout();
  void RecordWaste(const std::unordered_map<uint32_t, uint16_t>& pending, const std::string& name);
  void SubmitParalDecode(ChunkRequest* record);
  bool ParalActive() const;

 public:
  // Kept public for the owner's reads and the tests.
  Context* context_;
  std::shared_ptr<RiverConfig> config_;
  StatsCycle* cycle_;

 private:
  std::string tag_;
  int32_t task_number_ = 0;
  std::unique_ptr<TrackerFCP> tracker_;
  EventTimer tracker_timer_;
  EventTimer on_empty_timer_;
  EventTimer ready_timer_;
  EventTimer chunk_receive_timer_;
  EventTimer request_timer_;
  EventTimer rate_check_timer_;
  EventTimer paral_decode_timer_;
  TrackerCycle tracker_cycle_;  // when to ask, the peer-count verdict, the back-off
  uint64_t tracker_request_time_ = 0;
  uint32_t ready_timeout_ = 0;
  uint32_t chunk_request_interval_ = 10;
  uint32_t last_request_count_ = 0;
  FileInfo file_info_;
  uint32_t last_chunk_size_ = 0;
  uint32_t chunk_count_ = 0;

  // Request window.
  uint32_t chunk_request_index_begin_ = 0;
  uint32_t chunk_request_index_end_ = 0;
  uint32_t sub_chunk_request_index_end_ = 0;
  uint32_t sub_chunk_request_range_count_ = 0;
  uint32_t chunk_request_count_ = 0;
  uint32_t chunk_response_count_ = 0;
  uint32_t chunk_slide_index_ = 0;
  uint32_t chunk_request_max_ = 0;
  uint32_t chunk_request_min_ = 0;
  std::vector<std::unique_ptr<ChunkRequest>> chunk_requests_;
  uint32_t next_return_chunk_index_ = 0;
  uint32_t max_return_chunk_index_ = 0;
  std::set<uint32_t> replenish_;
  std::map<uint32_t, CachedChunk> chunk_cache_;
  bool task_can_send_ = true;
  bool redund_allowed_ = true;

  BandwidthEstimator bwe_;
  LossEstimator loss_;
  RttEstimator rtt_;
  DisorderEstimator disorder_;
  RCC rcc_;
  uint64_t history_max_rate_ = 0;
  uint32_t redundancy_ = 1;
  uint32_t backup_peer_count_ = 6;
  uint32_t horsing_peer_count_ = 5;
  bool horsing_enabled_ = false;
  bool horsing_finished_ = false;
  int32_t peer_request_interval_ = 1;
  uint32_t peer_request_group_ = 1;

  std::unordered_map<std::string, std::unique_ptr<RiverPeer>> peers_;
  std::list<DripPeerInfo> unused_;
  std::unordered_set<RiverPeer*> prepare_;
  std::unordered_set<RiverPeer*> backup_;
  std::unordered_set<RiverPeer*> formal_;
  std::unordered_set<RiverPeer*> completed_;
  std::unordered_set<std::string> disuse_;
  std::unordered_map<std::string, uint32_t> history_slow_;
  std::unordered_map<std::string, std::vector<bool>> sent_bits_;
  std::unordered_map<std::string, std::vector<bool>> recv_bits_;
  bool report_peer_statuses_ = false;

  // Statistics.
  uint64_t ready_cost_ = 0;
  uint64_t tracker_cost_ = 0;
  uint64_t first_piece_cost_ = 0;
  uint64_t first_chunk_cost_ = 0;
  uint64_t avg_connect_cost_ = 0;
  uint64_t avg_handshake_cost_ = 0;
  uint64_t open_time_ = 0;
  uint64_t request_start_time_ = 0;
  bool ready_once_ = false;
  uint32_t connect_attempts_ = 0;
  uint32_t connected_ = 0;
  uint32_t used_ = 0;
  uint32_t fired_ = 0;
  uint32_t normal_decodes_ = 0;
  uint32_t over_decodes_ = 0;
  uint64_t expected_request_sum_ = 0;
  uint64_t actual_request_sum_ = 0;
  uint32_t request_messages_ = 0;
  uint32_t skips_ = 0;
  uint32_t ticks_ = 0;
  uint32_t delayed_ticks_ = 0;
  uint64_t max_interval_ = 0;
  uint64_t last_tick_time_ = 0;
  uint64_t target_sum_ = 0;
  uint64_t recv_sum_ = 0;
  uint32_t max_recv_ = 0;
  uint32_t rtt_increase_count_ = 0;
  uint64_t probe_duration_ = 0;
  uint32_t probe_rate_ = 0;
  uint64_t horsing_duration_ = 0;
  uint64_t horsing_end_time_ = 0;
  std::array<int32_t, 5> disorder_sums_{};
  std::array<uint32_t, 12> river_stats_{};
  std::array<uint32_t, 5> disorder_stats_{};

  std::map<uint32_t, ChunkRequest> paral_decode_;
  bool decoder_registered_ = false;
  std::function<uint64_t()> now_ms_;
  // Peers and trackers waiting for the next loop turn to be destroyed.
  Graveyard graveyard_;
  // Depth of peer and tracker callbacks running on the stack: a task deleted
  // inside one hands its peers and trackers to the loop instead of
  // destroying them.
  int peer_callback_depth_ = 0;
  WeakOwner weak_;  // last: dies first
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_RIVER_RIVER_TASK_H_
