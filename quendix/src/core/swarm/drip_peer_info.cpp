/*
 * Turns a tracker's address strings into the host and port fields of a peer record. Both setters
 * clear their fields before parsing, so a refused string also erases the earlier address, and host
 * and port end up either both set or both empty.
 */
#include "quendix/src/core/swarm/drip_peer_info.h"

namespace zq {

namespace {

// A decimal port 1..65535 with nothing else; 0 otherwise.
uint16_t ParsePort(const std::string& s, size_t from) {
  // At most five digits keeps v below 100000, so the sum can't overflow before the range test;
  // "70000" gets that far and yields 0.
  if (from >= s.size() || s.size() - from > 5) return 0;
  uint32_t v = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
  }
  return v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

}  // namespace

void DripPeerInfo::SetTcpAddress(const std::string& t) {
  tcp_host.clear();
  tcp_port = 0;
  const size_t colon = t.find(':');
  if (colon == std::string::npos || colon == 0) return;
  const uint16_t port = ParsePort(t, colon + 1);
  if (port == 0) return;
  tcp_host = t.substr(0, colon);
  tcp_port = port;
}

void DripPeerInfo::SetTcp6Address(const std::string& t6) {
  tcp6_host.clear();
  tcp6_port = 0;
  // An IPv6 host contains colons itself, so only the last one can start the port: "[a:b]:80" gives
  // host "a:b" and port 80.
  const size_t colon = t6.rfind(':');
  if (colon == std::string::npos || colon == 0) return;
  const uint16_t port = ParsePort(t6, colon + 1);
  if (port == 0) return;
  std::string host = t6.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // "[]:80" passes the colon test but has no host once the brackets are gone.
  if (host.empty()) return;
  tcp6_host = std::move(host);
  tcp6_port = port;
}

void DripPeerInfo::FillUaddrFrom(const std::string& peer_ip, int64_t u_port) {
  if (!uaddr.empty() || peer_ip.empty() || u_port <= 0 || u_port > 65535) return;
  uaddr = peer_ip + ":" + std::to_string(u_port);
}

}  // namespace zq
