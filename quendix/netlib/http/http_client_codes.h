#ifndef QUENDIX_NETLIB_HTTP_HTTP_CLIENT_CODES_H_
#define QUENDIX_NETLIB_HTTP_HTTP_CLIENT_CODES_H_

namespace zq {

// Results of a request, shared with the connection, pool and server codes of
// the HTTP layer (a connection's own codes pass through unchanged). Values
// are reported to callers and never renumbered or reused.
enum AsyncClientCode : int {
  kClientOk = 0,
  kClientRequestTimeout = 3,     // request timer
  kClientPerformTimeout = 4,     // perform timer (bounds a whole redirect chain)
  kClientResolveFailed = 6,      // lookup refused, failed or found nothing
  kClientResolveTimeout = 7,     // resolve timer, or the resolver's own time-out
  kClientConnectFailed = 8,      // no candidate connected, or the connect could not start
  kClientConnectTimeout = 9,     // connect timer (bounds the whole race)
  kClientSendTimeout = 18,       // send timer
  kClientRaceData = 19,          // a race connection sent data before it was chosen
  kClientRecvTimeout = 20,       // receive timer
  kClientHeadTooLarge = 21,      // response head over kMaxHeadBytes
  kClientBadHead = 22,           // head unparsable or refused, or OnHeaderCallback stopped
  kClientExtraBody = 23,         // body longer than Content-Length, or over the storage cap
  kClientBadChunk = 24,          // malformed chunked body
  kClientBadUrl = 26,            // URL unparsable (also 31: schema not http/https)
  kClientNoDoneCallback = 27,    // OnDoneCallback not set
  kClientNoErrorCallback = 28,   // OnErrorCallback not set
  kClientWrongState = 29,        // Perform while busy; OnConnect missing when due
  kClientMovedOn = 30,           // internal: the request ended or moved on
  kClientBadUrlSchema = 31,      // URL schema neither http nor https
  kClientReuseFailed = 32,       // internal: a kept or pooled connection was not usable
  kClientNoCandidate = 33,       // no address to connect to
  kClientBadHeader = 34,         // a request header would break its line (CR, LF, ':')
  kClientTlsVerifyFailed = 35,   // connected, but the server's certificate was not accepted
  kClientShortBody = 36,         // a chunked 206 ended before the bytes of its Content-Range
};

// The client's own ends that mean the origin did not answer in time.
inline bool IsClientTimeout(int code) {
  switch (code) {
    case kClientRequestTimeout:
    case kClientPerformTimeout:
    case kClientResolveTimeout:
    case kClientConnectTimeout:
    case kClientSendTimeout:
    case kClientRecvTimeout:
      return true;
    default:
      return false;
  }
}

// Ends where the answer's body broke its own framing (a chunk longer than its
// size line or a bad size, more bytes than announced): the origin's fault,
// whatever bytes came before. A chunked range that ends short (36) is not one:
// its bytes are sound, as those of a cut body are.
inline bool IsFramingError(int code) {
  return code == kClientExtraBody || code == kClientBadChunk;
}

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_CLIENT_CODES_H_
