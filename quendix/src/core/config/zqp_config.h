#ifndef QUENDIX_SRC_CORE_CONFIG_ZQP_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_ZQP_CONFIG_H_

#include <cstdint>

#include "quendix/src/core/config/local_static_config.h"

namespace zq {

// The zqp integration settings (section "zqp"). Network thread only.
class ZQPConfig : public LocalStaticConfig<ZQPConfig> {
 public:
  static constexpr int32_t kDefaultSockRcvBufBytes = 2097152;

  // The transport's own settings object arrives with the transport; until
  // then the section changes nothing.
  void Parse(cJSON* object) override {}

  // Receive buffer of UDP sockets bound afterwards.
  void SetSockRcvBuf(int32_t bytes) { sock_rcv_buf_bytes_ = bytes; }
  int32_t sock_rcv_buf_bytes() const { return sock_rcv_buf_bytes_; }

 private:
  friend struct LocalStaticConfig<ZQPConfig>;
  ZQPConfig() = default;

  int32_t sock_rcv_buf_bytes_ = 0;  // 0: the system's default
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_ZQP_CONFIG_H_
