#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_TASK_SHELL_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_TASK_SHELL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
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
class MixedBuffer;
class ProxyStatsTaskInfo;
class RangeTask;
class StatsPeerStats;
class StatsTaskInfo;
struct RangeBody;
struct RangeHead;
struct Snapshot;
struct TaskArgs;

// The end codes a play task gives the shell's answers. Each task keeps its
// own reported enum; these are its values.
struct PlayTaskCodes {
  int ok = 0;            // normal end
  int replaced = -13;    // a new player request replaced the running one
  int send_timeout = -15;
  int player_gone = -16;
  int cdn_error = -4;    // recorded with an error answer from the CDN
  int forbidden = -14;   // the failure is answered with 403
};

// The settings the shell reads; each task takes them from its own section.
struct PlayShellSettings {
  int32_t socket_buffer = 0;
  int32_t delete_task_time = 0;
  int32_t re_delete_task_time = 0;
  int32_t read_buffer_size = 0;
  bool enable_buffer_full_to_send = false;

  template <class Config>
  static PlayShellSettings Of(const Config& c) {
    PlayShellSettings s;
    s.socket_buffer = c.socket_buffer;
    s.delete_task_time = c.delete_task_time;
    s.re_delete_task_time = c.re_delete_task_time;
    s.read_buffer_size = c.read_buffer_size;
    s.enable_buffer_full_to_send = c.enable_buffer_full_to_send;
    return s;
  }
};

// What the play tasks (default, package and phased) share around their
// CdnSource and PlayerWriter: the wiring of both, the player's request and
// range, the player head and the 302 / 416 / error answers, the stall and
// responder handlers, the drop of peer sources inside their own callbacks,
// and the rate line and snapshot. Each task type keeps its source policy (the byte
// rule, the phases, the chunk package) in its own class and overrides the
// source callbacks; the two byte tasks share their CDN callbacks through
// ByteTaskShell.
//
// Owned by the ProxyManager like every task. Network thread only.
class PlayTaskShell : public ProxyTask {
 public:
  static constexpr uint64_t kOpenEnd = ~uint64_t{0};

  ~PlayTaskShell() override;

  // ProxyTask
  std::string log_tag() const override { return tag_; }
  int32_t state() const override { return state_; }

  void SetUrl(std::string url, std::string cycle_url);
  // A new player for this task: a running request is stopped as replaced.
  void SetResponder(http::Responder* responder);

  uint64_t file_size() const { return file_size_; }
  // (first index, count) of the chunks holding bytes start..end.
  std::pair<uint32_t, uint32_t> ConvertRangeToIndex(uint64_t start, uint64_t end) const;

 protected:
  PlayTaskShell(const TaskArgs& args, TaskKind kind, std::string tag, int32_t task_type,
                const PlayTaskCodes& codes, uint32_t chunk_size);

  // The task's policy.
  virtual PlayShellSettings Settings() const = 0;
  virtual void Stop(int code) = 0;
  // The ProxyManager destroys the task on a later turn.
  virtual void RemoveFromProxy() = 0;
  virtual uint64_t SendBound() const = 0;
  // The bytes held for the player changed to held; the default task counts
  // them in the proxy's ledger here.
  virtual void OnHeldChanged(uint64_t held) {}
  // The file size a source's first answer gives the task.
  virtual void InitFileSize(uint64_t size) = 0;
  // A CDN answer of 206 with its total: the task's range rule.
  virtual int OnCdnRange(const RangeHead& head, HeaderMap headers) = 0;
  virtual void BeforeCdnHead(const RangeHead& head) {}
  virtual int OnCdnBody(const RangeBody& body) = 0;
  // Memory where the CDN's next body bytes, from file offset on, may be read
  // in place before OnCdnBody gets them; 0 (the default) for the source's
  // own buffer.
  virtual size_t CdnBodyTarget(uint64_t offset, char** out, uint64_t left) { return 0; }
  virtual void OnCdnDone() = 0;
  virtual void OnCdnError(int code) = 0;
  // Hands the player what the task holds; force sends less than a piece.
  virtual void SendData(bool force) = 0;
  // The player's connection can take more.
  virtual void OnWritable();
  virtual void OnDrained() = 0;
  // The send time-out passed with nothing queued; true keeps it running.
  // The byte tasks' rule unless overridden: ForceSendOrStop.
  virtual bool OnSendStalled() { return ForceSendOrStop(); }
  virtual void OnResponderFinish(bool delete_now);
  virtual void OnResponderError(int code);
  virtual void OnDeleteTimer() { DeleteWhenSent(); }
  // The task's bytes held for the player are at its bound.
  virtual bool AboveBound() const;
  // Peer source callbacks, wired by WireChunkTask and WireRangeTask.
  virtual int OnChunkReady(uint64_t size, uint32_t chunk_size) { return 0; }
  virtual int OnChunkBody(uint32_t index, std::string& data) { return 0; }
  virtual void OnChunkError(int code) {}
  virtual void OnChunkDone() {}
  virtual int OnTracker(uint64_t size, uint32_t chunk_size);
  virtual void OnRangeReady();
  virtual int OnRangeHead(const RangeHead& head) { return 0; }
  virtual int OnRangeBody(const RangeBody& body) { return 0; }
  virtual void OnRangeError(int code) {}
  virtual void OnRangeDone() {}

  // The request.
  void ApplyRequest(http::Request request);
  // Turns a pending suffix into start and end for a file of `size` bytes;
  // false when there was nothing to resolve.
  bool ResolveSuffix(uint64_t size);
  // An empty suffix, an inverted range or a start past the known size: logs
  // the 416 line and returns true.
  bool RangeInvalid() const;

  // Player answers.
  void Answer416();
  void Answer302();
  // With no player: stops, and deletes a task that never started.
  bool StopWithoutPlayer();
  // The first step of every task's Stop: false when it is not running,
  // else logged, idle and its writer's timers stopped.
  bool LeaveRunning(int code);
  // The player head for the range and the known size.
  void WritePlayerHead(HeaderMap headers);
  // A source failure answered with status: the head (when not sent yet)
  // and the end; the CDN peer is retired.
  int EndWithStatus(int status, HeaderMap headers);
  // The request's range lies outside a file of `total` bytes: 416.
  int AnswerBadRange(uint64_t total, HeaderMap headers);
  // A CDN range answer once any suffix is resolved: the range fitted to the
  // answer's total, 416 for a range outside it, the task's size taken from
  // it or, when it differs, the CDN error other_size (returned); else the
  // player head goes out and 0 is returned.
  int AcceptCdnRange(const RangeHead& head, HeaderMap headers, int other_size);
  // Ends a failed request with error_code_: a head already sent ends the
  // connection short, otherwise 403 or a 302 to the origin; then stops.
  void FailRequest();
  // Sends what the buffer holds of the range; shift moves file offsets to
  // the buffer's, hold is the least worth a send unless forced.
  void SendPlayerData(bool force, uint64_t hold, uint64_t shift, bool by_chunk);
  // The stall rule of the byte tasks: force out what is held, else stop.
  bool ForceSendOrStop();
  // The byte tasks' end of download: once the buffer holds the whole range,
  // download_end_ is set and logged with `size` (the file's or package's).
  bool RangeDownloaded(uint64_t size);
  uint64_t HeldBytes() const;
  // The bytes held for the player moved (a CDN body saved, bytes sent): the
  // task's OnHeldChanged, then the CDN pauses at the bound or resumes below
  // (the byte tasks' rule, as AboveBound's own). The second form takes the
  // bound its caller computed in the same turn.
  void AfterHeldChange();
  void AfterHeldChange(uint64_t bound);
  // Bytes the task takes before the CDN pauses, as of the last
  // AfterHeldChange (unbounded without a player).
  uint64_t room_to_bound() const { return room_to_bound_; }
  // Asks the ProxyManager for deletion once the connection's queue is empty.
  void DeleteWhenSent();
  void ClosePlayerOnDelete();
  void RecordHeldWaste();

  // CDN bodies and errors.
  // Logs the error, retires the peer; true when the budget allows a retry
  // (after *delay_ms), else error_code_ is set from code (a positive one is
  // the CDN error).
  bool RetireCdnForRetry(int code, uint64_t* delay_ms);
  // Saves a CDN body at body.offset + shift; counts it, wakes the writer.
  uint64_t SaveCdnBody(const RangeBody& body, uint64_t shift);
  // Saves a peer range body and counts it; returns the ordered bytes saved.
  uint64_t SaveRangeBody(const RangeBody& body);
  // Saves a chunk (in send order when next) and counts it.
  uint64_t SaveChunkBody(uint32_t index, std::string& data, bool next);

  // CDN and peer requests.
  // Asks the CDN for the pending suffix; a refusal is the CDN error refused.
  uint64_t RequestCdnSuffix(int refused);
  // Asks the CDN for bytes from..to of a size-byte piece; 0 when refused.
  uint64_t RequestCdnBytes(uint64_t from, uint64_t to, uint64_t size, int refused);
  // Asks the chunk source for the chunks holding from..to of a size-byte
  // piece; 0 when refused, which is the chunk error `refused`.
  uint64_t RequestChunks(uint64_t from, uint64_t to, uint64_t size, int refused);
  // The ready chunk source may be asked: false when it is busy (logged) or
  // the player holds the bound (then its drain is awaited).
  bool ChunkSourceAsks();

  // Peer sources.
  // What the factory is asked for the source of p2p_mode, read by modes.
  PeerSourceArgs PeerArgs(int32_t p2p_mode, PeerModeTable modes, PeerSourceSettings settings);
  // Wires the chunk source's callbacks; with_tracker also its tracker answer.
  void WireChunkTask(bool with_tracker = true);
  void WireRangeTask();
  // Takes a source out of service; it is destroyed on the next loop turn,
  // since this often runs inside its own callback.
  void DropChunkTask();
  void DropRangeTask();
  // Made at the first peer open when peer statistics are reported.
  void MakePeerStats();
  void ReportPeerStats();

  // Statistics.
  // A request's start in its "ti" record (made by the task, kept across
  // requests) and in the cycle record: the type, the rate sampling and the
  // start count, and the cycle's request clock.
  void StartTaskInfo(StatsTaskInfo* info);
  // Samples the rates into a snapshot for the host's information query.
  Snapshot TickRates();
  void PublishSnapshot(const Snapshot& snapshot, int mode);
  // The byte tasks' rate line and snapshot.
  void ReportRates(int snapshot_mode);
  void LogPlayStop(bool other_waste) const;
  // What the byte tasks' "ti" report starts with: the chunk source's
  // figures (M-Drip and River by their mode) and the player's stalls.
  void FillTaskInfoHead(ProxyStatsTaskInfo* info, int32_t p2p_mode);

  uint64_t DeleteDelayMs() const;

  const std::string tag_;
  const int32_t task_type_;
  const PlayTaskCodes codes_;
  std::string domain_;
  std::string url_;
  std::string p2p_url_;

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
  uint64_t file_size_ = 0;
  uint32_t chunk_size_;
  int32_t state_ = 0;  // 0 idle, 1 running
  bool download_end_ = false;
  int error_code_ = 0;
  bool reduce_cycle_report_ = false;

  TaskRates rates_;
  StatsCycle cycle_;
  // The task's "ti" record, made by the task at its first start.
  StatsTaskInfo* stats_info_ = nullptr;
  // Made at the first peer open when peer statistics are reported; handed
  // to every peer source of the task, which must not outlive it.
  std::shared_ptr<StatsPeerStats> peer_stats_;
  std::unique_ptr<MixedBuffer> buffer_;
  std::unique_ptr<ChunkTask> chunk_task_;
  std::unique_ptr<RangeTask> range_task_;
  EventTimer delete_timer_;
  // A source paused this long on a player that takes nothing: the player's
  // queue copies the views it holds (a reading player's pauses are shorter,
  // and its bytes leave without a copy).
  static constexpr uint64_t kOwnQueueAfterPauseMs = 1000;
  EventTimer own_queue_timer_;

 private:
  // Sources taken out of service inside their own callbacks.
  Graveyard dead_sources_;
  uint64_t room_to_bound_ = UINT64_MAX;

  int OnCdnHeader(const RangeHead& head);
  void OnOwnQueueTimer();

 protected:
  // Declared last: their callbacks reach the members above.
  CdnSource cdn_;
  PlayerWriter writer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_TASK_SHELL_H_
