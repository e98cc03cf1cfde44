// Process-wide transport counters, changed with atomic operations; index 0
// for IPv4, 1 for IPv6.
#ifndef QUENDIX_ZQP_PACKET_STATS_H_
#define QUENDIX_ZQP_PACKET_STATS_H_

#include <atomic>
#include <cstdint>

namespace zqp {

struct PacketStats {
  enum Counter : int {
    kHelloRelayed = 0,
    kEHelloNoHandler,
    kRedirectSent,
    kEHelloEmptyAnswer,
    kHelloAccepted,
    kHelloRefused,
    kActiveNow,
    kActiveOpened,
    kActiveClosed,
    kPassiveNow,
    kPassiveOpened,
    kPassiveClosed,
    kCounterCount,
  };

  static PacketStats& Instance();
  static int Family(bool ipv6) { return ipv6 ? 1 : 0; }

  void Add(bool ipv6, Counter c, int64_t delta = 1) {
    records[Family(ipv6)][c].fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
  }
  uint64_t Read(bool ipv6, Counter c) const {
    return records[Family(ipv6)][c].load(std::memory_order_relaxed);
  }
  // Read-and-reset of the hello counters and the passive opened/closed ones.
  uint64_t Take(bool ipv6, Counter c) {
    return records[Family(ipv6)][c].exchange(0, std::memory_order_relaxed);
  }

  std::atomic<uint64_t> records[2][kCounterCount] = {};
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_PACKET_STATS_H_
