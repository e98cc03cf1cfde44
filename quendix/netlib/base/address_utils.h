// IP address texts, socket addresses, special ranges and system host lookups.
// Address texts are the common currency between configuration, headers, DNS
// results and sockets; everything tests and converts them here.
#ifndef QUENDIX_NETLIB_BASE_ADDRESS_UTILS_H_
#define QUENDIX_NETLIB_BASE_ADDRESS_UTILS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct sockaddr;
struct sockaddr_in;
struct sockaddr_in6;
struct sockaddr_storage;

namespace zq {

// Results that carry a failed socket call's errno.
constexpr int kSocketErrorBase = 1000;
constexpr int SocketErrorCode(int err) { return kSocketErrorBase + err; }

using Ipv6Bytes = std::array<uint8_t, 16>;

// Addresses of both families from one lookup, each list without repeats in
// the order the resolver gave.
struct HostAddresses {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

bool IsIpv4Address(const std::string& text);
bool IsIpv6Address(const std::string& text);  // no brackets
// family AF_INET or AF_INET6 tests that family only; any other value either.
bool IsIpAddress(const std::string& text, int family);

std::string Ipv4ToString(uint32_t address_net);  // network byte order
uint32_t ParseIpv4(const std::string& text);      // 0 when it does not parse
Ipv6Bytes ParseIpv6(const std::string& text);     // all zero when it does not parse

// Write family, port (network order) and address; other bytes stay as the
// caller left them, so zero the structure first. An empty ip is the
// any-address. False when the text is not an address of that family.
bool FillSockaddrIn(const std::string& ip, uint16_t port, sockaddr_in* out);
bool FillSockaddrIn6(const std::string& ip, uint16_t port, sockaddr_in6* out);
bool FillSockaddr(const std::string& ip, uint16_t port, sockaddr_storage* out);  // v4, then v6

// Address text of an AF_INET or AF_INET6 address; "" for anything else.
std::string SockaddrToString(const sockaddr* addr);
// Port in host order of an AF_INET or AF_INET6 address; 0 for anything else.
uint16_t SockaddrPort(const sockaddr* addr);

// Range tests; false for a text that is not an address of the family.
bool IsPrivateIpv4(const std::string& text);
bool IsPrivateIpv4(uint32_t address_net);
bool IsPrivateIpv6(const std::string& text);
bool IsSpecialIpv4(const std::string& text);
bool IsSpecialIpv4(uint32_t address_net);
bool IsSpecialIpv6(const std::string& text);

// System resolver lookups. They block for as long as the resolver takes:
// never call them on the network thread. Failures give empty lists.
std::vector<std::string> ResolveHost(const std::string& host, bool ipv4);
HostAddresses ResolveHostAll(const std::string& host);

// Names the HTTP client and DNS code use for the same operations.
inline HostAddresses ResolveHost(const std::string& host) { return ResolveHostAll(host); }
inline std::vector<std::string> ResolveHostIpv4(const std::string& host) {
  return ResolveHost(host, true);
}
inline std::vector<std::string> ResolveHostIpv6(const std::string& host) {
  return ResolveHost(host, false);
}
inline bool MakeSockaddrV4(const std::string& ip, uint16_t port, sockaddr_in* out) {
  return FillSockaddrIn(ip, port, out);
}
inline bool MakeSockaddrV6(const std::string& ip, uint16_t port, sockaddr_in6* out) {
  return FillSockaddrIn6(ip, port, out);
}
std::string SockaddrToStringV4(const sockaddr_in* addr);
std::string SockaddrToStringV6(const sockaddr_in6* addr);

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_ADDRESS_UTILS_H_
