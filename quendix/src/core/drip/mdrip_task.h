#ifndef QUENDIX_SRC_CORE_DRIP_MDRIP_TASK_H_
#define QUENDIX_SRC_CORE_DRIP_MDRIP_TASK_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/drip/drip_peer.h"
#include "quendix/src/core/drip/mdrip_peer_pool.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/drip_peer_info.h"
#include "quendix/src/core/swarm/drip_response.h"
#include "quendix/src/core/swarm/file_info.h"
#include "quendix/src/core/tracker/tracker_cycle.h"

namespace zq {

class Context;
class PeerSourceFactory;
class StatsCycle;
class TrackerFCP;

namespace raptorq {
class Decoder;
}

// Codes the M-Drip task raises through onErrorCallback_. Reported values:
// never renumbered.
enum MDripError : int32_t {
  kMDripPpcOrSupply = -1,    // tracker PPC changed, or supply below the minimum after an answer
  kMDripBadStatus = -2,      // ready check or download start in a wrong status; no chunk callback
  kMDripDataTimeout = -8,    // no chunk delivered within "crt"
  kMDripDecodeFailed = -9,   // a chunk failed with PPC + "cdfl" pieces
  kMDripOpenTimeout = -10,   // the open alarm expired
  kMDripNoPeers = -12,       // recruitment exhausted or too little supply to start
  kMDripRecycleFailed = -16,
  kMDripChunkHash = -51,     // a decoded chunk does not match its hash
  kMDripFileSize = -52,      // the tracker's file size differs from the one given to Open
};

// Results of Request besides 0.
enum MDripRequestResult : int32_t {
  kMDripRequestBadStatus = -2,
  kMDripRequestBadRange = -3,
  kMDripRequestBusy = -4,
};

// The chunk task of p2p mode 3. Every downloading peer is asked for the same
// chunks and sends, per chunk, its own share of RaptorQ symbols (its CPPC);
// a chunk is complete once the shares reach PPC and is decoded inline,
// strictly in index order. Peers move through a staged pool (candidate,
// applying, prepared, downloading) whose CPPC sums are held against the
// minimum, target and ready supplies; slow downloading peers are fired.
//
// Network thread only. Owner callbacks may delete the task; none runs while
// the task is Closed. Peers taken out of the pool are destroyed on the next
// loop turn, never inside their own callbacks.
class MDripTask : public ChunkTask {
 public:
  static constexpr char kKindTag[] = "[MDrip ";

  // context and owner_stats: not owned; both outlive the task. owner_stats
  // may be null.
  MDripTask(Context* context, std::shared_ptr<DripConfig> config, StatsCycle* owner_stats,
            std::string owner_tag);
  ~MDripTask() override;

  // ChunkTask
  int32_t Open(std::string url, uint32_t ready_time_ms, uint64_t cdn_file_size) override;
  void Close() override;
  int32_t Request(uint32_t start_chunk, uint32_t chunk_count) override;
  int32_t OnDecodeSuccess(ChunkRequest&) override { return 0; }
  int32_t OnDecodeFailure(ChunkRequest&) override { return 0; }
  uint64_t GetRecvSpeed() override { return 0; }
  uint64_t GetSendSpeed() override { return 0; }
  int32_t GetKind() override { return 0; }
  int32_t FiguresMode() const override { return 3; }
  void FillTaskInfo(ChunkTaskFigures* figures) override;

  std::vector<uint32_t> GetTimeStats() const { return time_stats_; }
  uint64_t GetRequestOffset() const {
    return static_cast<uint64_t>(request_begin_) * file_info_.PPC * file_info_.PieceSize;
  }
  uint32_t number() const { return number_; }
  const std::shared_ptr<DripConfig>& config() const { return config_; }
  const std::string& tag() const { return tag_; }
  // Piece bytes received since the request began, wasted ones included.
  uint64_t received_bytes() const { return received_bytes_; }

  // Pieces per chunk; all-ones while PPC is unknown, which no sum reaches.
  uint64_t MinSupply() const;
  uint64_t TargetSupply() const;
  uint64_t ReadySupply() const;
  uint64_t TotalSupply() const { return pool_.TotalSupply(); }

  using PeerPool = MDripPeerPool<DripPeer>;
  // The peers by stage, to look at; only the task moves them.
  const PeerPool& pool() const { return pool_; }

  static bool IsConnectable(const DripPeerInfo& entry, const std::vector<int32_t>& order,
                            int32_t nat6_type);

  // Tracker (timer handlers; each may delete this).
  void RequestTracker();
  void OnTrackerResult(int32_t code);

  // Sees each tracker just before its request starts (tests).
  std::function<void(TrackerFCP&)> tracker_observer_;

  // The tracker cycle's state; tests set and watch it.
  std::unique_ptr<TrackerFCP> tracker_;  // the query in flight; null when none
  uint64_t tracker_request_time_ms_ = 0;
  bool tracker_answered_ = false;        // a successful answer since construction or Close
  EventTimer tracker_timer_;

 private:
  friend struct MDripTaskTestAccess;  // drives single steps in the unit tests

  enum TimeWord { kReadyCost = 0, kTrackerCost = 1, kFirstPiece = 2, kFirstChunk = 3 };

  struct ChunkSymbols {
    uint32_t chunk_hash = 0;  // from the chunk's first piece
    uint32_t v4_pieces = 0;   // pieces that came over IPv4 transports
    uint32_t pieces = 0;
    std::shared_ptr<raptorq::Decoder> decoder;
  };

  void SetRedundancy(uint16_t ppc);

  // Pool: the task's side of each move (starting, statistics, logs, timers).
  bool AddCandidate(const DripPeerInfo& entry, bool at_back);
  void Recruit();
  // May delete this (through the owner's ready callback): non-zero then.
  int32_t OnPeerReady(const std::string& host);
  // May delete this (through the owner's error callback).
  void OnPeerClose(const std::string& host, int32_t code, int32_t old_status);
  void BlockPeer(const std::string& host, int32_t code);
  bool RecycleUnfinishedPeers();
  std::vector<std::string> SortPeers();
  void FirePeer(const std::string& host);
  void LogPoolStats(const std::string& label);

  // Requests, intake and delivery (timer handlers; each may delete this).
  void StartDownload();
  void KeepDownloading();
  int32_t OnPeerPiece(const std::string& host, const DripResponse& response);
  void DecodeAndDeliver();
  void Replenish();
  void OnDataTimeout();

  // Readiness (timer handlers; each may delete this).
  void CheckReady();
  void OnOpenTimeout();

  // Performance review.
  void ReviewPerformance();
  void OnPeerSpeed(const std::string& host, uint64_t rate, uint64_t previous_rate);

  uint64_t Now() const;
  std::unique_ptr<DripPeer> MakePeer(const DripPeerInfo& entry);
  // Takes a peer out of the pool; it is destroyed on the next loop turn.
  void Retire(std::unique_ptr<DripPeer> peer);
  void RecordReady(DripPeer* peer);
  void RecordApplyingClose(DripPeer* peer, int32_t old_status);
  void RecordDevice(DripPeer* peer, bool ok, uint64_t cost, bool nat_ok);
  // Returns the downloading peers to prepared, counting what they still owe
  // as waste when asked to.
  void ReturnDownloadingPeers(bool count_waste);
  // 0 or -1; -1 also when this was deleted (the caller then returns).
  int32_t HandleTrackerAnswer(int32_t code, TrackerFCP* tracker);
  // Owner callbacks; each may delete this. False when this is gone.
  bool RaiseError(int32_t code);
  int32_t DeliverChunk(uint32_t index, std::string& data, uint32_t ratio);
  uint64_t UpdateTaskRate(uint64_t now);
  uint64_t FairShare(const DripPeer& peer) const;
  uint64_t Window() const { return window_ == 0 ? 1 : window_; }

  // What each new peer gets; filled from the Context and Platform, tests may
  // replace the clock. The task reads its own time through now_ms_.
  DripPeerEnv peer_env_;
  std::function<uint64_t()> now_ms_;

  Context* context_;           // not owned
  std::string tag_;
  uint32_t number_ = 0;        // this task's serial number
  StatsCycle* owner_stats_;    // not owned; may be null
  std::shared_ptr<DripConfig> config_;
  std::string version_prefix_;
  bool review_by_event_ = true;
  FileInfo file_info_;
  // When to ask: requests started, short answers in a row. After config_,
  // which it reads.
  TrackerCycle tracker_cycle_;
  EventTimer ready_timer_;
  EventTimer open_timer_;
  EventTimer download_timer_;
  EventTimer keep_timer_;
  EventTimer data_timer_;
  EventTimer decode_timer_;
  EventTimer recruit_timer_;
  EventTimer review_timer_;
  EventTimer replenish_timer_;
  uint64_t request_count_ = 0;
  uint32_t request_begin_ = 0;
  uint32_t request_end_ = 0;
  uint32_t next_ask_ = 0;
  uint64_t window_ = 0;
  std::map<uint32_t, uint64_t> piece_needs_;
  uint64_t peak_rate_ = 0;
  std::string chunk_buffer_;
  uint32_t next_deliver_ = 0;
  std::map<uint32_t, ChunkSymbols> decoding_;
  PeerPool pool_;
  // Ready cost, tracker cost, first piece, first chunk, two spare words.
  std::vector<uint32_t> time_stats_ = std::vector<uint32_t>(6, 0);
  uint64_t received_bytes_ = 0;
  uint64_t ready_timeout_ms_ = 0;
  uint64_t open_time_ms_ = 0;
  uint64_t request_time_ms_ = 0;
  uint64_t last_fire_time_ms_ = 0;
  uint64_t data_redundancy_ = 0;
  uint64_t peer_redundancy_ = 0;
  uint64_t ready_redundancy_ = 0;

  Graveyard graveyard_;  // retired peers and trackers, freed on the next loop turn
  WeakOwner weak_;  // last: dies first
};

// Registers the M-Drip maker for p2p mode 3 with the Context's factory.
void RegisterMDripSource(PeerSourceFactory& factory);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_DRIP_MDRIP_TASK_H_
