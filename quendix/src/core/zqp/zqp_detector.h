#ifndef QUENDIX_SRC_CORE_ZQP_ZQP_DETECTOR_H_
#define QUENDIX_SRC_CORE_ZQP_ZQP_DETECTOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/http/dns_ip_addr.h"

namespace zq {

class Context;
class DnsResolver;
class ZQPManager;

// Finds the NAT type of one address family: resolves the NAT service
// domain, asks the transport to detect against the first address, retries
// while the answer is 0 and stores the final type in the Platform. Owned by
// the zqp manager; network thread only.
class ZQPDetector {
 public:
  ZQPDetector(Context* context, ZQPManager* manager, bool ipv6);
  ~ZQPDetector();  // a resolution in progress reports nothing afterwards
  ZQPDetector(const ZQPDetector&) = delete;
  ZQPDetector& operator=(const ZQPDetector&) = delete;

  // Begins one detection run on the next loop turn.
  void Start();

  const std::string& tag() const { return tag_; }
  size_t retry_count() const { return retry_count_; }

 private:
  void Resolve();
  void OnResolved(int32_t code, const std::vector<DnsIPAddr>& ips);
  void Detect();
  void OnResult(const std::string& external_address, int32_t nat_type);

  Context* context_;     // not owned
  ZQPManager* manager_;  // not owned; owns this
  std::string tag_;
  bool ipv6_;
  std::unique_ptr<DnsResolver> resolver_;
  // Resolvers whose callback is still on the stack; freed next turn.
  Graveyard graveyard_;
  EventTimer timer_;
  size_t retry_count_ = 0;
  std::string server_ip_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_ZQP_ZQP_DETECTOR_H_
