#ifndef QUENDIX_SRC_CORE_RIVER_RIVER_PEER_H_
#define QUENDIX_SRC_CORE_RIVER_RIVER_PEER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/river/bandwidth_estimator.h"
#include "quendix/src/core/swarm/drip_peer_info.h"
#include "quendix/src/core/swarm/drip_response.h"
#include "quendix/src/core/swarm/file_info.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/swarm/seed_link.h"
#include "quendix/zqp/connection.h"

struct event_base;

namespace zq {

class RiverConfig;

// What a River peer takes from its surroundings; the task fills it from the
// Context. The clock and the jitter draw are injected for tests.
struct RiverPeerEnv {
  struct event_base* base = nullptr;
  std::string device_id;
  int32_t nat6_type = 0;
  int64_t use_cppc_count = 0;
  bool has_zqp_manager = false;
  // Makes the zqp connection of one family: the task binds it to the
  // Context's zqp manager once zqp is up; empty, zqp is never usable.
  std::function<DripConn*(zqp::ConnectParams&& params, bool ipv4, const std::string& tag)> make_zqp;
  // The zqp connection's minimum RTT in ms, -1 without a session.
  std::function<int(DripConn*)> zqp_min_rtt;
  std::function<uint64_t()> now_ms;   // steady ms; GetSteadyTimeMs when empty
  std::function<uint32_t()> draw;     // Ping jitter; a seeded generator when empty
};

// One seed of a River task: the conversation with it (SeedLink) plus the
// task's side of it: delayed piece requests and immediate replenish
// requests, the in-flight counts the RCC paces by and the bandwidth
// estimator fed by every piece. Owned by its task; network thread only.
// Every callback may delete the peer; the task defers that to the next loop
// turn.
class RiverPeer : public SeedLink, private SeedLinkDelegate {
 public:
  enum Role : uint32_t { kRoleNone = 0, kRoleFormal = 1, kRoleBackup = 2, kRolePrepare = 3, kRoleCompleted = 4 };

  struct RateSnapshot {
    uint32_t inflight = 0;
    int32_t rate_kbps = -1;
    int32_t v2 = -1;
    float v3 = -1.0f;
    int32_t v4 = -1;
  };

  RiverPeer(RiverPeerEnv env, std::shared_ptr<RiverConfig> config, DripPeerInfo info, FileInfo file,
            const std::string& task_tag, uint8_t version);
  ~RiverPeer() override;
  RiverPeer(const RiverPeer&) = delete;
  RiverPeer& operator=(const RiverPeer&) = delete;

  // 0 when queued, 11 outside Ready.
  int Request(uint32_t start, uint32_t count, uint32_t delay_ms, uint32_t pieces);
  // 0 when sent, 11 outside Ready, else the send error.
  int Replenish(uint32_t index, uint32_t count, uint32_t pieces);
  void ClearRequests();
  uint32_t TakeRateSnapshot();
  // Cuts the peer off its task before it waits for destruction: no callback
  // runs any more, the timers stop, a piece in delivery stops its frame loop.
  void Retire();
  bool retired() const { return retired_; }

  int GetRtt() const { return TransportRtt(); }
  uint64_t GetRecvSpeed() const;  // bytes per second
  uint64_t GetRequestDuration() const;
  uint64_t ConnectFailureFlags() const;
  // Pieces asked of this peer over its life.
  uint64_t requested_pieces_total() const { return requested_pieces_total_; }
  const std::string& name() const { return peer_info_.hostname; }
  const std::string& tag() const { return tag_; }

  uint32_t role_ = kRoleNone;
  std::unordered_map<uint32_t, uint16_t> requested_chunks_;
  bool requests_outstanding_ = false;
  uint64_t inflight_pieces_ = 0;
  uint64_t bytes_received_ = 0;
  RateSnapshot snapshot_;
  uint32_t max_chunk_received_ = 0;
  uint32_t max_chunk_requested_ = 0;
  bool request_more_stopped_ = false;

  std::function<int()> onReadyCallback_;
  std::function<void(int code, int old_status)> onCloseCallback_;
  std::function<int(const DripResponse&)> onPieceCallback_;

 private:
  struct Pending {
    uint32_t start;
    uint32_t count;
    uint16_t pieces;
  };

  int OnSeedReady() override;
  int OnSeedPiece(const fcp::MessagePieceResponse& r, uint64_t now) override;
  void OnSeedClosed(int code, int old_status) override;
  void OnRequestTimer();

  std::shared_ptr<RiverConfig> config_;
  EventTimer request_timer_;
  std::vector<Pending> pending_;
  uint64_t requested_pieces_total_ = 0;
  uint16_t use_cppc_ = 0;
  bool retired_ = false;
  BandwidthEstimator bwe_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_RIVER_RIVER_PEER_H_
