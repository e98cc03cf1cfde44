#ifndef QUENDIX_SRC_CORE_RIVER_RIVER_PEER_H_
#define QUENDIX_SRC_CORE_RIVER_RIVER_PEER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/drip/drip_conn.h"
#include "quendix/src/core/drip/drip_peer.h"
#include "quendix/src/core/drip/drip_peer_info.h"
#include "quendix/src/core/drip/drip_response.h"
#include "quendix/src/core/drip/file_info.h"
#include "quendix/src/core/river/bandwidth_estimator.h"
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

// One connection of a River task to one fcp peer: transport choice in the
// configured order, the file handshake (or the FileRequest in the zqp
// hello, or none in quick request mode), Pings, delayed piece requests and
// immediate replenish requests, piece checks and the peer's receive rate.
// Owned by its task; network thread only. Every callback may delete the
// peer; the task defers that to the next loop turn.
class RiverPeer {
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
  // Hands the delete reason to the connection as close info; no callback.
  ~RiverPeer();
  RiverPeer(const RiverPeer&) = delete;
  RiverPeer& operator=(const RiverPeer&) = delete;

  void Start();
  void Close(int32_t code);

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

  int GetRtt() const;
  int GetMinRtt() const;
  uint64_t GetRecvSpeed() const;  // bytes per second
  uint32_t GetFirstPieceCost() const { return pieces_received_ == 1 ? first_piece_cost_ : 0; }
  uint64_t GetRequestDuration() const;
  uint64_t ConnectFailureFlags() const;
  // Pieces asked of this peer over its life.
  uint64_t requested_pieces_total() const { return requested_pieces_total_; }
  const std::string& name() const { return peer_info_.hostname; }
  const std::string& tag() const { return tag_; }

  // Timer handlers, public so tests can drive them.
  void OnPingTimer();
  void OnConnectTimeout();
  void OnHandshakeTimeout();
  uint64_t first_ping_delay() const { return first_ping_delay_; }

  int32_t status_ = kPeerInit;
  uint32_t role_ = kRoleNone;
  DripPeerInfo peer_info_;
  FileInfo file_info_;
  uint32_t last_error_ = 0;
  uint32_t delete_reason_ = 0;
  uint32_t transport_ = 0;
  uint64_t connect_cost_ = 0;
  bool failed_transports_[8] = {};
  int32_t requests_sent_ = 0;
  uint64_t handshake_cost_ = 0;
  int32_t pieces_received_ = 0;
  std::unordered_map<uint32_t, uint16_t> requested_chunks_;
  bool requests_outstanding_ = false;
  uint64_t inflight_pieces_ = 0;
  uint64_t bytes_received_ = 0;
  RateSnapshot snapshot_;
  uint32_t max_chunk_received_ = 0;
  uint32_t max_chunk_requested_ = 0;
  bool request_more_stopped_ = false;
  uint8_t version_;

  std::function<int()> onReadyCallback_;
  std::function<void(int code, int old_status)> onCloseCallback_;
  std::function<int(const DripResponse&)> onPieceCallback_;

 private:
  struct Pending {
    uint32_t start;
    uint32_t count;
    uint16_t pieces;
  };

  uint64_t Now() const;
  void Connect();
  DripConn* CreateConnection(uint32_t id);
  bool FillZqpParams(bool ipv4, zqp::ConnectParams* params);
  int OnConnected();
  int OnReady();
  int OnMessage(const fcp::Message& m);
  int OnFileResponse(const fcp::Message& m);
  int OnPieceResponse(const fcp::Message& m);
  void OnDripError(int code);
  // Close info with the code's text, then OnDripError; -1 for the receive path.
  int CloseWith(int code);
  void SendCloseInfo(const std::string& text);
  int SendMessage(fcp::Message& m);
  int SendFileRequest();
  void FillFileRequest(fcp::MessageFileRequest* m) const;
  int SendPieceRequest(uint32_t chunk, uint32_t count, uint32_t pieces, uint8_t mode);
  void OnRequestTimer();
  void DestroyConnection();
  bool AnyUsable() const;

  RiverPeerEnv env_;
  std::shared_ptr<RiverConfig> config_;
  std::string tag_;
  bool usable_[6] = {};
  bool zqp_hello_ = false;
  bool hello_carried_ = false;
  DripConn* conn_ = nullptr;  // owned
  EventTimer connect_timer_;
  EventTimer connect_timeout_timer_;
  uint64_t connect_start_ = 0;
  bool quick_request_ = false;
  EventTimer handshake_timer_;
  uint64_t handshake_start_ = 0;
  EventTimer ping_timer_;
  uint64_t last_receive_ = 0;
  std::vector<uint8_t> send_buffer_;
  uint64_t first_request_time_ = 0;
  uint32_t first_piece_cost_ = 0;
  EventTimer request_timer_;
  std::vector<Pending> pending_;
  uint64_t requested_pieces_total_ = 0;
  uint16_t use_cppc_ = 0;
  uint64_t first_ping_delay_ = 0;
  bool retired_ = false;
  BandwidthEstimator bwe_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_RIVER_RIVER_PEER_H_
