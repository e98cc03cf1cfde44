#ifndef QUENDIX_SRC_CORE_CONFIG_SWARM_SECTION_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_SWARM_SECTION_CONFIG_H_

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "quendix/src/core/config/seed_link_config.h"

namespace zq {

// The tunables the Drip ("drip", "mdrip") and River ("river") settings
// share, with the same defaults. Each section reads them in its own order
// and with its own range tests.
struct SwarmSectionConfig : SeedLinkConfig {
  explicit SwarmSectionConfig(std::string section_tag) : tag(std::move(section_tag)) {}

  std::string tag;

  // Tracker cycle.
  int32_t tracker_request_interval = 1000;
  double tracker_peer_threshold = 0.7;
  int32_t tracker_max_failed = 3;
  int32_t tracker_backoff_count = 3;
  int32_t tracker_request_interval_max = 60000;
  double connect_success_ratio = 0.7;
  // Peers.
  bool peer_keep_alive = true;
  int32_t task_ready_timeout = 2000;
  int32_t peer_slow_threshold = 60;
  bool reuse_slow_peers = true;
  bool disable_rtmfp_encrypt = true;
  // Redundancy and chunks.
  int32_t small_file_redundancy = 12;
  int32_t big_file_redundancy = 5;
  int32_t redundancy_backup_peers = 6;
  int32_t chunk_decode_fail_limit = 3;
  int32_t chunk_receive_timeout = 2000;
  int32_t chunk_replenish_piece_count = 2;
  bool close_del_prepare_peers = false;
  bool request_lack_peers_error = false;
  bool reuse_wait_sdk_timeout_peer = true;
  // Decoding and verification.
  bool use_neon = true;
  bool use_async_decoding = false;
  bool enable_paral_decode = false;
  int32_t decode_thread_count = 2;
  int32_t paral_decode_nums = 4;
  int64_t min_decode_chunk_count = 1;
  int32_t decoder_uninit_retry_interval = 20000;
  int32_t decoder_uninit_retry_times = 3;
  bool enable_verify_chunk_data = true;
  bool enable_detach_chunk_xxh32_get_symbol = true;
  // Pieces, protocol, devices and statistics.
  std::set<int32_t> valid_piece_sizes{1280};
  uint8_t protocol_version = 2;
  std::set<std::string> didiviv_device_type;
  std::set<int32_t> didiviv_device_nat_v4_type;
  std::set<int32_t> didiviv_device_nat_v6_type;
  int32_t statistics_ready_type = 1;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_SWARM_SECTION_CONFIG_H_
