/*
 * Converts IP addresses and ports between text, sockaddr structures and a byte buffer in network
 * order. Failure is reported by value: a parser that rejects its input returns an object of family
 * 0, so callers test IsValid instead of an error code. Address parsing splits off the port, hands
 * the rest to the Ip parser and then checks that the family fits the notation.
 */
#include "quendix/zqp/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace zqp {
namespace {

const uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty()) return false;
  uint32_t v = 0;  // kept to 16 bits as it grows: only the low bits count
  for (char c : text) {
    // A sign or space fails here too, and *port is written only on success.
    if (c < '0' || c > '9') return false;
    v = (v * 10 + static_cast<uint32_t>(c - '0')) & 0xffff;
  }
  *port = static_cast<uint16_t>(v);  // low 16 bits
  return true;
}

}  // namespace

Ip Ip::FromText(const std::string& text) {
  Ip ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
  } else {
    // Clears the buffer as well as the family, so a rejected text yields the same value as a
    // default Ip.
    ip = Ip();
  }
  return ip;
}

Ip Ip::AnyV4() { Ip ip; ip.family = AF_INET; return ip; }
Ip Ip::AnyV6() { Ip ip; ip.family = AF_INET6; return ip; }
Ip Ip::LoopbackV4() { return FromText("127.0.0.1"); }
Ip Ip::LoopbackV6() { return FromText("::1"); }

std::string Ip::ToText() const {
  if (!IsValid()) return std::string();
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes, buf, sizeof(buf))) return std::string();
  return buf;
}

bool Ip::IsPrivate() const {
  if (family == AF_INET) {
    // The mask covers second bytes 16 to 31: 31 & 0xf0 is 16 and matches, 32 & 0xf0 is 32 and does
    // not.
    return bytes[0] == 10 || (bytes[0] == 169 && bytes[1] == 254) ||
           (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) || (bytes[0] == 192 && bytes[1] == 168);
  }
  if (family == AF_INET6) {
    return bytes[0] == 0xfd || (bytes[0] == 0xfe && bytes[1] >= 0x80 && bytes[1] <= 0xbf);
  }
  return false;
}

bool Ip::IsAny() const {
  // Size() is 0 for family none, so without this test the loop would run zero times and report
  // true.
  if (!IsValid()) return false;
  for (size_t i = 0; i < Size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

Ip Ip::ToV6() const {
  if (family != AF_INET) return *this;
  Ip out;
  out.family = AF_INET6;
  std::memcpy(out.bytes, kV4MappedPrefix, 12);
  std::memcpy(out.bytes + 12, bytes, 4);
  return out;
}

Ip Ip::FromV6Mapped() const {
  if (family != AF_INET6 || std::memcmp(bytes, kV4MappedPrefix, 12) != 0) return *this;
  Ip out;
  out.family = AF_INET;
  std::memcpy(out.bytes, bytes + 12, 4);
  return out;
}

bool Ip::operator==(const Ip& o) const {
  // An invalid Ip equals nothing, not even itself.
  if (!IsValid() || family != o.family) return false;
  return std::memcmp(bytes, o.bytes, Size()) == 0;
}

bool Ip::operator<(const Ip& o) const {
  if (family != o.family) return family < o.family;
  // Compares the unused tail of an IPv4 buffer too, so those 12 bytes must stay zero for equal
  // addresses to sort as equal.
  return std::memcmp(bytes, o.bytes, 16) < 0;
}

Address Address::FromText(const std::string& text) {
  size_t colon = text.rfind(':');
  uint16_t port = 0;
  // The shortest bracketed host, "[::]", puts the colon at index 4. The bound also keeps the index
  // and substr arithmetic below in range.
  if (colon == std::string::npos || colon < 4 || !ParsePort(text.substr(colon + 1), &port)) {
    return Address();
  }
  bool bracketed = text[0] == '[' && text[colon - 1] == ']';
  Ip ip = bracketed ? Ip::FromText(text.substr(1, colon - 2)) : Ip::FromText(text.substr(0, colon));
  if (ip.family != (bracketed ? AF_INET6 : AF_INET)) return Address();
  return Address(ip, port);
}

Address Address::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Address out;
  if (!sa) return out;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out.ip.family = AF_INET;
    std::memcpy(out.ip.bytes, &in->sin_addr, 4);
    out.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.ip.family = AF_INET6;
    std::memcpy(out.ip.bytes, &in6->sin6_addr, 16);
    out.port = ntohs(in6->sin6_port);
  }
  return out;
}

socklen_t Address::ToSockaddr(sockaddr_storage* out) const {
  // Fields not set below, such as the IPv6 scope and flow info, are thus zero.
  std::memset(out, 0, sizeof(*out));
  if (ip.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes, 4);
    return sizeof(sockaddr_in);
  }
  if (ip.family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.bytes, 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

std::string Address::ToText() const {
  if (!IsValid()) return std::string();
  std::string ip_text = ip.ToText();
  if (ip.family == AF_INET6) return "[" + ip_text + "]:" + std::to_string(port);
  return ip_text + ":" + std::to_string(port);
}

}  // namespace zqp
