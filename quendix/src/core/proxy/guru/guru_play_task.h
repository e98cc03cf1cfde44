#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_PLAY_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_PLAY_TASK_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/retry_budget.h"
#include "quendix/src/core/proxy/play/cdn_source.h"
#include "quendix/src/core/proxy/player_feedback.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/proxy/routed_settings.h"

namespace http {
class Responder;
}

namespace zq {

class ChunkTask;
class GuruPlayConfig;
class ProxyStatsTaskInfo;
class RangeTask;
class StatsCycle;
class StatsPeerStats;
struct RangeBody;
struct RangeHead;
struct TaskArgs;

// End codes of one player request, reported in the task information.
enum GuruPlayCode : int {
  kGuruPlayOk = 0,
  kGuruPlayDelivered = -1,    // the whole file went to the player: close at once
  kGuruPlayNothing = -4,      // ended with nothing delivered or no file size
  kGuruPlayCdnSize = -13,     // the CDN reported another size; also a reset request
  kGuruPlayCdnRetries = -14,  // CDN failures over the retry limit
  kGuruPlayPlayerGone = -16,  // player connection error, deletion, late CDN end
  kGuruPlayBadRange = 416,
};

// Codes handed to the P2P sources and kept in "perr".
enum GuruPlayP2PCode : int {
  kP2PDisabled = -6,
  kP2PTooFewCdnRanges = -7,
  kP2PFailLimit = -10,
  kP2POpenTooSoon = -11,
  kP2PSuspendedTooLong = -15,
  kP2POtherSize = -20,
  kP2PAbandoned = -21,
  kP2PTooSlow = -22,
  kP2PBadOffset = -25,
  kP2PChunkDisorder = -8,
  kP2PLowSpeedSwitch = -1001,
};

// The seekable-play task (type 3): serves the range requests of one media
// player for one file, each strictly in order, from short CDN ranges or from
// one P2P source picked by the task's P2P mode. It keeps no media buffer:
// bodies go straight to the player's responder, and no new range is asked
// while the responder's queue is above the resume threshold. After a request
// it waits its keep time for the next one of the same id (a continue or a
// seek), then closes.
//
// Owned by the ProxyManager; Close asks it to delete the task, which happens
// on a later loop turn, so Close is safe from any callback of the task's own.
// Sources released inside their own callbacks are kept until the next loop
// turn too, and their later callbacks are dropped. Network thread only.
class GuruPlayTask : public ProxyTask, public PlayerFeedback, public RoutedSettings {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kSeekable;
  using Clock = std::function<uint64_t()>;  // steady milliseconds
  static constexpr int32_t kTaskType = 3;
  enum Mode : int { kNormal = 0, kSuspend = 1 };

  explicit GuruPlayTask(const TaskArgs& args);
  ~GuruPlayTask() override;

  // ProxyTask
  std::string log_tag() const override { return tag_; }
  int32_t state() const override { return running_state_; }
  void Start(TaskRequest&& request, const MediaInfo& media) override;
  void Reset() override;

  // RoutedSettings
  RoutedSettings* AsRoutedSettings() override { return this; }
  void SetBindIP(const std::string& ip) override;

  // PlayerFeedback
  PlayerFeedback* AsPlayerFeedback() override { return this; }
  void SetPlayerBuffer(uint64_t buffer) override;
  void SetPlayerStuck(uint64_t stuck) override;
  void SwitchSlowDownload(bool enable) override;

  // One player request; preload for request mode 4.
  void Start(http::Request request, http::Responder* responder, bool preload);

  // Tests.
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  int status() const { return status_; }
  int mode() const { return mode_; }
  int p2p_mode() const { return p2p_mode_; }
  uint64_t file_size() const { return file_size_; }
  uint64_t response_offset() const { return response_offset_; }
  uint64_t p2p_error_count() const { return p2p_error_count_; }
  int32_t switch_reason() const { return switch_reason_; }
  bool has_chunk_source() const { return skj_ != nullptr; }
  bool has_range_source() const { return duz_ != nullptr; }
  // The P2P source's status (0 init, 1 opened, 2 ready, 3 requesting, 4
  // closed; -1 none).
  int source_status() const { return SourceStatus(); }
  int last_create_p2p_result() const { return last_create_p2p_result_; }
  bool closed() const { return closed_; }
  int64_t player_buffer() const { return player_buffer_; }
  const std::unordered_map<int, uint64_t>& report_numbers() const { return report_numbers_; }
  // Timer handlers, for the binding tests.
  void FireTimerForTest(const std::string& name);
  bool TimerActiveForTest(const std::string& name) const;
  void CountP2PErrorForTest(uint64_t n) { p2p_error_count_ = n; }

 private:
  const GuruPlayConfig& cfg() const { return *config_; }
  uint64_t Now() const { return clock_(); }
  bool IsRangeMode() const { return zq::IsRangeMode(kPeerModes, p2p_mode_); }
  uint64_t RequestEnd() const;  // the range end, limited to the known size
  uint64_t KeepTime() const;
  void AddReason(int key, uint64_t value) { report_numbers_[key] += value; }
  void CdnSwitch(int reason);

  // Lifecycle, requests and CDN.
  void Close(int code);
  void ClearTask(int code);
  int StartCdn();
  bool CheckRange();
  int DealCdnHeader(const RangeHead& head);
  int DealCdnResponse(const RangeBody& body);
  void OnCDNError(int code);
  // The CDN's attempts per request: the first one and the retries.
  uint64_t CdnAttempts() const;
  void ResetCdnRetries();
  void DealCdnEnd();
  void OnTryCdn();
  void TryReturnHeader();
  void SendErrorResponse(bool close_now);
  // A player still waiting for its head gets a 302 to the origin.
  void SendPlayerToOrigin();
  // Answers a player that has seen nothing 302 to its origin URL and lets the
  // server finish and free the answer; responder_ is null afterwards.
  void RedirectPlayer();
  void CheckSendBuffer();
  void Suspend();
  void Resume();
  void OnResponderFinish();
  void OnResponderError(int code);
  void SetCdnRequestHeaders();
  void WriteToPlayer(const char* data, size_t length);
  void EndResponse();
  uint64_t PendingBytes() const;
  void ReleaseCdn();

  // Statistics and reports.
  void EventInfoReport(int code);
  // Adds what the chunk source decoded since the last take; the report
  // takes too, since the source's end may come after the task's.
  void TakeDecodeCounts();
  void UpdateP2PReadyTime();
  void UpdateSnapshot();
  void PublishSnapshot(double cdn_speed, double peer_speed);
  int32_t CheckIpSource(const std::string& ip);  // the DNS origin of the CDN address
  void ReportPeerStats();
  void ReportCycle();
  void LogSummary();

  // P2P sources and player feedback.
  int CreateP2P();
  void CloseP2PTask(int code);
  void ReleaseSkj();
  void ReleaseDuz();
  int StartSkj();
  int StartDuz();
  void OnTryP2P();
  void TryDuz();
  void TryDrip();
  void CheckP2PSpeed();
  bool GetP2PAvailableBySpeed();
  void CheckP2PIdle();
  bool IsP2PRequesting() const;
  void CloseReadyChunkTask();
  void ResetP2PSpeed() { p2p_speed_ = 0; }
  void ResetP2PErrorCount();
  void BindChunkTask(ChunkTask* task);
  void BindRangeTask(RangeTask* task);
  int OnChunkReady(uint64_t file_size, uint32_t chunk_size);
  int OnChunkBody(uint32_t index, std::string& data);
  void OnDripError(int code);
  void OnChunkDone();
  void OnDuzReady();
  int OnDuzHead(const RangeHead& head);
  int OnDuzBody(const RangeBody& body);
  void OnDuzError(int code);
  void OnDuzDone();
  // A peer source failed with code: counted and reported; source names it
  // in the log.
  void CountP2PError(int code, const char* source);
  // A failed peer source is closed and its speed check stopped; where names
  // the handler in the log.
  void DropFailedP2P(int code, const char* where);
  // A running request goes on from the CDN: an idle CDN peer is asked at
  // once, and without a peer the CDN try timer starts.
  void ResumeCdnAfterP2PError();
  // A peer range ended short of the request's end: the next one, unless the
  // task is suspended.
  void ContinueP2P(const char* where, const char* source);
  int SourceStatus() const;  // of the source of the task's mode; -1 without one

  std::unordered_map<int, uint64_t> report_numbers_;
  int mode_ = kNormal;
  int status_ = 0;
  std::string tag_;
  int p2p_mode_ = -1;
  Clock clock_;
  std::unique_ptr<ProxyStatsTaskInfo> stats_task_info_;
  std::unique_ptr<StatsPeerStats> peer_stats_;
  std::unique_ptr<StatsCycle> cycle_;
  std::shared_ptr<GuruPlayConfig> config_;
  bool reduce_range_ = false;
  bool is_continue_request_ = false;
  http::Request last_request_;
  uint64_t last_request_end_ = UINT64_MAX;
  http::Request request_;
  uint64_t request_start_ = 0;
  uint64_t request_end_ = UINT64_MAX;     // all ones: to the end of the file
  http::Responder* responder_ = nullptr;  // not owned: the HTTP server frees it
  int response_status_ = 0;
  HeaderMap response_headers_;
  std::string cdn_ip_;
  std::string local_bind_ip_;
  uint64_t file_size_ = 0;
  uint64_t p2p_file_size_ = 0;
  uint64_t response_offset_ = 0;
  uint64_t chunk_size_ = 0;
  uint64_t chunk_count_ = 0;
  uint64_t tick_sent_bytes_ = 0;
  uint64_t tick_cdn_bytes_ = 0;
  uint64_t tick_cdn6_bytes_ = 0;
  uint64_t tick_peer_bytes_ = 0;
  uint64_t p2p_session_bytes_ = 0;
  uint64_t tick_peer6_bytes_ = 0;
  uint64_t last_p2p_open_ms_ = 0;
  bool p2p_opened_once_ = false;
  uint64_t http_request_count_ = 0;
  uint64_t speed_check_count_ = 0;
  uint64_t p2p_error_count_ = 0;
  uint64_t p2p_error_report_count_ = 0;
  uint64_t cdn_low_speed_count_ = 0;
  bool peer_error_ = false;
  int32_t peer_switch_fail_count_ = 0;
  double cdn_speed_criteria_ = 0;
  std::deque<double> cdn_speeds_;
  // CDN attempts of the request; bytes to the player give them back.
  RetryBudget cdn_retry_;
  std::unique_ptr<ChunkTask> skj_;
  std::unique_ptr<RangeTask> duz_;
  uint64_t last_tick_ms_ = 0;
  uint64_t cdn_range_length_ = 0;
  uint64_t p2p_range_length_ = 0;
  int running_state_ = 0;
  uint64_t p2p_speed_ = 0;
  uint64_t p2p_unavailable_count_ = 0;
  uint64_t p2p_idle_start_ts_ = 0;
  uint64_t start_ms_ = 0;
  uint64_t first_data_ms_ = 0;
  uint64_t p2p_open_ms_ = 0;
  bool report_ti_already_ = false;
  bool if_preload_ = false;
  bool small_range_mode_ = false;
  std::string looked_up_ip_;
  int32_t ip_source_ = 0;
  uint32_t decode_success_count_ = 0;
  uint32_t decode_failure_count_ = 0;
  bool reduce_cycle_report_ = false;
  uint64_t request_start_ms_ = 0;
  uint64_t request_received_bytes_ = 0;
  uint64_t suspend_start_ts_ = 0;
  std::string user_agent_;
  bool enable_slow_download_ = false;
  int64_t player_buffer_ = -1;
  int32_t switch_reason_ = -1;
  std::map<uint32_t, std::string> cache_chunk_;
  uint64_t p2p_speed_interval_ = 0;
  uint64_t p2p_speed_checks_ = 0;
  uint64_t calc_p2p_speed_mode_ = 0;
  bool closed_ = false;  // Close ran; deletion follows on a later turn
  int last_create_p2p_result_ = 0;

  // Released sources wait here for the next loop turn: they are often
  // released from inside their own callbacks.
  Graveyard dead_sources_;

  EventTimer cdn_try_timer_;
  EventTimer p2p_speed_timer_;
  EventTimer p2p_try_timer_;
  EventTimer p2p_error_reset_timer_;
  EventTimer buffer_check_timer_;
  EventTimer p2p_close_timer_;
  EventTimer snapshot_timer_;
  EventTimer close_timer_;
  EventTimer p2p_speed_reset_timer_;
  // Declared last: its callbacks reach the members above.
  CdnSource cdn_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_PLAY_TASK_H_
