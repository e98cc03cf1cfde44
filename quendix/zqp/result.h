// Result codes of the transport: 0 or a non-negative count on success.
#ifndef QUENDIX_ZQP_RESULT_H_
#define QUENDIX_ZQP_RESULT_H_

namespace zqp {

enum Result : int {
  kOk = 0,
  kBadAddress = -500,        // invalid address text or family mismatch
  kTimerFailed = -501,       // a timer could not be started or stopped
  kSocketFailed = -502,      // no bound socket, or the socket failed
  kBadDatagram = -504,       // datagram did not decode
  kBadPayload = -505,        // payload did not decode
  kPeerIdMismatch = -506,    // peer id mismatch
  kNoSourceCid = -507,       // hello or FIHello without source cid
  kUnexpected = -508,        // payload type not served here, or unexpected response
  kBacklogFull = -509,       // accept backlog full
  kNoRoute = -510,           // no route socket
  kConnectTimeout = -511,    // connect timeout
  kNoDestination = -512,     // no destination left
  kPeerDead = -514,          // keepalive found the peer dead
  kSessionNotReady = -515,   // new session not ready
  kWrongState = -516,        // session not in the required state
  kNoPassiveSession = -517,  // no passive session for a relayed hello
  kBadArgument = -518,       // bad argument or option
  kSendFailed = -519,        // a datagram could not be sent
  kNothingToRead = -522,     // nothing to read
  kSendBufferFull = -523,    // send buffer full
  kPeerClosed = -524,        // the peer closed
  kPeerReset = -525,         // the peer reset
  kUpdateUnacked = -526,     // address update unacknowledged
  kFragmentOrder = -528,     // fragments out of order
  kNoSession = -529,         // allocation failed, or no session behind a connection
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_RESULT_H_
