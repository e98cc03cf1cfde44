#ifndef QUENDIX_SRC_CORE_PROXY_HTTP_STATUS_H_
#define QUENDIX_SRC_CORE_PROXY_HTTP_STATUS_H_

namespace zq {

// The HTTP statuses the proxy's tasks read from origins and answer their
// players with.
constexpr int kStatusOk = 200;
constexpr int kStatusPartial = 206;       // a range of the file
constexpr int kStatusFound = 302;         // the player fetches from the origin itself
constexpr int kStatusForbidden = 403;
constexpr int kStatusBadRange = 416;      // the range selects no byte of the file
constexpr int kStatusBadGateway = 502;
constexpr int kStatusGatewayTimeout = 504;

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_HTTP_STATUS_H_
