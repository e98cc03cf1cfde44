// IP addresses and IP:port addresses as the transport carries them.
#ifndef QUENDIX_ZQP_ADDRESS_H_
#define QUENDIX_ZQP_ADDRESS_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace zqp {

// An IP without port: IPv4 uses the first 4 bytes, network order. Family 0
// (none) marks an empty or invalid address.
struct Ip {
  uint8_t bytes[16] = {};
  int family = 0;  // AF_INET, AF_INET6 or 0

  static Ip FromText(const std::string& text);  // dotted IPv4 first, then IPv6
  static Ip AnyV4();
  static Ip AnyV6();
  static Ip LoopbackV4();
  static Ip LoopbackV6();
  std::string ToText() const;  // empty for family none
  bool IsValid() const { return family == AF_INET || family == AF_INET6; }
  bool IsV6() const { return family == AF_INET6; }
  bool IsPrivate() const;
  bool IsAny() const;
  uint8_t FirstByte() const { return IsValid() ? bytes[0] : 0; }
  Ip ToV6() const;          // IPv4 -> ::ffff:a.b.c.d; IPv6 unchanged
  Ip FromV6Mapped() const;  // ::ffff:a.b.c.d -> IPv4; others unchanged
  size_t Size() const { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }

  bool operator==(const Ip& o) const;
  bool operator!=(const Ip& o) const { return !(*this == o); }
  bool operator<(const Ip& o) const;
};

// Ip plus a port in host order. Valid when the Ip is.
struct Address {
  Ip ip;
  uint16_t port = 0;

  Address() = default;
  Address(const Ip& i, uint16_t p) : ip(i), port(p) {}
  // "a.b.c.d:port" or "[v6]:port"; invalid on any other form.
  static Address FromText(const std::string& text);
  static Address FromSockaddr(const sockaddr* sa, socklen_t len);
  // Fills a 128-byte storage; returns the length (16 or 28), 0 when invalid.
  socklen_t ToSockaddr(sockaddr_storage* out) const;
  std::string ToText() const;
  bool IsValid() const { return ip.IsValid(); }
  Address ToV6() const { return Address(ip.ToV6(), port); }
  Address FromV6Mapped() const { return Address(ip.FromV6Mapped(), port); }

  bool operator==(const Address& o) const { return ip == o.ip && port == o.port; }
  bool operator!=(const Address& o) const { return !(*this == o); }
  bool operator<(const Address& o) const {
    if (ip < o.ip) return true;
    if (o.ip < ip) return false;
    return port < o.port;
  }
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_ADDRESS_H_
