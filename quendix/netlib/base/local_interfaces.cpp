#include "quendix/netlib/base/local_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <map>
#include <string>

namespace zq {
namespace {

// Wi-Fi in station mode reports itself as Ethernet; the 802.11 type is kept
// for drivers that expose the raw device.
bool IsEthernetOrWifi(unsigned short hardware_type) {
  return hardware_type == ARPHRD_ETHER || hardware_type == ARPHRD_IEEE80211;
}

// "eth0:1" (an address label) belongs to the link "eth0".
std::string LinkName(const char* name) {
  std::string link(name);
  size_t colon = link.find(':');
  if (colon != std::string::npos) link.resize(colon);
  return link;
}

}  // namespace

std::vector<LocalInterface> GetLocalIpv4Interfaces() {
  std::vector<LocalInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;

  // The link-layer entries carry each interface's hardware type.
  std::map<std::string, unsigned short> hardware_types;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    hardware_types[ifa->ifa_name] = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr)->sll_hatype;
  }

  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    // IFF_RUNNING is the operational state: up and with carrier.
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_RUNNING) == 0) continue;
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto type = hardware_types.find(LinkName(ifa->ifa_name));
    if (type == hardware_types.end() || !IsEthernetOrWifi(type->second)) continue;

    LocalInterface entry;
    entry.ip = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
    if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET) {
      entry.netmask = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr;
    }
    entry.broadcast = BroadcastAddress(entry.ip, entry.netmask);
    out.push_back(entry);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace zq
