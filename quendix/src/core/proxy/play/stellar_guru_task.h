#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_STELLAR_GURU_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_STELLAR_GURU_TASK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/play/play_task_shell.h"
#include "quendix/src/core/proxy/play/stellar_phase_policy.h"
#include "quendix/src/core/proxy/player_feedback.h"

namespace zq {

class MediaHeader;
class PlayConfig;
class StatsTaskInfo;
struct MediaInfo;
struct RangeBody;
struct RangeHead;
struct TaskArgs;

// Stop codes of the phased task. Reported; never renumbered.
enum StellarGuruTaskCode : int {
  kSgtOk = 0,
  kSgtRefused = -1,       // a source refused the request
  kSgtDeleted = -7,       // the task was deleted while running
  kSgtOtherSize = -10,    // a source reported another file size
  kSgtReplaced = -13,     // a new player request replaced the running one
  kSgtSendTimeout = -15,  // nothing could be sent within the send time-out
  kSgtPlayerGone = -16,   // the player's connection failed
};

// Serves play ranges of one media file from a MixedBuffer that the CDN and
// one peer source (a chunk source, or an edge-node range source in mode 2,
// both from the Context's PeerSourceFactory) fill in phases. Every 200 ms
// the task gathers how far the download runs ahead of the player and asks
// its StellarPhasePolicy for the phase, which picks the source asked and the
// size of a CDN range.
//
// Owned by the ProxyManager, which destroys it on a later loop turn after
// DeleteStellarGuruTask. Sources and responders may be closed from inside
// their own callbacks. Network thread only.
class StellarGuruTask : public PlayTaskShell, public PlayerFeedback {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kPhased;
  static constexpr int32_t kTaskType = 10;
  static constexpr uint32_t kDefaultChunkSize = 8192;
  static constexpr uint64_t kPhaseIntervalMs = 200;
  static constexpr int32_t kModeRange = 2;
  static constexpr int32_t kModeMDrip = 3;
  static constexpr size_t kMaxPlayReportBytes = 1023;

  // A byte offset and its media time (0 until the header is parsed).
  struct Pos {
    uint64_t offset = 0;
    uint64_t time = 0;
  };

  explicit StellarGuruTask(const TaskArgs& args);
  ~StellarGuruTask() override;

  // ProxyTask
  void Start(TaskRequest&& request, const MediaInfo& media) override;

  // PlayerFeedback
  PlayerFeedback* AsPlayerFeedback() override { return this; }
  void SetPlayerBuffer(uint64_t buffer_ms) override;
  void SetPlayerPos(uint64_t position_ms) override;
  bool downloading() const override { return first_start_ms_ != 0; }

  void SetRequest(http::Request request, bool preload);
  void Start();

  // For tests.
  int task_phase() const { return phases_->phase_number(); }
  uint64_t file_duration() const { return file_duration_; }
  bool preload() const { return preload_; }

 private:
  // PlayTaskShell
  PlayShellSettings Settings() const override;
  void Stop(int code) override;
  void RemoveFromProxy() override;
  uint64_t SendBound() const override;
  void InitFileSize(uint64_t size) override;
  int OnCdnRange(const RangeHead& head, HeaderMap headers) override;
  int OnCdnBody(const RangeBody& body) override;
  void OnCdnDone() override;
  void OnCdnError(int code) override;
  void SendData(bool force) override;
  void OnWritable() override { SendData(false); }
  void OnDrained() override;
  bool OnSendStalled() override;
  void OnResponderFinish(bool delete_now) override;
  void OnDeleteTimer() override { RemoveFromProxy(); }
  bool AboveBound() const override;
  int OnChunkReady(uint64_t file_size, uint32_t chunk_size) override;
  int OnChunkBody(uint32_t index, std::string& data) override;
  void OnChunkDone() override;
  void OnChunkError(int code) override;
  int OnRangeHead(const RangeHead& head) override;
  int OnRangeBody(const RangeBody& body) override;
  void OnRangeError(int code) override;
  void OnRangeDone() override;

  // Player side.
  bool SourceRunning() const;
  // With no source asked and the task's bytes all handed to the player,
  // wakes the phase decision once the player's queue reaches the low mark.
  void WatchPlayerDrain();
  uint64_t PendingBytes() const;

  // Sources.
  void Schedule();
  void OnCheckTimer();
  uint64_t RequestCdn();
  uint64_t RequestChunk();
  uint64_t RequestDuz();
  bool RequestP2P();
  bool ClampRange(uint64_t start, uint64_t* end) const;
  uint64_t GapOr(uint64_t units) const;
  void OpenP2P();
  void CloseP2P();
  void AfterSave(uint64_t saved);
  // A preload stops once its range is in or it holds its cache bound.
  void CheckPreloadDone();

  // Phases.
  void OnPhaseTimer();
  void UpdatePhase();
  // The figures the phase rules read, taken now.
  StellarPhaseInputs PhaseInputs();
  bool IsDownloadEnd();
  void UpdateTime(Pos* pos) const;
  uint64_t Now() const;

  // Statistics.
  void OnRateTimer();
  void SendPlayReport(int code);
  // Adds the chunk source's decode counts to the next play report.
  void TakeDecodeCounts();

  std::shared_ptr<PlayConfig> config_;
  bool last_request_valid_ = false;
  uint64_t last_request_end_ = kOpenEnd;
  bool preload_ = false;
  bool continue_ = false;
  uint64_t first_start_ms_ = 0;
  Pos start_pos_, send_pos_, down_pos_, end_pos_;
  // Where the last CDN or edge-node body ended, for the play-position line.
  uint64_t last_body_end_ = 0;
  uint64_t file_duration_ = 0;
  bool buffer_cache_ = false;
  std::string trace_tag_;
  uint64_t first_body_ms_ = 0;
  int32_t p2p_mode_ = 0;
  uint64_t p2p_open_ms_ = 0;

  std::unique_ptr<StatsTaskInfo> task_info_;  // made at the first start
  uint32_t decode_success_ = 0;  // chunks decoded with the planned pieces
  uint32_t decode_failure_ = 0;  // chunks that needed more
  std::unique_ptr<MediaHeader> media_header_;
  std::unique_ptr<StellarPhasePolicy> phases_;  // reads *config_

  EventTimer rate_timer_;
  EventTimer phase_timer_;
  EventTimer check_timer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_STELLAR_GURU_TASK_H_
