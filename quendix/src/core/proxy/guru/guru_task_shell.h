#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_SHELL_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_SHELL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/retry_budget.h"
#include "quendix/src/core/proxy/guru/guru_down_period.h"
#include "quendix/src/core/proxy/guru/guru_responder.h"
#include "quendix/src/core/proxy/play/cdn_source.h"
#include "quendix/src/core/proxy/play/player_writer.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace http {
class Responder;
}

namespace zq {

class ChunkTask;
class ProxyStatsTaskInfo;
class StatsPeerStats;
struct RangeBody;
struct RangeHead;
struct TaskArgs;

// The end codes and words a download or mixed task gives the shell. Each
// task keeps its own reported enum; these are its values.
struct GuruTaskCodes {
  int ok = 0;
  int bad_range = -1;  // the player's range selects nothing
  int replaced = -7;   // a new request replaced the open one
  int player_gone = -16;
  int write_error = -17;  // the player's head could not be written
  int32_t closed = 0;     // the task's closed status
  const char* name = "";  // in the line of a task's first request
};

// The settings the shell reads; each task takes them from its own section.
struct GuruShellSettings {
  int64_t socket_buffer = 0;
  int64_t buffer_check_interval = 500;
  int64_t cdn_retry_count = 3;
  int64_t cdn_retry_timeout = 1000;
  int64_t delay_delete_task_time = 0;
  int64_t cycle_mode = 0;
  int64_t taskinfo_update_interval = 5000;
  int64_t cycle_report_interval = 180000;
  int64_t limit_send_rate = 0;
  int64_t limit_rate_interval = 500;
  int64_t p2p_task_mode = 0;
  bool enable_force_http_url = false;
  bool enable_infos = false;

  template <class Config>
  static GuruShellSettings Of(const Config& c) {
    GuruShellSettings s;
    s.socket_buffer = c.socket_buffer;
    s.buffer_check_interval = c.buffer_check_interval;
    s.cdn_retry_count = c.cdn_retry_count;
    s.cdn_retry_timeout = c.cdn_retry_timeout;
    s.delay_delete_task_time = c.delay_delete_task_time;
    s.cycle_mode = c.cycle_mode_;
    s.taskinfo_update_interval = c.taskinfo_update_interval;
    s.cycle_report_interval = c.cycle_report_interval;
    s.limit_send_rate = c.limit_send_rate;
    s.limit_rate_interval = c.limit_rate_interval;
    s.p2p_task_mode = c.p2p_task_mode;
    s.enable_force_http_url = c.enable_force_http_url;
    s.enable_infos = c.enable_infos;
    return s;
  }
};

// What the download and mixed tasks share around their CdnSource and
// PlayerWriter: the wiring of both and of the timers, the player's request
// and range, the player head and short answers, suspend and resume, the CDN
// retry rules, closing with the delete delay, the task and cycle records
// with the common head of the "ti" report, the status period, and the chunk
// source's callbacks. Each task keeps its source policy (growing ranges and
// the edge-node source, or pieces in a MixedBuffer) in its own class.
//
// Owned by the ProxyManager like every task. Network thread only.
class GuruTaskShell : public ProxyTask {
 public:
  // The status numbers both tasks share; the later ones are each task's.
  enum : int32_t { kStatusInit = 0, kStatusCdn = 1, kStatusPeers = 2 };

  ~GuruTaskShell() override;

  // ProxyTask
  std::string log_tag() const override { return tag_; }
  int32_t state() const override { return status_; }

  uint64_t file_size() const { return file_size_; }
  int close_code() const { return close_code_; }
  bool suspended() const { return suspended_; }
  bool p2p_forbidden() const { return p2p_forbidden_; }
  // Internal snapshot text of the last status report ("uti").
  const std::string& status_text() const { return status_text_; }
  // The "info" text of the last task-info report.
  const std::string& last_info() const { return last_info_; }

 protected:
  // feeds_writer: the writer asks the task for bytes and reports drains;
  // without it the task writes bodies as they come.
  GuruTaskShell(const TaskArgs& args, TaskKind kind, std::string tag, int32_t task_type,
                const GuruTaskCodes& codes, bool feeds_writer);

  // The task's policy.
  virtual GuruShellSettings Settings() const = 0;
  // The ProxyManager destroys the task on a later turn.
  virtual void RemoveFromProxy() = 0;
  virtual bool P2PReady() const = 0;
  virtual void TryCdn() = 0;
  virtual int OnCdnHeader(const RangeHead& head) = 0;
  virtual int OnCdnBody(const RangeBody& body) = 0;
  virtual void OnCdnError(int code) = 0;
  virtual void OnCdnDone() = 0;
  virtual void CheckSendBuffer() = 0;
  virtual void ReportStatus() = 0;
  virtual void ReportTaskInfo() = 0;
  virtual void OpenP2P() = 0;
  virtual void OnP2PTimer() = 0;
  virtual void DeleteP2P() = 0;
  // A running request is replaced: the peer side may start over.
  virtual void OnRequestReplaced() {}
  // Close has reported; what the task drops besides its sources.
  virtual void OnClosing() {}
  virtual void StopTimers();
  virtual void ClosePeerSources();
  // Chunk source callbacks, wired by WireChunkTask.
  virtual int OnP2PReady(uint64_t file_size, uint32_t chunk_size) = 0;
  virtual int OnChunkBody(uint32_t index, std::string& data) = 0;
  virtual void OnChunkTaskError(int32_t code) = 0;
  virtual void OnP2PEnd() = 0;
  // Writer callbacks, with feeds_writer only.
  virtual void SendData() {}
  virtual void OnDrained() {}

  // The task's destructor runs this first: the task closes as if the
  // player went, and its sources and timers stop.
  void Shutdown();

  // The request.
  // Stops what the last request left running; returns the new request,
  // whose target becomes the task's url.
  http::Request TakeRequest(TaskRequest* start);
  // A remote setting must not drop TLS: logged and ignored.
  void KeepTls(bool force_http) const;
  // A request still answering is ended as replaced and reported.
  void ReplaceRunningRequest();
  void ApplyRequest(http::Request request);
  void ApplyP2PMode();
  // The request's range fitted to a known size; false after the 416.
  bool CheckRequestRange();
  void AttachPlayer(http::Responder* responder);
  void ResetRequestState();

  // Player answers.
  // Fits the range to the file size now known; false after the 416.
  bool FitRangeToSize();
  // The player's ranged head; false (and closed) without a player.
  bool WriteHead();
  void SendErrorHead(int status);
  void OnResponderFinish();
  void OnResponderError(int code);
  void Close(int code);
  void DeleteSelf();
  // Stops reading ahead while the player's queue is above the limit: the
  // buffer check then polls every buffer_check_interval ms (at least 1).
  void Suspend();
  // Ends a suspension and restarts the source in turn.
  void Resume();
  // Starts a request's sources, the ready peers at once or else the CDN
  // while a peer source opens, and the status period.
  void StartSources(uint64_t status_period_ms);

  // CDN retries. Only an attempt that brought the player new bytes gives
  // the retry count back; the others spend it and wait longer each time, up
  // to the retry time-out.
  // True when the failures have gone past the retry count: logged and
  // counted as an exception; the caller closes with its own code.
  bool CdnRetriesUsedUp();
  // Bytes of the CDN's current attempt went to the player (or its buffer).
  void NoteCdnProgress() { cdn_retry_.NoteProgress(); }
  // A CDN attempt failed: counted, and the delay of the next one chosen.
  void CountCdnFailure();
  // After a request that could not be sent (rc): the source is retired, the
  // failure counted and the CDN retried after its delay.
  void RetryCdnRequest(int rc);
  // After a failed answer (counted): the CDN is retried after its delay.
  void RetryCdnLater();

  // Peer sources.
  // False when p2p is forbidden (logged); makes the peer figures' record.
  bool PrepareP2P();
  PeerSourceArgs PeerArgs(PeerModeTable modes, PeerSourceSettings settings);
  // Wires the chunk source's callbacks to this task's generation.
  void WireChunkTask(bool ordered);
  // Unwires and closes the chunk source, which is freed on the next loop
  // turn: safe from inside its callbacks.
  void DropChunkTask();
  // The drip ready cost, measured once at the source's first ready when
  // the figures are on.
  void RecordReadyCost(uint64_t now);

  // Records.
  // The task and cycle records of a request.
  void StartRecords();
  // Ends the cycle record of a request, which cycle mode 1 keeps across
  // requests instead.
  void EndCycle();
  // The figures every "ti" report of the two tasks carries first, the swarm
  // figures of chunk_task among them; chunk_task may be null (none).
  void FillTaskInfo(ChunkTask* chunk_task);
  // Builds, keeps and sends the "ti" report, and the peer record.
  void SendTaskInfo();
  // The period's figures into the proxy's snapshot; t in seconds.
  GuruDownPeriod MeasurePeriod(double t);
  // Logs the period, publishes its text and starts the next one at now.
  void EndPeriod(const GuruDownPeriod& p, uint64_t now, bool publish);

  const std::string tag_;
  const int32_t task_type_;
  const GuruTaskCodes codes_;
  std::string domain_;
  std::string url_;
  int32_t p2p_mode_ = -1;

  http::Request request_;
  bool has_range_ = false;
  uint64_t request_start_ = 0;
  uint64_t request_end_ = UINT64_MAX;  // all ones: open-ended
  bool suffix_pending_ = false;
  uint64_t suffix_length_ = 0;

  int32_t status_ = kStatusInit;
  uint64_t file_size_ = 0;
  uint64_t response_offset_ = 0;
  bool head_sent_ = false;
  bool response_ended_ = false;
  bool suspended_ = false;
  int close_code_ = 0;
  HeaderMap cdn_head_headers_;
  RetryBudget cdn_retry_;
  uint64_t cdn_retry_delay_ms_ = 0;  // of the next CDN attempt
  uint64_t period_cdn_bytes_ = 0;
  uint64_t period_p2p_bytes_ = 0;
  uint64_t sent_bytes_ = 0;
  uint64_t period_start_ms_ = 0;

  // Peer side.
  std::string trace_tag_;
  uint64_t chunk_size_ = 0;
  bool p2p_forbidden_ = false;
  int last_p2p_error_ = 0;
  bool p2p_size_mismatch_ = false;
  uint64_t p2p_open_ms_ = 0;
  uint64_t p2p_ready_cost_ = 0;
  uint64_t chunk_generation_ = 0;  // callbacks of older sources are ignored
  // Handed to every peer source of the task; declared before them.
  std::unique_ptr<StatsPeerStats> peer_stats_;
  std::unique_ptr<ChunkTask> chunk_task_;
  // Sources let go inside their own callbacks; freed on the next loop turn.
  Graveyard dead_sources_;

  std::string last_info_;
  std::string status_text_;
  StatsCycle cycle_;
  std::unique_ptr<ProxyStatsTaskInfo> task_info_;

  EventTimer cdn_timer_;
  EventTimer buffer_timer_;
  EventTimer drain_timer_;  // quick look at the queue while it is above the limit
  EventTimer status_timer_;
  EventTimer delete_timer_;
  EventTimer open_p2p_timer_;
  EventTimer p2p_timer_;
  // Declared last: their callbacks reach the members above.
  CdnSource cdn_;
  PlayerWriter writer_;
  GuruResponder answers_{tag_, &writer_};
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_SHELL_H_
