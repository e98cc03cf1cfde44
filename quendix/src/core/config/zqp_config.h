#ifndef QUENDIX_SRC_CORE_CONFIG_ZQP_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_ZQP_CONFIG_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/config/local_static_config.h"

namespace zq {

// The zqp integration settings (section "zqp"): NAT-type detection and zqp
// connections; an inner "zqp" object goes to the transport's own settings.
// Network thread only.
class ZQPConfig : public LocalStaticConfig<ZQPConfig> {
 public:
  // The receive buffer the delivery core gives the transport's sockets.
  static constexpr uint64_t kSockRcvBufBytes = 2097152;

  void Parse(cJSON* object) override;
  // What creating the settings does to the transport: its log lines
  // silenced, its active idle timeout 15 s.
  static void ApplyTransportDefaults();

  bool EnableDetect = true;
  int64_t RetryMaxCount = 0;
  int64_t RetryInterval = 2000;          // ms
  int64_t DomainResolveTimeout = 5000;   // ms
  int64_t DomainCacheTimeout = 60000;    // ms
  int64_t ReadBufferSize = 1800;         // bytes
  uint16_t ZQPNatServicePort = 6896;
  std::string ZQPNatServiceDomain = "nat.quendix.example";
  bool EnableHttpDns = false;

 private:
  friend struct LocalStaticConfig<ZQPConfig>;
  // Also silences the transport's own log lines and sets its active idle
  // timeout to 15 s.
  ZQPConfig();
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_ZQP_CONFIG_H_
