#ifndef QUENDIX_SRC_CORE_DRIP_DRIP_TASK_H_
#define QUENDIX_SRC_CORE_DRIP_DRIP_TASK_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quendix/netlib/base/bitmap.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/drip_peer_info.h"
#include "quendix/src/core/swarm/drip_response.h"
#include "quendix/src/core/swarm/file_info.h"
#include "quendix/src/core/tracker/tracker_cycle.h"

namespace zq {

class Context;
class DripConfig;
class DripPeer;
class PeerSourceFactory;
class StatsCycle;
class TrackerFCP;
struct FcpTrackerResult;

// The chunk task that serves a file from fcp seeds named by the fcp tracker:
// it connects them, keeps them in named sets, deals chunk ranges to the
// formal ones, decodes (inline, on a timer or on the decode pool), verifies
// and delivers chunks, replenishes late chunks and fires slow seeds.
// Owned by one proxy task; network thread only. Every owner callback may
// destroy the task: after one, nothing of the task is touched.
class DripTask : public ChunkTask {
 public:
  static constexpr int32_t kKind = 0;

  // Error codes raised through onErrorCallback_.
  enum Error : int32_t {
    kErrNotEnoughPeers = -1,
    kErrHashCheckFailed = -6,
    kErrNoChunk = -8,
    kErrDecodeFailLimit = -9,
    kErrReadyTimeout = -10,
    kErrTrackerRefused = -14,
    kErrInvalidFirstPiece = -51,
    kErrFileSizeMismatch = -52,
  };
  // Results of Request.
  enum RequestResult : int32_t {
    kReqNotReady = -2,
    kReqBadRange = -3,
    kReqUnfinished = -4,
    kReqLackPeers = -12,
  };

  struct DisorderStats {
    uint32_t max_unordered_distance = 0;
    uint32_t min_unordered_distance = 0;
    uint32_t holes = 0;
    uint32_t unordered = 0;
    uint32_t inflight_pieces = 0;
  };

  DripTask(Context* context, std::shared_ptr<DripConfig> config, StatsCycle* owner_stats,
           std::string owner_tag);
  ~DripTask() override;

  // ChunkTask
  int32_t Open(std::string url, uint32_t ready_time_ms, uint64_t cdn_file_size) override;
  void Close() override;
  int32_t Request(uint32_t start_chunk, uint32_t chunk_count) override;
  int32_t OnDecodeSuccess(ChunkRequest& request) override;
  int32_t OnDecodeFailure(ChunkRequest& request) override;
  uint64_t GetRecvSpeed() override;
  uint64_t GetSendSpeed() override;
  int32_t GetKind() override { return kKind; }

  // Statistics getters read by the owners and the task statistics record.
  std::vector<uint32_t> GetPeerCountStats();
  std::vector<uint64_t> GetPeerRateStats();
  std::vector<uint64_t> GetRecvSendRateStats();
  double GetAverageRequestChunkCount() const;
  DisorderStats GetCurrentDisorderStats();
  DisorderStats GetDisorderStats() const { return max_disorder_stats_; }
  std::vector<uint32_t> GetTimeStats() const;
  const std::shared_ptr<DripConfig>& config() const { return config_; }
  // Byte offset of the current request's first chunk.
  uint64_t RequestOffset() const {
    return static_cast<uint64_t>(chunk_request_index_begin_) * file_info_.PPC * file_info_.PieceSize;
  }
  std::pair<uint32_t, uint32_t> TakeDecodeCounts() override;
  int32_t FiguresMode() const override { return 0; }
  void FillTaskInfo(ChunkTaskFigures* figures) override;

  // Injected for tests: the steady clock and the 0..32767 generator of the
  // request shuffle and the peers' ping jitter.
  void set_clock(std::function<uint64_t()> now_ms) { now_ms_ = std::move(now_ms); }
  void set_random(std::function<uint32_t()> draw) { draw_0_32767_ = std::move(draw); }

  // Read-only views for tests and the owners' log lines.
  const FileInfo& file_info() const { return file_info_; }
  uint32_t total_chunks() const { return total_chunks_; }
  uint32_t redundancy() const { return redundancy_; }
  uint32_t task_number() const { return task_number_; }
  uint32_t tracker_interval() const { return tracker_cycle_.interval_ms(); }
  uint32_t chunk_request_interval() const { return chunk_request_interval_; }
  size_t formal_count() const { return formal_peers_.size(); }
  size_t backup_count() const { return backup_peers_.size(); }
  size_t prepare_count() const { return prepare_peers_.size(); }
  size_t unused_count() const { return unused_peers_.size(); }
  std::vector<std::string> FormalHosts() const;
  bool IsDisused(const std::string& host) const { return disuse_peers_.count(host) != 0; }
  bool IsHistorySlow(const std::string& host) const { return history_slow_peers_.count(host) != 0; }
  const std::string& tag() const { return tag_; }

  // Rate windows.
  void AddRateSample(std::deque<uint64_t>& window, uint64_t sample) const;
  static void GetWindowStats(const std::deque<uint64_t>& window, uint64_t* mean, uint64_t* deviation);

 private:
  using PeerSet = std::set<DripPeer*>;

  uint64_t Now() const;
  // Each returns false when the owner destroyed the task inside the callback.
  [[nodiscard]] bool RaiseError(int32_t code);
  [[nodiscard]] bool BecomeReady(bool set_cost, bool* refused);

  // Lifecycle and readiness.
  void CheckReadyOnOpen();
  int32_t OnPeerReady(DripPeer* peer);
  void OnDelayReady();
  void OnReadyTimeout();
  void GetDefaultRedundancy();
  void ChooseRedundancy();

  // Tracker.
  void RequestPeers();
  void OnTracker(const FcpTrackerResult& answer);
  void OnTrackerError(int32_t code);
  int32_t CheckPeerCount();
  void ReleaseTracker();

  // Peer sets.
  uint32_t ExpectPeerCount() const;
  uint32_t TotalPeerCount() const;
  bool IsNewPeer(const DripPeerInfo& info) const;
  void PreparePeers();
  void OnPeerClose(DripPeer* peer, int32_t code, int32_t old_status);
  void SortBackupPeers();
  int32_t SelectReservedPeers();
  int32_t SelectByRttDistance();
  void PromoteBackupPeers();
  int32_t SendOutstandingRanges(DripPeer* peer);
  std::map<uint32_t, uint32_t> FilterRangesForPeer(const std::map<uint32_t, uint32_t>& ranges,
                                                   DripPeer* peer) const;
  void RecordWaste(const std::map<uint32_t, uint16_t>& outstanding, const std::string& host);
  void ReportPeerStatus(DripPeer* peer, int32_t status_code);
  // Stores the current backup pool size in peer_stats_ ("fbp"), when set.
  void MarkPeerStatsBackup();
  // Leaves every set and is no longer heard; deleted on the next loop turn,
  // so it is safe inside the peer's own callbacks.
  void DestroyPeer(DripPeer* peer);

  // Requests and piece intake.
  void TryRequest();
  uint32_t CalcRequestChunkCount();
  int32_t OnPeerPiece(DripPeer* peer, const DripResponse& piece);
  int32_t TakePiece(DripPeer* peer, const DripResponse& piece);
  void RemovePeer(DripPeer* peer);
  void OnReceiveChunkTimeout();
  void AddPieceWaste(uint32_t bytes);

  // Decoding, verification and delivery.
  void OnParalDecode();
  void DecodeSequential();
  int32_t InlineDecode(ChunkRequest& record);
  int32_t CompleteChunk(ChunkRequest& job, bool use_detached);
  int32_t AskOneMorePiece(uint32_t chunk);
  int32_t OnChunk(uint32_t index, std::string& data, int32_t tag);
  void OnEmpty();

  // Replenishment.
  DripPeer* PickReplenishPeer(uint32_t chunk, bool log);
  void ReplenishPiece(uint32_t chunk);
  void ReplenishPieces(const std::map<uint32_t, uint32_t>& wants);
  void ReplenishFiredPeerChunks(DripPeer* peer);
  std::map<uint32_t, uint32_t> GetLackingRanges() const;
  void OnReplenishTimer();
  void MarkAsked(DripPeer* peer, uint32_t start, uint32_t count);

  // Speed review and statistics.
  void OnRateTimer();
  void FlushSlowPeers();
  void ReviewSlowPeers();
  void UpdateDisorderMaxima();
  uint32_t GetInflightPieces() const;
  void RefreshFormalReviews();

  Context* context_;  // not owned; outlives the task
  std::shared_ptr<DripConfig> config_;
  StatsCycle* owner_stats_;  // not owned; may be null
  std::string tag_;
  FileInfo file_info_;
  EventTimer ready_check_timer_;
  EventTimer empty_timer_;
  EventTimer delay_ready_timer_;
  EventTimer ready_timeout_timer_;
  uint64_t open_time_ms_ = 0;
  uint64_t tracker_request_time_ms_ = 0;
  std::unique_ptr<TrackerFCP> tracker_;  // the query in flight or kept after a fatal answer
  EventTimer tracker_timer_;
  TrackerCycle tracker_cycle_;  // when to ask, the peer-count verdict, the back-off
  std::vector<DripPeer*> backup_order_;
  int32_t formal_start_ = -1;
  std::list<DripPeerInfo> unused_peers_;
  PeerSet prepare_peers_;
  PeerSet backup_peers_;
  PeerSet formal_peers_;
  std::set<std::string> disuse_peers_;
  PeerSet slow_peers_;
  std::map<std::string, uint32_t> history_slow_peers_;
  uint32_t redundancy_ = 1;
  uint32_t last_chunk_size_ = 0;
  uint32_t total_chunks_ = 0;
  uint32_t chunk_request_index_begin_ = 0;
  uint32_t chunk_request_index_end_ = 0;
  uint32_t chunk_request_count_ = 0;
  uint32_t chunk_response_count_ = 0;
  std::map<uint32_t, ChunkRequest> chunk_requests_;
  uint32_t next_chunk_index_ = 0;
  std::map<uint32_t, std::pair<std::string, int32_t>> unordered_chunks_;
  EventTimer chunk_receive_timer_;
  EventTimer request_timer_;
  EventTimer replenish_timer_;
  EventTimer decode_timer_;
  EventTimer paral_decode_timer_;
  uint32_t replenish_timeout_ = 0;
  uint32_t chunk_request_interval_ = 1;
  bool replenish_piece_mode_ = false;
  uint32_t peer_request_interval_ = 0;
  uint32_t peer_request_group_ = 1;
  uint64_t request_start_ms_ = 0;
  uint64_t rate_sample_ms_ = 0;
  uint64_t recv_bytes_since_sample_ = 0;
  uint64_t sent_bytes_since_sample_ = 0;
  EventTimer rate_timer_;
  std::deque<uint64_t> recv_rate_window_;
  std::deque<uint64_t> send_rate_window_;
  bool report_peer_status_ = false;
  // created, connected, used, backup, fired, completed
  uint32_t peer_counters_[6] = {};
  DisorderStats max_disorder_stats_;
  // ready, tracker, first piece, first chunk, avg formal connect, avg formal handshake
  uint32_t time_stats_[6] = {};
  uint32_t decode_counts_[2] = {};
  std::map<uint32_t, PeerSet> replenish_peers_;
  std::map<std::string, Bitmap> peer_chunk_masks_;
  uint32_t total_requested_chunks_ = 0;
  uint32_t request_range_count_ = 0;
  uint32_t task_number_ = 0;
  uint32_t ready_timeout_ms_ = 0;
  int32_t speed_class_ = -1;
  uint64_t first_try_request_ms_ = 0;
  uint32_t request_calls_ = 0;
  uint32_t ppc_peer_ready_cost_ = 0;
  bool fired_in_request_ = false;
  uint64_t drip_recv_rate_ = 0;
  bool use_tcp_ = false;
  bool use_rtmfp_ = false;
  bool use_zqp_ = false;
  bool use_zqtp_ = false;
  // Set once this task bound itself to the decode pool; unbound at Close and
  // destruction whatever the settings say by then.
  bool pool_bound_ = false;

  // Every live peer, owned; the sets above hold views.
  std::map<DripPeer*, std::unique_ptr<DripPeer>> peers_;
  // Peers and trackers let go while their callbacks may be on the stack.
  Graveyard graveyard_;
  std::function<uint64_t()> now_ms_;
  std::function<uint32_t()> draw_0_32767_;
  WeakOwner weak_;  // last: dies first
};

// Makes DripTask the fallback chunk source of every p2p mode without a maker
// of its own.
void RegisterDripSource(PeerSourceFactory& factory);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_DRIP_DRIP_TASK_H_
