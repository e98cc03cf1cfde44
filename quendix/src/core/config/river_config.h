#ifndef QUENDIX_SRC_CORE_CONFIG_RIVER_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_RIVER_CONFIG_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "quendix/src/core/config/seed_link_config.h"
#include "quendix/src/core/config/tracker_cycle_config.h"

struct cJSON;

namespace zq {

// The tunables of the River tasks, their peers, rate controller and
// estimators: one record per "peers"."river" object of a per-domain settings
// object, shared by that object and every River task it makes. Readers use
// the members directly and never write them. Network thread only.
class RiverConfig : public SeedLinkConfig, public TrackerCycleConfig {
 public:
  explicit RiverConfig(std::string tag) : tag(std::move(tag)) {}

  // Applies one "river" object: a key (matched without regard to case, the
  // first match wins) of the right JSON type whose value passes its range
  // test is stored, with one debug line; anything else is skipped. Never
  // fails.
  void Parse(const cJSON* river);

  std::string tag;

  // Peer supply (the tracker cycle's keys in the base).
  double connect_success_ratio = 0.7;
  double connect_peers_ratio = 2.0;
  // Peers.
  bool peer_keep_alive = true;
  int32_t task_ready_timeout = 2000;
  bool disable_rtmfp_encrypt = true;
  bool reuse_slow_peers = true;
  int32_t peer_protected_time = 400;
  int32_t peer_slow_threshold = 60;
  bool fire_peer_use_history_avg = false;
  int32_t history_peer_slow_threshold = 10;
  int32_t horsing_peer_count = 5;
  int32_t big_file_horsing_peer_count = 5;
  bool small_file_enable_horsing = false;
  bool big_file_enable_horsing = false;
  bool enable_remove_completed_peers = true;
  bool enable_request_more_event = true;
  bool enable_redund_request_peers = false;
  double inflight_can_send_ratio = 2.0;
  double task_inflight_can_send_ratio = 2.0;
  double window_can_send_ratio = 0.0;
  // Replenishing.
  int32_t replenish_unordered_count = 5;
  int32_t replenish_sent_recv_count = 20;
  int32_t replenish_unordered_time = 0;
  int32_t replenish_sent_recv_time = 0;
  int32_t replenish_count_limit = 5;
  int32_t replenish_peer_slow_threshold = 60;
  bool replenish_use_using_peers = false;
  // Rate controller.
  int32_t rcc_probe_wait_time = 50;
  int32_t rcc_initial_bw = 1000;
  double rcc_probe_increase_ratio = 2.0;
  double rcc_probe_success_ratio = 0.5;
  int32_t rcc_probe_success_times = 1;
  int32_t rcc_probe_failed_times = 3;
  double rcc_normal_extra_ratio = 1.43;
  double rcc_decrease_ratio_thre = 0.9;
  double rcc_increase_ratio_thre = 1.1;
  int32_t rcc_decrease_times = 5;
  int32_t rcc_increase_times = 1;
  bool rcc_use_rtt = false;
  // Estimator windows.
  int32_t bwe_min_elements = 20;
  int32_t bwe_max_window_duration_ms = 500;
  int32_t bwe_min_window_duration_ms = 50;
  int32_t bwe_peer_min_elements = 20;
  int32_t bwe_peer_max_window_duration_ms = 500;
  int32_t bwe_peer_min_window_duration_ms = 20;
  int32_t rtt_max_window_duration_ms = 200;
  int32_t rtt_increase_times_threshold = 2;
  // Transports and requests.
  int32_t sub_chunk_request_range = 0;
  int32_t peer_request_interval = 1;
  int32_t peer_request_group = 1;
  int32_t per_request_count = 100;  // 0: the rate controller sizes each round
  int32_t big_file_ppc = 20;
  int32_t small_file_redundancy = 12;
  int32_t big_file_redundancy = 5;
  int32_t redundancy_backup_peers = 6;
  int32_t big_file_redundancy_backup_peers = 20;
  bool request_lack_peers_error = false;
  int32_t chunk_decode_fail_limit = 3;
  int32_t chunk_receive_timeout = 2000;
  int32_t rate_check_timeout = 100;
  bool close_del_prepare_peers = false;
  bool reuse_wait_sdk_timeout_peer = true;
  int32_t chunk_replenish_piece_count = 2;
  int32_t backup_request_count = 4;  // fixed; no key
  bool task_verbose_log = false;
  bool use_neon = true;
  bool use_async_decoding = false;
  // Decoding.
  bool enable_paral_decode = false;
  int32_t decode_thread_count = 2;
  int32_t paral_decode_nums = 4;
  int64_t min_decode_chunk_count = 1;
  int32_t decoder_uninit_retry_interval = 20000;
  int32_t decoder_uninit_retry_times = 3;
  bool enable_verify_chunk_data = true;
  bool enable_detach_chunk_xxh32_get_symbol = true;
  // zqp connections.
  std::vector<int32_t> disuse_peer_error = {15, 9, 13};
  std::set<int32_t> valid_piece_sizes = {1280};
  uint8_t protocol_version = 2;
  std::set<std::string> didiviv_device_type;
  std::set<int32_t> didiviv_device_nat_v4_type;
  std::set<int32_t> didiviv_device_nat_v6_type;
  int32_t statistics_ready_type = 1;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_RIVER_CONFIG_H_
