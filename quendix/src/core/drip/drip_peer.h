#ifndef QUENDIX_SRC_CORE_DRIP_DRIP_PEER_H_
#define QUENDIX_SRC_CORE_DRIP_DRIP_PEER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/swarm/drip_peer_info.h"
#include "quendix/src/core/swarm/drip_response.h"
#include "quendix/src/core/swarm/file_info.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/swarm/seed_link.h"

struct event_base;

namespace zq {

class ZQPManager;

// The record the owners rank their peers by.
struct PeerReview {
  uint32_t average_rate = 0;
  uint32_t queued_pieces = 0;
  int32_t rate = -1;
  int32_t state = -1;
  float loss = -1.0f;
  int32_t rtt = -1;
};

// What a peer takes from its surroundings; the owner fills it from the
// Context. The clock and the jitter generator are injected so timer logic
// runs in virtual time under test.
struct DripPeerEnv {
  struct event_base* base = nullptr;
  std::string device_id;
  int32_t nat6_type = 0;
  // The zqp manager and its readiness; zqp peers are eligible only with
  // both. Checked again when a zqp transport is about to be made.
  ZQPManager* zqp_manager = nullptr;  // not owned; the Context's
  bool zqp_ready = false;
  std::function<bool()> zqp_ready_now;  // empty: zqp_ready stands
  int64_t use_cppc_count = 0;
  std::function<uint64_t()> now_ms;       // steady ms; GetSteadyTimeMs when empty
  std::function<uint32_t()> draw_0_32767;  // ping jitter; a seeded generator when empty
};

// One seed of a Drip or M-Drip task: the conversation with it (SeedLink)
// plus the task's bookkeeping of it: outstanding chunks, delayed batches,
// the sampled receive rate and the review the task ranks it by. Network
// thread only. Every callback may delete the peer.
class DripPeer : public SeedLink, private SeedLinkDelegate {
 public:
  DripPeer(DripPeerEnv env, std::shared_ptr<DripConfig> config, DripPeerInfo info, FileInfo file,
           std::string tag, uint8_t version);
  ~DripPeer() override;
  DripPeer(const DripPeer&) = delete;
  DripPeer& operator=(const DripPeer&) = delete;

  // Requests (Ready only; 11 otherwise).
  int Request(uint32_t chunk_index, uint32_t chunk_count, uint32_t piece_count);
  int DelayRequest(uint32_t chunk_index, uint32_t chunk_count, uint32_t delay_ms,
                   uint32_t piece_count);
  void CancelRequests();

  // The transport's RTT, else the handshake's duration.
  int GetRtt() const;
  uint64_t GetAverageRate() const;
  uint64_t GetLastRate() const;
  uint64_t GetSampledTime() const;
  void ResetReview();
  void SetUseCppc(uint16_t value);

  // Timer handlers, public so tests can drive them in virtual time.
  void OnRequestTimer();
  void SampleRate();

  std::map<uint32_t, uint16_t> outstanding_chunks_;
  uint64_t queued_pieces_ = 0;
  uint64_t received_bytes_ = 0;
  uint64_t last_request_time_ = 0;
  PeerReview review_;
  uint32_t highest_chunk_ = 0;

  std::function<int()> onReadyCallback_;
  std::function<void(int code, int old_status)> onCloseCallback_;
  std::function<int(const DripResponse&)> onPieceCallback_;
  std::function<void(uint64_t rate, uint64_t previous_rate)> onRateCallback_;

 private:
  struct Pending {
    uint32_t chunk_index;
    uint32_t chunk_count;
    uint16_t piece_count;
  };

  int OnSeedReady() override;
  int OnSeedPiece(const fcp::MessagePieceResponse& r, uint64_t now) override;
  void OnSeedCloseMessage() override;
  void OnSeedClosed(int code, int old_status) override;

  std::shared_ptr<DripConfig> config_;
  EventTimer request_timer_;
  EventTimer rate_timer_;
  std::vector<Pending> pending_;
  bool batch_outstanding_ = false;
  uint64_t window_bytes_ = 0;
  std::vector<uint64_t> rate_ring_;
  uint32_t samples_taken_ = 0;
  uint64_t window_start_ = 0;
  uint16_t use_cppc_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_DRIP_DRIP_PEER_H_
