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
#include "quendix/src/core/proxy/guru/guru_task_shell.h"

namespace zq {

class GuruMixConfig;
class MixedBuffer;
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
class GuruMixTask : public GuruTaskShell {
 public:
  // How this task reads its p2p mode (the peer-source factory's table).
  static constexpr PeerModeTable kPeerModes = PeerModeTable::kChunkOnly;
  static constexpr int32_t kTaskType = 6;
  enum Status : int32_t {
    kInit = kStatusInit,
    kPureCdn = kStatusCdn,
    kMixed = kStatusPeers,
    kAllPieces = 4,
    kClosed = 5
  };

  explicit GuruMixTask(const TaskArgs& args);
  ~GuruMixTask() override;

  void Start(TaskRequest&& request, const MediaInfo& media) override;

  bool has_p2p() const { return chunk_task_ != nullptr; }

 private:
  // GuruTaskShell
  GuruShellSettings Settings() const override;
  void RemoveFromProxy() override;
  bool P2PReady() const override;
  void TryCdn() override;
  int OnCdnHeader(const RangeHead& head) override;
  int OnCdnBody(const RangeBody& body) override;
  void OnCdnError(int code) override;
  void OnCdnDone() override;
  void CheckSendBuffer() override;
  // CheckSendBuffer on the figures its caller has summed: the connection's
  // queue and the bytes the buffer holds for the player.
  void CheckHeld(uint64_t queued, uint64_t parked);
  // Also the low-speed rule, which asks the CDN again.
  void ReportStatus() override;
  void ReportTaskInfo() override;
  // Adds what the chunk source decoded since the last take; the report
  // takes too, since the source's end may come after the task's.
  void TakeDecodeCounts();
  void OpenP2P() override;
  void OnP2PTimer() override { TryP2P(); }
  void DeleteP2P() override;
  int OnP2PReady(uint64_t file_size, uint32_t chunk_size) override;
  int OnChunkBody(uint32_t index, std::string& data) override;
  void OnChunkTaskError(int32_t code) override;
  void OnP2PEnd() override;
  void SendData() override;
  void OnDrained() override;

  void ResetForRequest();
  int SendResponseHead();
  uint64_t CdnPieceLength() const;

  // Peer side.
  bool P2PInRequest() const;
  uint64_t P2PPieceLength() const;
  int ReopenP2P();
  void TryP2P();
  void Complete(bool from_p2p);

  std::shared_ptr<GuruMixConfig> config_;

  uint64_t alloc_offset_ = 0;
  int last_alloc_source_ = 0;  // 0 CDN, 1 peers
  double history_rate_kb_ = 0;  // best period download rate, KB/s

  // Peer side.
  uint64_t p2p_file_size_ = 0;
  // Who fetches the hole at the receive offset, and from where (none: -1).
  int gap_owner_ = -1;
  uint64_t gap_start_ = 0;
  // A hole the peers ended without filling; the CDN takes it.
  uint64_t peer_failed_gap_ = UINT64_MAX;
  // The chunk source's decode counts of this request ("suc", "fac").
  uint32_t decode_success_ = 0;
  uint32_t decode_failure_ = 0;

  std::unique_ptr<MixedBuffer> buffer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_MIX_TASK_H_
