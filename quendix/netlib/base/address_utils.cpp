/*
 * Parses, prints and classifies IPv4 and IPv6 addresses and resolves host names to address texts.
 * inet_pton decides what counts as an address, so host names are not accepted where an address is
 * expected. The range checks bring a text or a raw value to network-order bytes and compare the
 * leading bits with tables of networks. Both resolvers print through SockaddrToString and keep the
 * order getaddrinfo gave, without duplicates. Failures show as false, zero, or an empty text or
 * list.
 */
#include "quendix/netlib/base/address_utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace zq {
namespace {

struct Range {
  const char* network;
  // At most 32 for IPv4 and 128 for IPv6, as PrefixMatches reads this many bits of the address.
  int prefix_bits;
};

// Each range is a network text and its prefix length in bits.
constexpr Range kPrivateIpv4[] = {{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}};
// Seven bits cover first bytes 0xfc and 0xfd.
constexpr Range kPrivateIpv6[] = {{"fc00::", 7}};
constexpr Range kSpecialIpv4[] = {
    {"0.0.0.0", 8},      {"10.0.0.0", 8},      {"100.64.0.0", 10},   {"127.0.0.0", 8},
    {"169.254.0.0", 16}, {"172.16.0.0", 12},   {"192.0.0.0", 24},    {"192.0.2.0", 24},
    {"192.88.99.0", 24}, {"192.168.0.0", 16},  {"198.18.0.0", 15},   {"198.51.100.0", 24},
    {"203.0.113.0", 24},
    {"224.0.0.0", 3},  // multicast, reserved and broadcast: everything from 224 up
};
// A prefix of 128 matches that single address. The ::ffff:0:0 entry makes every IPv4-mapped
// address special, whatever its IPv4 part.
constexpr Range kSpecialIpv6[] = {
    {"::", 128},          {"::1", 128},      {"::ffff:0:0", 96},  {"::ffff:0:0:0", 96},
    {"64:ff9b::", 96},    {"100::", 64},     {"2001::", 32},      {"2001:20::", 28},
    {"2001:db8::", 32},   {"2002::", 16},    {"fc00::", 7},       {"fe80::", 10},
    {"ff00::", 8},
};

bool PrefixMatches(const uint8_t* addr, const uint8_t* net, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(addr, net, whole) != 0) return false;
  const int rest = bits % 8;
  // This return also keeps a full-length prefix from reading one byte past the address.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr[whole] & mask) == (net[whole] & mask);
}

template <size_t N>
bool InAnyRange(const uint8_t* addr, int family, const Range (&ranges)[N]) {
  for (const Range& r : ranges) {
    // Large enough for either family; IPv4 fills the first four bytes. Each table entry must be a
    // valid text of the family passed in.
    uint8_t net[16] = {};
    inet_pton(family, r.network, net);
    if (PrefixMatches(addr, net, r.prefix_bits)) return true;
  }
  return false;
}

template <size_t N>
bool Ipv4TextInRanges(const std::string& text, const Range (&ranges)[N]) {
  in_addr a{};
  // A text that is not an IPv4 address gives the same false as one outside the ranges.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  return InAnyRange(reinterpret_cast<const uint8_t*>(&a.s_addr), AF_INET, ranges);
}

template <size_t N>
bool Ipv4InRanges(uint32_t address_net, const Range (&ranges)[N]) {
  uint8_t bytes[4];
  // The value is already in network order, so copying its memory puts the first octet in bytes[0]
  // on any host.
  std::memcpy(bytes, &address_net, sizeof(bytes));
  return InAnyRange(bytes, AF_INET, ranges);
}

template <size_t N>
bool Ipv6TextInRanges(const std::string& text, const Range (&ranges)[N]) {
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  return InAnyRange(a.s6_addr, AF_INET6, ranges);
}

void AddUnique(std::vector<std::string>* list, std::string text) {
  // The linear search keeps the order of first appearance, which a set would lose.
  if (std::find(list->begin(), list->end(), text) == list->end()) list->push_back(std::move(text));
}

}  // namespace

bool IsIpv4Address(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsIpv6Address(const std::string& text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool IsIpAddress(const std::string& text, int family) {
  if (family == AF_INET) return IsIpv4Address(text);
  if (family == AF_INET6) return IsIpv6Address(text);
  // Any other family value, such as AF_UNSPEC, accepts both kinds.
  return IsIpv4Address(text) || IsIpv6Address(text);
}

std::string Ipv4ToString(uint32_t address_net) {
  in_addr a{};
  a.s_addr = address_net;
  char buf[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &a, buf, sizeof(buf)) == nullptr) return std::string();
  return buf;
}

uint32_t ParseIpv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return a.s_addr;
}

Ipv6Bytes ParseIpv6(const std::string& text) {
  Ipv6Bytes out{};
  in6_addr a{};
  // All zero bytes, the same value that "::" gives.
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return out;
  std::memcpy(out.data(), a.s6_addr, out.size());
  return out;
}

bool FillSockaddrIn(const std::string& ip, uint16_t port, sockaddr_in* out) {
  if (out == nullptr) return false;
  in_addr a{};
  // An empty ip means the wildcard address. Nothing is written to out until the text has parsed.
  if (inet_pton(AF_INET, ip.empty() ? "0.0.0.0" : ip.c_str(), &a) != 1) return false;
  // Only family, port and address are set; other fields keep what the caller had in them.
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  out->sin_addr = a;
  return true;
}

bool FillSockaddrIn6(const std::string& ip, uint16_t port, sockaddr_in6* out) {
  if (out == nullptr) return false;
  in6_addr a{};
  if (inet_pton(AF_INET6, ip.empty() ? "::" : ip.c_str(), &a) != 1) return false;
  out->sin6_family = AF_INET6;
  out->sin6_port = htons(port);
  // The flow info and scope id are left as they were.
  out->sin6_addr = a;
  return true;
}

bool FillSockaddr(const std::string& ip, uint16_t port, sockaddr_storage* out) {
  if (out == nullptr) return false;
  return FillSockaddrIn(ip, port, reinterpret_cast<sockaddr_in*>(out)) ||
         FillSockaddrIn6(ip, port, reinterpret_cast<sockaddr_in6*>(out));
}

std::string SockaddrToString(const sockaddr* addr) {
  if (addr == nullptr) return std::string();
  // Only the two IP families are read: another family's structure may be
  // shorter than sockaddr_in6.
  if (addr->sa_family == AF_INET) {
    return SockaddrToStringV4(reinterpret_cast<const sockaddr_in*>(addr));
  }
  if (addr->sa_family == AF_INET6) {
    return SockaddrToStringV6(reinterpret_cast<const sockaddr_in6*>(addr));
  }
  return std::string();
}

// Returns the port in host order; 0 also stands for a null pointer or another family.
uint16_t SockaddrPort(const sockaddr* addr) {
  if (addr == nullptr) return 0;
  if (addr->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  return 0;
}

std::string SockaddrToStringV4(const sockaddr_in* addr) {
  if (addr == nullptr) return std::string();
  char buf[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &addr->sin_addr, buf, sizeof(buf)) == nullptr) return std::string();
  return buf;
}

std::string SockaddrToStringV6(const sockaddr_in6* addr) {
  if (addr == nullptr) return std::string();
  char buf[INET6_ADDRSTRLEN] = {};
  // Only the address bytes are printed, so a scope id is not part of the text.
  if (inet_ntop(AF_INET6, &addr->sin6_addr, buf, sizeof(buf)) == nullptr) return std::string();
  return buf;
}

bool IsPrivateIpv4(const std::string& text) { return Ipv4TextInRanges(text, kPrivateIpv4); }
bool IsPrivateIpv4(uint32_t address_net) { return Ipv4InRanges(address_net, kPrivateIpv4); }
bool IsPrivateIpv6(const std::string& text) { return Ipv6TextInRanges(text, kPrivateIpv6); }
bool IsSpecialIpv4(const std::string& text) { return Ipv4TextInRanges(text, kSpecialIpv4); }
bool IsSpecialIpv4(uint32_t address_net) { return Ipv4InRanges(address_net, kSpecialIpv4); }
bool IsSpecialIpv6(const std::string& text) { return Ipv6TextInRanges(text, kSpecialIpv6); }

std::vector<std::string> ResolveHost(const std::string& host, bool ipv4) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = ipv4 ? AF_INET : AF_INET6;
  // Asking for one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // A failed lookup looks the same to the caller as a host without addresses of this family. The
  // call blocks while the name is resolved.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return out;
  for (addrinfo* ai = result; ai != nullptr && ai->ai_addr != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != hints.ai_family) continue;
    std::string text = SockaddrToString(ai->ai_addr);
    if (!text.empty()) AddUnique(&out, std::move(text));
  }
  freeaddrinfo(result);
  return out;
}

HostAddresses ResolveHostAll(const std::string& host) {
  HostAddresses out;
  addrinfo hints{};
  // One lookup serves both families, and the loop sorts the results into two lists.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return out;
  for (addrinfo* ai = result; ai != nullptr && ai->ai_addr != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::string text = SockaddrToString(ai->ai_addr);
      // A failed conversion gives an empty text, which is not an address and is dropped here.
      if (IsIpv4Address(text)) AddUnique(&out.ipv4, std::move(text));
    } else if (ai->ai_family == AF_INET6) {
      std::string text = SockaddrToString(ai->ai_addr);
      if (IsIpv6Address(text)) AddUnique(&out.ipv6, std::move(text));
    }
  }
  freeaddrinfo(result);
  return out;
}

}  // namespace zq
