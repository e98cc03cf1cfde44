#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_PURE_CHUNK_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_PURE_CHUNK_TASK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/chunk_package_member.h"
#include "quendix/src/core/proxy/play/byte_task_shell.h"

namespace zq {

class ProxyStatsTaskInfo;
class PureChunkConfig;
struct MediaInfo;
struct RangeBody;
struct RangeHead;
struct TaskArgs;

// End codes of the package task. Reported; never renumbered.
enum PureChunkTaskCode : int {
  kPctOk = 0,             // normal end
  kPctRefused = -1,       // a source refused the request
  kPctCdnError = -4,      // a CDN error with a positive code
  kPctPeerMissing = -7,   // no chunk source could be made or opened
  kPctOtherSize = -10,    // a source reported another file or package size
  kPctReplaced = -13,     // a new player request replaced the running one
  kPctForbidden = -14,    // answered with 403
  kPctSendTimeout = -15,  // nothing could be sent within the send time-out
  kPctPlayerGone = -16,   // player connection error, or deletion
};

// Serves one player request at a time for a file that lies inside a larger
// package the trackers know: chunks of the package from peers (a ChunkTask
// made by the Context's PeerSourceFactory) first, the CDN (ranges of the file
// itself) when the checks or the spent peer retries allow it, a 302 to the
// origin otherwise. Bytes meet in a MixedBuffer in package coordinates (file
// offset + package_offset_) and go to the player strictly in order.
//
// After a request the task stays registered with its open chunk task until
// its delete timer fires, so that a request for another file of the same
// package can reuse it (ProxyManager::CreatePureChunkTask).
//
// Owned by the ProxyManager, which destroys it on a later loop turn after
// DeletePureChunkTask. Network thread only.
class PureChunkTask : public ByteTaskShell, public ChunkPackageMember {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kChunkOnly;
  static constexpr int32_t kTaskType = 12;
  static constexpr uint32_t kDefaultChunkSize = 8192;
  // Bytes held for a slow player (buffer plus connection queue) above which
  // no source is asked for more until the queue drains.
  static constexpr uint64_t kSendBoundBytes = uint64_t{4} << 20;
  // What the chunk task is told about its tracker: answer with the package.
  static constexpr int32_t kPackageTrackerMode = 2;

  explicit PureChunkTask(const TaskArgs& args);
  ~PureChunkTask() override;

  // ProxyTask
  // SetUrl, SetRequest, SetMediaInfo, ResetRange (reuse by package),
  // SetResponder and Start in order.
  void Start(TaskRequest&& request, const MediaInfo& media) override;

  // ChunkPackageMember
  const ChunkPackageMember* AsChunkPackageMember() const override { return this; }
  std::string chunk_package_url() const override { return package_url_; }

  void SetRequest(http::Request request);
  void SetMediaInfo(const MediaInfo& info);
  // A reused task learns where the new file lies in the package.
  void ResetRange(uint64_t package_offset);
  void Start();

  // Written right after construction.
  int32_t p2p_mode_ = -1;
  bool use_pct_ = false;

  // For tests.
  uint64_t package_offset() const { return package_offset_; }
  int32_t p2p_retry_left() const { return p2p_retry_left_; }
  bool has_chunk_task() const { return chunk_task_ != nullptr; }
  int error_code() const { return error_code_; }

 private:
  // PlayTaskShell
  PlayShellSettings Settings() const override;
  void Stop(int code) override;
  void RemoveFromProxy() override;
  uint64_t SendBound() const override { return kSendBoundBytes; }
  void InitFileSize(uint64_t size) override;
  void BeforeCdnHead(const RangeHead& head) override;
  int OnCdnRange(const RangeHead& head, HeaderMap headers) override;
  void SendData(bool force) override;
  void OnDrained() override;
  bool OnSendStalled() override;
  int OnChunkReady(uint64_t package_size, uint32_t chunk_size) override;
  int OnChunkBody(uint32_t index, std::string& data) override;
  void OnChunkDone() override;
  void OnChunkError(int code) override;
  // ByteTaskShell
  uint64_t RequestCdnRange() override;
  // CDN bodies are in file coordinates; the buffer holds package ones.
  uint64_t CdnShift() const override { return package_offset_; }

  bool CdnOnlyByRules();
  // Drops what the buffer holds outside the range and counts it as waste.
  void SetBufferRange(uint64_t start, uint64_t end, const char* why);

  // CDN road (file coordinates).
  // The size of the next request from start: the hole, else chunk_req_count
  // chunks of an open range, else the whole range.
  uint64_t NextRequestSize(uint64_t start) const;

  // Peer road (package coordinates).
  void TryP2P();
  void OpenP2P();
  bool TryRequestChunk();
  void ContinueP2P();
  uint64_t RequestChunkRange();
  void CloseP2P(int code);

  bool IsDownloadEnd() { return RangeDownloaded(p2p_file_size_); }
  void ReportStatus();
  void ReportTaskInfo(int code);
  // Adds what the chunk source decoded since the last take; the report
  // takes too, since the source's end may come after the task's.
  void TakeDecodeCounts();

  std::shared_ptr<PureChunkConfig> config_;
  std::unique_ptr<ProxyStatsTaskInfo> task_info_;  // made at the first start

  EventTimer status_timer_;
  EventTimer p2p_timer_;

  std::string trace_tag_;
  std::string package_url_;
  std::string chunk_name_;
  uint64_t package_offset_ = 0;
  uint64_t p2p_file_size_ = 0;
  // This request's own p2p-only decision: the domain's setting, turned off
  // when a check sends the request to the CDN. The shared settings object
  // is never written.
  bool p2p_only_ = true;
  uint64_t p2p_open_ms_ = 0;
  int32_t p2p_retry_left_ = 0;
  int32_t request_count_ = 0;
  // The chunk source's decode counts since the last task-info report.
  uint32_t decode_success_ = 0;
  uint32_t decode_failure_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_PURE_CHUNK_TASK_H_
