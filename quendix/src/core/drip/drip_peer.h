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
#include "quendix/src/core/drip/drip_conn.h"
#include "quendix/src/core/drip/drip_peer_info.h"
#include "quendix/src/core/drip/drip_response.h"
#include "quendix/src/core/drip/file_info.h"

struct event_base;

namespace zqp {
struct ConnectParams;
}  // namespace zqp

namespace zq {

class ZQPManager;

enum PeerStatus : int32_t {
  kPeerInit = 0,
  kPeerConnecting = 1,
  kPeerHandshaking = 2,
  kPeerReady = 3,
  kPeerClosed = 4,
};

enum PeerTransport : int32_t {
  kTransportTcp4 = 1,
  kTransportTcp6 = 2,
  kTransportRtmfp4 = 3,
  kTransportRtmfp6 = 4,
  kTransportZqp4 = 5,
  kTransportZqp6 = 6,
  kTransportZqtp4 = 7,
  kTransportZqtp6 = 8,
};

enum PeerCloseCode : int32_t {
  kPeerClosedByRemote = 0,
  kPeerConnectTimeout = 1,
  kPeerHandshakeTimeout = 2,
  kPeerSendFailed = 3,
  kPeerShortDatagram = 4,
  kPeerEncodeFailed = 5,
  kPeerDecodeFailed = 6,
  kPeerBadFrame = 7,
  kPeerBadPieceHash = 9,
  kPeerNoTransport = 10,
  kPeerNotReady = 11,  // returned by the request calls, never a close
  kPeerFileSizeMismatch = 12,
  kPeerPieceSizeMismatch = 13,
  kPeerPpcMismatch = 14,
  kPeerPieceMiss = 15,
  kPeerNoEligibleTransport = 17,
  kPeerNoData = 18,
  kPeerFired = 21,  // close information only
  kPeerTcpConnectFailed = 22,
  kPeerReceiveLimit = 23,
  kPeerCppcMismatch = 24,
  kPeerRemoteCloseBase = 300,
};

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

// One connection of a chunk task to one remote seed: transport choice and
// fallback, the fcp file handshake, pings, requests, pieces and the receive
// rate. Network thread only. Every callback may delete the peer.
class DripPeer {
 public:
  DripPeer(DripPeerEnv env, std::shared_ptr<DripConfig> config, DripPeerInfo info, FileInfo file,
           std::string tag, uint8_t version);
  ~DripPeer();
  DripPeer(const DripPeer&) = delete;
  DripPeer& operator=(const DripPeer&) = delete;

  void Start();
  void Close(int32_t code);

  // Requests (Ready only; 11 otherwise).
  int Request(uint32_t chunk_index, uint32_t chunk_count, uint32_t piece_count);
  int DelayRequest(uint32_t chunk_index, uint32_t chunk_count, uint32_t delay_ms,
                   uint32_t piece_count);
  void CancelRequests();

  int GetRtt() const;
  // The zqp transport's minimum RTT in ms; -1 on other transports.
  int GetMinRtt() const;
  uint64_t GetAverageRate() const;
  uint64_t GetLastRate() const;
  uint64_t GetSampledTime() const;
  uint32_t GetFirstPieceCost() const { return pieces_received_ == 1 ? first_piece_cost_ : 0; }
  void ResetReview();
  void SetUseCppc(uint16_t value);

  // Timer handlers, public so tests can drive them in virtual time.
  void OnPingTimer();
  void OnRequestTimer();
  void SampleRate();
  void OnConnectTimeout();
  void OnHandshakeTimeout();

  int32_t status_ = kPeerInit;
  DripPeerInfo peer_info_;
  FileInfo file_info_;
  std::string tag_;
  int32_t last_error_ = 0;
  int32_t close_reason_ = 0;
  int32_t transport_id_ = 0;
  uint64_t connect_cost_ = 0;
  uint8_t connect_failures_[8] = {};
  uint64_t handshake_cost_ = 0;
  std::map<uint32_t, uint16_t> outstanding_chunks_;
  uint64_t queued_pieces_ = 0;
  uint64_t received_bytes_ = 0;
  uint64_t last_request_time_ = 0;
  PeerReview review_;
  uint32_t highest_chunk_ = 0;
  uint8_t version_;
  // The delay the ping timer was first armed with (0 before Ready).
  uint64_t first_ping_delay_ = 0;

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

  uint64_t Now() const;
  void Connect();
  DripConn* CreateTransport(int32_t id);
  int OnConnected();
  int OnReady();
  int OnMessage(const fcp::Message& m);
  int OnFileResponse(const fcp::Message& m);
  int OnPieceResponse(const fcp::Message& m);
  int OnPieceMiss(const fcp::Message& m);
  int OnPong(const fcp::Message& m);
  int OnPeerClose(const fcp::Message& m);
  void OnError(int code);
  // Close information, then OnError; always -1 for the receive path.
  int Fail(int code, const std::string& info);
  void SetCloseInfo(const std::string& text);
  int SendMessage(fcp::Message& m);
  int SendFileRequest();
  int SendPieceRequest(uint32_t chunk, uint32_t count, uint32_t pieces, uint8_t mode);
  void FillFileRequest(fcp::MessageFileRequest* m) const;
  void FillConnectParams(bool ipv6, zqp::ConnectParams* params);
  bool ZqpReadyNow() const;
  void DeleteTransport();

  DripPeerEnv env_;
  std::shared_ptr<DripConfig> config_;
  bool eligible_[4] = {};  // TCP4, TCP6, zqp4, zqp6
  DripConn* transport_ = nullptr;
  EventTimer reconnect_timer_;
  EventTimer connect_timer_;
  EventTimer handshake_timer_;
  EventTimer ping_timer_;
  EventTimer request_timer_;
  EventTimer rate_timer_;
  uint64_t connect_start_ = 0;
  bool quick_request_ = false;
  int32_t requests_sent_ = 0;
  uint64_t handshake_start_ = 0;
  uint64_t last_receive_ = 0;
  std::vector<uint8_t> send_buffer_;
  uint64_t first_request_time_ = 0;
  uint32_t first_piece_cost_ = 0;
  int32_t pieces_received_ = 0;
  std::vector<Pending> pending_;
  bool batch_outstanding_ = false;
  uint64_t window_bytes_ = 0;
  std::vector<uint64_t> rate_ring_;
  uint32_t samples_taken_ = 0;
  uint64_t window_start_ = 0;
  uint16_t use_cppc_ = 0;
  // The current zqp transport carried the FileRequest as its hello.
  bool hello_carried_ = false;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_DRIP_DRIP_PEER_H_
