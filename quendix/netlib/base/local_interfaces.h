// The machine's own IPv4 addresses on Ethernet and Wi-Fi interfaces.
#ifndef QUENDIX_NETLIB_BASE_LOCAL_INTERFACES_H_
#define QUENDIX_NETLIB_BASE_LOCAL_INTERFACES_H_

#include <cstdint>
#include <vector>

namespace zq {

// One IPv4 address of the machine; all fields in network byte order.
struct LocalInterface {
  uint32_t ip = 0;
  uint32_t netmask = 0;
  uint32_t broadcast = 0;
};

// ip OR NOT netmask, all in network byte order.
constexpr uint32_t BroadcastAddress(uint32_t ip, uint32_t netmask) { return ip | ~netmask; }

// Every IPv4 unicast address of interfaces that are up and running and of
// Ethernet or Wi-Fi type, in the system's order, without de-duplication.
// Loopback, tunnels and interfaces without carrier are left out; an empty
// list also stands for a failed query.
std::vector<LocalInterface> GetLocalIpv4Interfaces();

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_LOCAL_INTERFACES_H_
