#ifndef QUENDIX_SRC_CORE_SWARM_PEER_STATUS_CODE_H_
#define QUENDIX_SRC_CORE_SWARM_PEER_STATUS_CODE_H_

#include <cstdint>

namespace zq {

class StatsPeerStats;

// A peer connection's state, its transports and why it closed.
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

// The coarse status of a peer given up by a chunk task, sent to the tracker
// unchanged and filed into the peer statistics' failure categories.
enum PeerStatusCode : int32_t {
  kPeerStatusTcpConnectFailed = 20,
  kPeerStatusRemoteClose8 = 41,
  kPeerStatusRemoteClose9 = 42,
  kPeerStatusRemoteClose7 = 43,
  kPeerStatusRemoteClose11To13 = 44,
  kPeerStatusRemoteClose4To6 = 45,
  kPeerStatusFileSizeMismatch = 46,
  kPeerStatusSlow = 51,
  kPeerStatusConnectTimeout = 52,
  kPeerStatusRetired = 53,
  kPeerStatusPieceMismatch = 54,
  kPeerStatusProtocolFailure = 55,
  kPeerStatusHandshakeTimeout = 56,
  kPeerStatusPieceMiss = 62,
  kPeerStatusNoTransport = 63,
  kPeerStatusZqpEngine = 70,
};

// Maps a peer close code to its status; pure.
int32_t ToPeerStatusCode(int32_t close_code);
// Files one failed peer under its status's category; nothing for a null
// record or status 53.
void CountPeerFailure(StatsPeerStats* stats, int32_t status);
// The category 0..4 of a status, or -1 for 53 (not counted).
int32_t PeerFailureCategory(int32_t status);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_PEER_STATUS_CODE_H_
