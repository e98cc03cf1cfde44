#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_MIX_TASK_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_MIX_TASK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/proxy/play/cdn_source.h"
#include "quendix/src/core/proxy/guru/guru_responder.h"
#include "quendix/src/core/proxy/play/player_writer.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {

class Context;
class GuruMixConfig;
class ChunkTask;
class MixedBuffer;
class ProxyManager;
class ProxyStatsTaskInfo;
class StatsPeerStats;
struct RangeBody;
struct RangeHead;
struct TaskArgs;

// The mixed download task (type 6): cuts the player's range into pieces
// (CDN pieces of 5 % of the file once its size is known) and orders what
// arrives in a MixedBuffer, from which the player is served in order.
// One peer chunk source, made through the Context's PeerSourceFactory by
// p2p mode, takes pieces of 10 % of the file once ready while the CDN works
// on its neighbours. A hole left behind by a failed or short piece is always
// fetched first, by whichever source is free; a hole the peers left once
// goes to the CDN.
//
// Owned by the ProxyManager; deleted on a later loop turn through
// DeleteGuruMixTask. A Closed task may serve the next request of its id.
// Network thread only.
class GuruMixTask : public ProxyTask {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kChunkOnly;
  static constexpr int32_t kTaskType = 6;
  enum Status : int32_t { kInit = 0, kPureCdn = 1, kMixed = 2, kAllPieces = 4, kClosed = 5 };

  explicit GuruMixTask(const TaskArgs& args);
  ~GuruMixTask() override;

  std::string log_tag() const override { return tag_; }
  int32_t state() const override { return status_; }
  void Start(TaskRequest&& request, const MediaInfo& media) override;

  uint64_t file_size() const { return file_size_; }
  int close_code() const { return close_code_; }
  bool has_p2p() const { return chunk_task_ != nullptr; }
  bool p2p_forbidden() const { return p2p_forbidden_; }
  const std::string& last_info() const { return last_info_; }
  const std::string& status_text() const { return status_text_; }

 private:
  void ResetForRequest();
  int SendResponseHead();
  void SendErrorHead(int status);
  void SendData();
  void Close(int code);
  void StopTimers();
  void CheckSendBuffer();
  void OnDrained();
  void Suspend();
  void Resume();
  void DeleteSelf();
  uint64_t CdnPieceLength() const;

  void TryCdn();
  int OnCdnHeader(const RangeHead& head);
  int OnCdnBody(const RangeBody& body);
  void OnCdnError(int code);
  void OnCdnDone();

  void OnResponderFinish();
  void OnResponderError(int code);
  void OnStatusTick();
  void ReportTaskInfo();

  // Peer side.
  bool P2PReady() const;
  bool P2PInRequest() const;
  uint64_t P2PPieceLength() const;
  void OpenP2P();
  int ReopenP2P();
  void DeleteP2P();
  void TryP2P();
  int OnP2PReady(uint64_t file_size, uint32_t chunk_size);
  int OnChunkBody(uint32_t index, std::string& data);
  void OnChunkTaskError(int32_t code);
  void OnP2PEnd();
  void Complete(bool from_p2p);

  std::string tag_;
  Context* context_;
  ProxyManager* proxy_;
  std::shared_ptr<GuruMixConfig> config_;
  std::string url_;
  int32_t p2p_mode_ = -1;

  http::Request request_;
  bool has_range_ = false;
  uint64_t request_start_ = 0;
  uint64_t request_end_ = UINT64_MAX;
  bool suffix_pending_ = false;
  uint64_t suffix_length_ = 0;

  int32_t status_ = kInit;
  uint64_t file_size_ = 0;
  uint64_t response_offset_ = 0;
  uint64_t alloc_offset_ = 0;
  int last_alloc_source_ = 0;  // 0 CDN, 1 peers
  bool head_sent_ = false;
  bool response_ended_ = false;
  bool suspended_ = false;
  int close_code_ = 0;
  HeaderMap cdn_head_headers_;
  uint64_t cdn_fail_count_ = 0;
  uint64_t period_cdn_bytes_ = 0;
  uint64_t sent_bytes_ = 0;
  double history_rate_kb_ = 0;  // best period download rate, KB/s
  uint64_t period_start_ms_ = 0;

  // Peer side.
  std::unique_ptr<ChunkTask> chunk_task_;
  std::vector<std::unique_ptr<ChunkTask>> dead_chunk_tasks_;  // freed next turn
  uint64_t chunk_generation_ = 0;  // callbacks of older sources are ignored
  std::string trace_tag_;
  uint64_t chunk_size_ = 0;
  uint64_t p2p_file_size_ = 0;
  bool p2p_forbidden_ = false;
  int last_p2p_error_ = 0;
  bool p2p_size_mismatch_ = false;
  uint64_t p2p_open_ms_ = 0;
  uint64_t p2p_ready_cost_ = 0;
  uint64_t period_p2p_bytes_ = 0;
  // Who fetches the hole at the receive offset, and from where (none: -1).
  int gap_owner_ = -1;
  uint64_t gap_start_ = 0;
  // A hole the peers ended without filling; the CDN takes it.
  uint64_t peer_failed_gap_ = UINT64_MAX;
  std::string last_info_;
  std::string status_text_;
  std::unique_ptr<StatsPeerStats> peer_stats_;

  std::unique_ptr<MixedBuffer> buffer_;
  StatsCycle cycle_;
  std::unique_ptr<ProxyStatsTaskInfo> task_info_;

  EventTimer cdn_timer_;
  EventTimer buffer_timer_;
  EventTimer drain_timer_;
  EventTimer status_timer_;
  EventTimer delete_timer_;
  EventTimer p2p_timer_;
  EventTimer open_p2p_timer_;
  EventTimer reap_timer_;
  CdnSource cdn_;
  PlayerWriter writer_;
  GuruResponder answers_{tag_, &writer_};
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_MIX_TASK_H_
