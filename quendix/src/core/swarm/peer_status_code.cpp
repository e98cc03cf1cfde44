/*
 * Turns the close code of a peer connection into a coarse status and sorts statuses into five
 * failure categories. ToPeerStatusCode tests ranges from the top down and then single codes,
 * PeerFailureCategory groups the results, and CountPeerFailure passes the group on to the
 * statistics record. Status 53 is the catch-all and is not counted.
 */
#include "quendix/src/core/swarm/peer_status_code.h"

#include "quendix/src/core/stats/stats_peer_stats.h"

namespace zq {

// Some ranges keep the original code readable in the result: 150 gives 1150 and 314 gives 414. 250
// gives 53.
int32_t ToPeerStatusCode(int32_t c) {
  if (c >= 300) {
    switch (c) {
      case 304:
      case 305:
      case 306:
        return kPeerStatusRemoteClose4To6;
      case 307:
        return kPeerStatusRemoteClose7;
      case 308:
        return kPeerStatusRemoteClose8;
      case 309:
        return kPeerStatusRemoteClose9;
      case 310:
        return kPeerStatusFileSizeMismatch;
      case 311:
      case 312:
      case 313:
        return kPeerStatusRemoteClose11To13;
      default:
        // No overflow: close codes are small.
        return c <= INT32_MAX - 100 ? c + 100 : kPeerStatusRetired;
    }
  }
  if (c >= 200) return kPeerStatusRetired;
  if (c >= 100) return c + 1000;
  if (c >= -600 && c <= -500) return kPeerStatusZqpEngine;
  switch (c) {
    case 1:
      return kPeerStatusConnectTimeout;
    case 2:
      return kPeerStatusHandshakeTimeout;
    case 4:
    case 6:
    case 7:
      return kPeerStatusProtocolFailure;
    case 9:
    case 13:
    case 14:
      return kPeerStatusPieceMismatch;
    case 12:
      return kPeerStatusFileSizeMismatch;
    case 15:
      return kPeerStatusPieceMiss;
    case 17:
      return kPeerStatusNoTransport;
    case 22:
      return kPeerStatusTcpConnectFailed;
    default:
      return kPeerStatusRetired;
  }
}

// Statuses without a case, such as 55, 63 or 414, land in category 0, so a new status is counted
// there until it gets its own case.
int32_t PeerFailureCategory(int32_t status) {
  switch (status) {
    case 53:
      return -1;
    case 51:
      return 1;
    case 45:
      return 2;
    case 20:
    case 21:
    case 22:
    case 31:
    case 33:
    case 35:
    case 43:
    case 52:
    case 56:
    case 70:
      return 3;
    case 41:
    case 42:
    case 44:
    case 46:
    case 54:
    case 62:
      return 4;
    default:
      return 0;
  }
}

void CountPeerFailure(StatsPeerStats* stats, int32_t status) {
  if (stats == nullptr) return;
  const int32_t category = PeerFailureCategory(status);
  if (category < 0) return;
  stats->AddFailedPeer(category);
}

}  // namespace zq
