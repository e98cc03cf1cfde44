#ifndef QUENDIX_SRC_CORE_CONFIG_SEED_LINK_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_SEED_LINK_CONFIG_H_

#include <cstdint>
#include <vector>

namespace zq {

// The tunables of one conversation with a seed, shared by the chunk task
// configurations that hold them. Read at the moment of use.
struct SeedLinkConfig {
  bool peer_quick_request = false;
  int32_t peer_connect_timeout = 1000;
  int32_t peer_handshake_timeout = 1000;
  int32_t peer_ping_interval = 4000;
  int32_t peer_no_data_timeout = 60000;
  std::vector<int32_t> connect_order{1, 5, 5, 5};
  bool close_with_error_info = false;
  bool peer_verbose_log = false;
  bool use_tcp_decode_optimized = false;
  bool use_private_address = false;
  bool enable_verify_piece_data = true;
  bool enable_zqp_connect_with_handshake = false;
  bool enable_zqp_connect_nat12_without_vexo_ipv4 = false;
  bool enable_zqp_connect_nat12_without_vexo_ipv6 = false;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_SEED_LINK_CONFIG_H_
