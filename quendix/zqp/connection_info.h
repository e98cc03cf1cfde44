#ifndef QUENDIX_ZQP_CONNECTION_INFO_H_
#define QUENDIX_ZQP_CONNECTION_INFO_H_

#include <cstdint>
#include <string>

namespace zqp {

// One session as the application sees it; also what a redirect handler
// fills to point a hello elsewhere.
struct ConnectionInfo {
  uint16_t local_cid = 0;
  uint16_t remote_cid = 0;  // 0 until learned
  std::string local_pid;
  std::string remote_pid;
  uint32_t family = 0;  // 2 IPv4, 23 IPv6, 0 unknown
  uint32_t peer_nat = 0;
  std::string peer_address;  // "ip:port" or "[ip]:port"
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_CONNECTION_INFO_H_
