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
#include "quendix/src/core/proxy/play/byte_task_shell.h"

namespace zq {

class ChunkTask;
class RangeTask;
class PlayConfig;
class ProxyStatsTaskInfo;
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
// Its byte rule: peer budget, then the CDN from the buffer's receive offset;
// the wiring, answers and player side are the PlayTaskShell's, the CDN
// callbacks the ByteTaskShell's.
//
// Owned by the ProxyManager, which destroys it on a later loop turn after
// DeletePureTask; the CDN source drops its peers on the next turn likewise.
// Network thread only.
class PureTask : public ByteTaskShell {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kPlay;
  static constexpr int32_t kTaskType = 11;
  // Bytes a download holds for its player (buffered plus queued) before its
  // sources pause: its file's share of the proxy's held-bytes budget (the
  // budget over the files being downloaded, at most send_buffer_size), and
  // no more than the budget leaves after what the other downloads hold, but
  // always kMinHeldBytes. The player's socket buffer takes the rest, so a
  // reader that keeps up never meets the bound.
  static constexpr uint64_t kMinHeldBytes = 64 * 1024;

  explicit PureTask(const TaskArgs& args);
  ~PureTask() override;

  // ProxyTask
  // SetUrl, SetRequest, SetMediaInfo, SetResponder and Start in order.
  void Start(TaskRequest&& request, const MediaInfo& media) override;

  void SetRequest(http::Request request);
  void SetMediaInfo(const MediaInfo& info);
  void Start();

  // Written by the ProxyManager right after construction.
  int32_t p2p_mode_ = -1;
  bool chunk_send_mode_ = false;
  std::string user_agent_;

  // For tests and the ProxyManager's reports.
  uint64_t send_offset() const { return send_offset_; }
  // Bytes the task holds for the player: buffered plus queued on the
  // connection.
  using PlayTaskShell::HeldBytes;
  int error_code() const { return error_code_; }
  int cdn_peers_made() const { return cdn_.peers_made(); }
  uint32_t chunk_size() const { return chunk_size_; }
  ChunkTask* chunk_task() const { return chunk_task_.get(); }
  RangeTask* range_task() const { return range_task_.get(); }
  const ProxyStatsTaskInfo* task_info() const { return task_info_.get(); }
  const StatsCycle& cycle() const { return cycle_; }

 private:
  // PlayTaskShell
  PlayShellSettings Settings() const override;
  void Stop(int code) override;
  void RemoveFromProxy() override;
  uint64_t SendBound() const override;
  void OnHeldChanged(uint64_t held) override { CountHeld(held); }
  void InitFileSize(uint64_t size) override;
  void BeforeCdnHead(const RangeHead& head) override;
  int OnCdnRange(const RangeHead& head, HeaderMap headers) override;
  void SendData(bool force) override;
  // One bound for the send and the pause that follows it.
  void OnWritable() override;
  void OnDrained() override;
  // ByteTaskShell
  uint64_t RequestCdnRange() override;
  // Chunk task callbacks.
  int OnTracker(uint64_t file_size, uint32_t chunk_size) override;
  int OnChunkReady(uint64_t file_size, uint32_t chunk_size) override;
  int OnChunkBody(uint32_t index, std::string& data) override;
  void OnChunkError(int code) override { OnP2PError(code); }
  void OnChunkDone() override;
  // Range task callbacks.
  void OnRangeReady() override;
  int OnRangeHead(const RangeHead& head) override;
  int OnRangeBody(const RangeBody& body) override;
  void OnRangeError(int code) override { OnP2PError(code); }
  void OnRangeDone() override;

  void TryP2P();
  void OpenP2P();
  bool RequestP2P();
  void RequestP2PIfNotEnd();
  uint64_t AllocChunkRange();
  uint64_t AllocDuzRange();
  void CloseP2P(int code);
  // Room under the task's bound for a new peer request; 0 when above it.
  uint64_t PeerRequestRoom();
  // A peer request's start (*from) and size before the room cap (*room);
  // 0 when the task is above its bound.
  uint64_t NextPeerRange(uint64_t open_length, uint64_t* from, uint64_t* room);
  bool IsRangeMode() const { return zq::IsRangeMode(kPeerModes, p2p_mode_); }
  void SetPeerError(int64_t value);
  void OnP2PError(int code);
  void AfterPeerBody(uint64_t saved);
  // Every source's next range starts at the buffer's receive offset: the
  // size is the gap before parked chunks, else open_length for an open-ended
  // request, else the request's length. Sets *from.
  uint64_t NextRangeSize(uint64_t open_length, uint64_t* from) const;
  // The last byte of size bytes from `from`, within the request.
  uint64_t RangeLast(uint64_t from, uint64_t size) const;
  bool IsDownloadEnd() { return RangeDownloaded(file_size_); }
  // Hands the current settings' bound and time-out to the writer.
  void ConfigureWriter();
  // The file's share of the budget, capped by send_buffer_size.
  uint64_t FileShare() const;
  // Moves this download's entry in the proxy's ledger to what it holds now
  // (held, when the caller has it); run wherever the held bytes change.
  void CountHeld() { CountHeld(HeldBytes()); }
  void CountHeld(uint64_t held);
  // Every second while running and once at each stop: the rate log line and
  // the task's snapshot for the host's information query.
  void OnRateTick();
  // One "ti" record per served request.
  void ReportTaskInfo(int code);
  void ReportCycle();
  bool CdnOnlyByRules();
  // Turns a pending suffix into start and end for a file of `size` bytes.
  void ResolveSuffixLogged(uint64_t size);

  std::shared_ptr<PlayConfig> config_;

  EventTimer rate_timer_;
  EventTimer p2p_timer_;
  std::unique_ptr<ProxyStatsTaskInfo> task_info_;  // made at the first start

  int32_t p2p_budget_ = 0;
  uint32_t decoded_fast_ = 0;  // chunks decoded with the fewest pieces
  uint32_t decoded_slow_ = 0;
  uint64_t p2p_open_ms_ = 0;
  bool open_result_recorded_ = false;
  // What the proxy's ledger counts for this task: its held bytes at their
  // last change.
  uint64_t held_counted_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_PURE_TASK_H_
