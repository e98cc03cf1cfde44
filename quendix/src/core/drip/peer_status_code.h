#ifndef QUENDIX_SRC_CORE_DRIP_PEER_STATUS_CODE_H_
#define QUENDIX_SRC_CORE_DRIP_PEER_STATUS_CODE_H_

#include <cstdint>

namespace zq {

class StatsPeerStats;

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

#endif  // QUENDIX_SRC_CORE_DRIP_PEER_STATUS_CODE_H_
