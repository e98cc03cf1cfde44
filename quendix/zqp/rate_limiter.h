// A fixed-window rate limit per key, with a bound on the keys it tracks.
#ifndef QUENDIX_ZQP_RATE_LIMITER_H_
#define QUENDIX_ZQP_RATE_LIMITER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zqp {

// At most `limit` events per key in any `window_ms`; at most `max_keys` keys
// are tracked (the oldest window is dropped first).
class RateLimiter {
 public:
  RateLimiter(uint32_t limit, uint64_t window_ms, size_t max_keys = 1024)
      : limit_(limit), window_ms_(window_ms), max_keys_(max_keys) {}
  bool Allow(const std::string& key, uint64_t now_ms);

 private:
  struct Window {
    uint64_t start = 0;
    uint32_t count = 0;
  };
  uint32_t limit_;
  uint64_t window_ms_;
  size_t max_keys_;
  std::map<std::string, Window> windows_;
};

// Relayed hellos a relay passes on per initiator address, and that a peer
// injects per relay session, in one second: one host must not turn a relay
// and its peers into a hello cannon aimed at a third address.
constexpr uint32_t kRelayHellosPerSourcePerSecond = 32;
constexpr uint32_t kInjectedHellosPerRelayPerSecond = 64;

}  // namespace zqp

#endif  // QUENDIX_ZQP_RATE_LIMITER_H_
