#ifndef QUENDIX_SRC_CORE_SWARM_SEED_LINK_H_
#define QUENDIX_SRC_CORE_SWARM_SEED_LINK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/config/seed_link_config.h"
#include "quendix/src/core/swarm/drip_conn.h"
#include "quendix/src/core/swarm/drip_peer_info.h"
#include "quendix/src/core/swarm/drip_response.h"
#include "quendix/src/core/swarm/fcp_message.h"
#include "quendix/src/core/swarm/file_info.h"
#include "quendix/src/core/swarm/peer_status_code.h"

struct event_base;

namespace zqp {
struct ConnectParams;
}  // namespace zqp

namespace zq {

// What a seed conversation reports. Every call may delete the link's owner;
// a non-zero return tells the link it is gone.
class SeedLinkDelegate {
 public:
  virtual ~SeedLinkDelegate() = default;
  // The file handshake passed (or was skipped in quick request mode).
  virtual int OnSeedReady() = 0;
  // A piece that passed the size and hash checks.
  virtual int OnSeedPiece(const fcp::MessagePieceResponse& piece, uint64_t now) = 0;
  // The seed sent Close; the link closes right after.
  virtual void OnSeedCloseMessage() {}
  virtual void OnSeedClosed(int code, int old_status) = 0;
};

// What a link takes from its surroundings. The clock and the jitter draw are
// injected so the timers run in virtual time under test.
struct SeedLinkEnv {
  struct event_base* base = nullptr;
  std::string device_id;
  int32_t nat6_type = 0;
  int64_t use_cppc_count = 0;
  // zqp was up when the link was made; make_zqp may still refuse (nullptr)
  // when it is down by connect time.
  bool zqp_available = false;
  std::function<DripConn*(zqp::ConnectParams&& params, bool ipv4, const std::string& tag)> make_zqp;
  // The zqp connection's minimum RTT in ms.
  std::function<int(DripConn*)> zqp_min_rtt;
  std::function<uint64_t()> now_ms;       // steady ms; GetSteadyTimeMs when empty
  std::function<uint32_t()> draw_0_32767;  // Ping jitter; a seeded generator when empty
  // A Ping interval of 0: one Ping on the next loop turn, or none at all.
  bool ping_once_at_zero_interval = true;
};

// One conversation with one seed over fcp: transport choice in the
// configured order with fallback, the connect and handshake timers, the file
// handshake (FileRequest, in the zqp hello, or none in quick request mode),
// Ping/Pong, piece requests, piece checks (size, XXH32), PieceMiss and Close
// in both directions. Network thread only.
class SeedLink {
 public:
  SeedLink(SeedLinkDelegate* delegate, SeedLinkEnv env, std::shared_ptr<const SeedLinkConfig> config,
           DripPeerInfo info, FileInfo file, const std::string& tag, uint8_t version);
  // Hands close_reason_ to the transport as close information; no callback.
  ~SeedLink();
  SeedLink(const SeedLink&) = delete;
  SeedLink& operator=(const SeedLink&) = delete;

  void Start();
  void Close(int32_t code);
  // Stops every timer and any further connect attempt; no close follows.
  void Halt();

  // One PieceRequest (or the QuickRequest that opens a quick request
  // conversation); 0 when sent.
  int SendPieceRequest(uint32_t chunk, uint32_t count, uint32_t pieces, uint8_t mode);
  // The transport failed (or a send did): falls back to the next transport
  // while connecting, else closes.
  void OnError(int code);

  // The transport's RTT in ms, -1 without one.
  int TransportRtt() const;
  // The zqp transport's minimum RTT in ms; -1 on other transports.
  int GetMinRtt() const;
  bool is_zqp() const { return transport_id_ == kTransportZqp4 || transport_id_ == kTransportZqp6; }
  bool quick_request() const { return quick_request_; }
  uint64_t first_request_time() const { return first_request_time_; }
  uint32_t GetFirstPieceCost() const { return pieces_received_ == 1 ? first_piece_cost_ : 0; }
  uint64_t first_ping_delay() const { return first_ping_delay_; }

  // Timer handlers, public so tests can drive them in virtual time.
  void OnPingTimer();
  void OnConnectTimeout();
  void OnHandshakeTimeout();

  int32_t status_ = kPeerInit;
  DripPeerInfo peer_info_;
  FileInfo file_info_;
  std::string tag_;
  int32_t last_error_ = 0;
  // Sent as close information when the link goes.
  int32_t close_reason_ = 0;
  int32_t transport_id_ = 0;
  uint64_t connect_cost_ = 0;
  uint8_t connect_failures_[8] = {};
  uint64_t handshake_cost_ = 0;
  int32_t requests_sent_ = 0;
  int32_t pieces_received_ = 0;
  uint8_t version_;
  // The delay the ping timer was first armed with (0 before Ready).
  uint64_t first_ping_delay_ = 0;

 protected:
  uint64_t Now() const;
  // The verbose line of an accepted piece.
  void LogPiece(const fcp::MessagePieceResponse& r) const;
  static DripResponse ToResponse(const fcp::MessagePieceResponse& r);

 private:
  void Connect();
  DripConn* CreateTransport(int32_t id);
  void FillConnectParams(bool ipv4, zqp::ConnectParams* params);
  int OnConnected();
  int OnReady();
  int OnMessage(const fcp::Message& m);
  int OnFileResponse(const fcp::Message& m);
  int OnPieceResponse(const fcp::Message& m);
  int OnPieceMiss(const fcp::Message& m);
  int OnPong(const fcp::Message& m);
  int OnPeerClose(const fcp::Message& m);
  // Close information, then OnError; always -1 for the receive path.
  int Fail(int code, const std::string& info);
  void SetCloseInfo(const std::string& text);
  int SendMessage(fcp::Message& m);
  int SendFileRequest();
  void FillFileRequest(fcp::MessageFileRequest* m) const;
  void LogFileRequest(const fcp::MessageFileRequest& m) const;
  void DeleteTransport();
  bool AnyEligible() const;

  SeedLinkDelegate* delegate_;
  SeedLinkEnv env_;
  std::shared_ptr<const SeedLinkConfig> config_;
  bool eligible_[4] = {};  // TCP4, TCP6, zqp4, zqp6
  DripConn* transport_ = nullptr;  // owned
  EventTimer connect_timer_;
  EventTimer connect_timeout_timer_;
  EventTimer handshake_timer_;
  EventTimer ping_timer_;
  uint64_t connect_start_ = 0;
  bool quick_request_ = false;
  uint64_t handshake_start_ = 0;
  uint64_t last_receive_ = 0;
  std::vector<uint8_t> send_buffer_;
  uint64_t first_request_time_ = 0;
  uint32_t first_piece_cost_ = 0;
  // The current zqp transport carried the FileRequest as its hello.
  bool hello_carried_ = false;
  bool halted_ = false;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_SEED_LINK_H_
