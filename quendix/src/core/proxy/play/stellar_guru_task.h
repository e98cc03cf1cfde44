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
#include "quendix/src/core/proxy/play/cdn_source.h"
#include "quendix/src/core/proxy/play/player_writer.h"
#include "quendix/src/core/proxy/play/task_rates.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {

class ChunkTask;
class Context;
class MediaHeader;
class MixedBuffer;
class PlayConfig;
class ProxyManager;
class RangeTask;
class StatsPeerStats;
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
// the task re-decides its phase (0 to 7) from how far the download runs
// ahead of the player: in bytes, in media time from the file's MP4/MP3
// header, or by the buffer and position the host reports; the phase picks
// the source asked and the size of a CDN range.
//
// Owned by the ProxyManager, which destroys it on a later loop turn after
// DeleteStellarGuruTask. Sources and responders may be closed from inside
// their own callbacks. Network thread only.
class StellarGuruTask : public ProxyTask {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kPhased;
  static constexpr int32_t kTaskType = 10;
  static constexpr uint64_t kOpenEnd = ~uint64_t{0};
  static constexpr uint32_t kDefaultChunkSize = 8192;
  static constexpr uint64_t kPhaseIntervalMs = 200;
  static constexpr int32_t kModeRange = 2;
  static constexpr int32_t kModeMDrip = 3;
  static constexpr int32_t kModeRiver = 5;
  static constexpr size_t kMaxPlayReportBytes = 1023;

  // A byte offset and its media time (0 until the header is parsed).
  struct Pos {
    uint64_t offset = 0;
    uint64_t time = 0;
  };

  explicit StellarGuruTask(const TaskArgs& args);
  ~StellarGuruTask() override;

  // ProxyTask
  std::string log_tag() const override { return tag_; }
  int32_t state() const override { return state_; }
  void Start(TaskRequest&& request, const MediaInfo& media) override;
  void SetPlayerBuffer(uint64_t buffer_ms) override;
  void SetPlayerPos(uint64_t position_ms) override;
  bool downloading() const override { return first_start_ms_ != 0; }

  void SetUrl(std::string url, std::string cycle_url);
  void SetRequest(http::Request request, bool preload);
  void SetResponder(http::Responder* responder);
  void Start();

  // For tests.
  int task_phase() const { return task_phase_; }
  uint64_t file_size() const { return file_size_; }
  uint64_t file_duration() const { return file_duration_; }
  bool preload() const { return preload_; }
  // (first index, count) of the chunks holding bytes start..end.
  std::pair<uint32_t, uint32_t> ConvertRangeToIndex(uint64_t start, uint64_t end) const;

 private:
  // Player side.
  void Answer416();
  int SendErrorHead(int status, HeaderMap headers);
  void SendData();
  bool OnSendStalled();
  void OnResponderFinish(bool delete_now);
  void OnResponderError(int code);
  void OnDrained();
  bool SourceRunning() const;
  // With no source asked and the task's bytes all handed to the player,
  // wakes the phase decision once the player's queue reaches the low mark.
  void WatchPlayerDrain();
  uint64_t PendingBytes() const;
  bool AboveBound() const;
  uint64_t SendBound() const;
  int InitFileSize(uint64_t size);
  void Stop(int code);
  void DeleteSelf();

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
  void DropChunkTask();
  void DropRangeTask();
  int OnCdnHeader(const RangeHead& head);
  int OnCdnBody(const RangeBody& body);
  void OnCdnDone();
  void OnCdnError(int code);
  int OnChunkReady(uint64_t file_size, uint32_t chunk_size);
  int OnChunkBody(uint32_t index, std::string& data);
  void OnChunkDone();
  void OnChunkTaskError(int code);
  int OnDuzHead(const RangeHead& head);
  int OnRangeBody(const RangeBody& body);
  void OnRangeTaskError(int code);
  void OnDuzDone();
  void AfterSave(uint64_t saved);
  // A preload stops once its range is in or it holds its cache bound.
  void CheckPreloadDone();

  // Phases.
  void ChooseStartPhase();
  void OnPhaseTimer();
  void UpdatePhase();
  void CommonUpdatePlay();
  void Mp4UpdatePlay();
  void BufferUpdatePlay();
  bool IsDownloadEnd();
  void UpdateTime(Pos* pos) const;
  uint64_t Now() const;

  // Statistics.
  void OnRateTimer();
  void SendPlayReport(int code);
  void ReportPeerStats();
  // Adds the chunk source's decode counts to the next play report.
  void TakeDecodeCounts();

  std::string tag_;
  Context* context_;     // not owned; outlives the task
  ProxyManager* proxy_;  // not owned; owns the task
  std::shared_ptr<PlayConfig> config_;
  std::string domain_;
  std::string url_;
  std::string chunk_url_;
  http::Request request_;
  bool has_range_ = false;
  uint64_t range_start_ = 0;
  uint64_t range_end_ = kOpenEnd;  // the request's end; adjusted once the size is known
  bool suffix_pending_ = false;
  uint64_t suffix_length_ = 0;
  bool last_request_valid_ = false;
  uint64_t last_request_end_ = kOpenEnd;
  HeaderMap head_headers_;
  uint64_t response_offset_ = 0;
  int32_t state_ = 0;
  int task_phase_ = 3;
  bool download_end_ = false;
  bool preload_ = false;
  bool continue_ = false;
  uint64_t first_start_ms_ = 0;
  uint64_t file_size_ = 0;
  uint32_t chunk_size_ = kDefaultChunkSize;
  Pos start_pos_, send_pos_, down_pos_, end_pos_;
  uint64_t file_duration_ = 0;
  bool buffer_cache_ = false;
  bool reduce_cycle_report_ = false;
  std::string trace_tag_;
  uint64_t first_body_ms_ = 0;
  int32_t p2p_mode_ = 0;
  uint64_t p2p_open_ms_ = 0;
  uint64_t play_start_ms_ = 0;
  uint64_t prepared_ms_ = 0;
  uint64_t first_pos_ms_ = 0;
  uint64_t player_pos_ = 0;
  uint64_t play_time_ = 0;
  uint64_t player_buffer_ = 0;
  bool buffer_mode_ = false;
  uint64_t cdn_bytes_period_ = 0;  // for the cycle's dc0 / dc1 split

  TaskRates rates_;
  StatsCycle cycle_;
  std::unique_ptr<StatsTaskInfo> task_info_;  // made at the first start
  // Made at the first peer open when peer statistics are reported; handed
  // to every peer source of the task, which must not outlive it.
  std::shared_ptr<StatsPeerStats> peer_stats_;
  uint32_t decode_success_ = 0;  // chunks decoded with the planned pieces
  uint32_t decode_failure_ = 0;  // chunks that needed more
  std::unique_ptr<MixedBuffer> buffer_;
  std::unique_ptr<MediaHeader> media_header_;
  std::unique_ptr<ChunkTask> chunk_task_;
  std::unique_ptr<RangeTask> range_task_;
  // Sources dropped inside their own callbacks wait here for the next turn.
  std::unique_ptr<ChunkTask> dead_chunk_task_;
  std::unique_ptr<RangeTask> dead_range_task_;

  EventTimer rate_timer_;
  EventTimer delete_timer_;
  EventTimer phase_timer_;
  EventTimer check_timer_;
  EventTimer reap_timer_;
  // Declared last: their callbacks reach the members above.
  CdnSource cdn_;
  PlayerWriter writer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_STELLAR_GURU_TASK_H_
