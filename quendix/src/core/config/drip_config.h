#ifndef QUENDIX_SRC_CORE_CONFIG_DRIP_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_DRIP_CONFIG_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quendix/src/core/config/seed_link_config.h"
#include "quendix/src/core/config/tracker_cycle_config.h"

struct cJSON;

namespace zq {

// The tunables of the peer chunk tasks and their peers: one record per
// "drip" or "mdrip" object of a per-domain settings object, shared by that
// object and the tasks and peers made from it. Plain public members read at
// the moment of use. Network thread only.
class DripConfig : public SeedLinkConfig, public TrackerCycleConfig {
 public:
  explicit DripConfig(std::string tag) : tag(std::move(tag)) { peer_verbose_log = true; }

  // Applies one "drip"/"mdrip" object: only keys of the right JSON type whose
  // value passes its range test are stored, each with one debug line, in a
  // fixed order. Never fails.
  void Parse(const cJSON* object);

 private:
  // "mred": entries are created or overwritten, never removed.
  void ParseRedundancy(const cJSON* list);

 public:

  std::string tag;

  // Tracker and peer supply (the tracker cycle's own keys in the base).
  bool tracker_request_need_peer = false;
  double connect_success_ratio = 0.7;
  bool connect_all_peers = false;
  // Peer connections.
  bool peer_keep_alive = true;
  int32_t task_ready_timeout = 2000;
  int32_t peer_rate_sample_count = 10;
  int32_t peer_rate_update_interval = 100;
  int32_t peer_rate_smooth_factor = 0;
  // Slow peers.
  int32_t peer_slow_threshold = 60;
  int32_t peer_slow_speed_threshold = 1000000;
  int32_t big_fire_immune = 400;
  int32_t small_fire_immune = 200;
  int32_t low_speed_fire_peers = 1;
  int32_t peer_avg_rate_mode = 0;
  bool delay_delete_slow_peers = false;
  bool reuse_slow_peers = true;
  bool disable_rtmfp_encrypt = true;
  bool use_valid_trakcer_response = false;
  // Request sizing.
  double inflight_low_ratio = 2.0;
  double inflight_high_ratio = 4.0;
  int32_t inflight_count_mode = 0;
  int32_t unordered_percent = 0;
  int32_t peer_request_interval = 2;
  int32_t peer_request_group = 2;
  int32_t request_init_count = 8;
  int32_t request_low_count = 4;
  int32_t request_high_count = 100;
  int32_t request_count_percent = 100;
  int32_t request_expand_end_limit = 0;
  // Redundancy, chunk timing and rates.
  int32_t small_file_redundancy = 12;
  int32_t big_file_redundancy = 5;
  int32_t redundancy_backup_peers = 6;
  int32_t replenish_piece_backup_peers = 0;
  int32_t chunk_decode_fail_limit = 3;
  int32_t chunk_receive_timeout = 2000;
  int32_t chunk_replenish_piece_timeout = 0;
  int32_t chunk_replenish_piece_rtt_percent = 400;
  int32_t chunk_replenish_piece_interval = 30;
  int32_t chunk_replenish_piece_count = 2;
  int32_t rate_update_interval = 100;
  int32_t rate_max_samples = 50;
  // Task behaviour.
  int32_t formal_to_backup_threshold = 4;
  bool close_del_prepare_peers = false;
  bool request_lack_peers_error = false;
  bool reuse_wait_sdk_timeout_peer = true;
  bool use_fast_ready = false;
  bool task_verbose_log = true;
  bool enable_dynamic_redundancy = false;
  int32_t ready_time_filter = 0;
  bool enable_fire_filter = false;
  int32_t peer_srtt_filter = 0;
  int32_t download_rate_filter = 0;
  int32_t worst_redundancy_count = 2;
  int32_t peer_sort_mode = 3;
  bool replenish_piece_mode = false;
  int32_t chunk_replenish_timeout_mode = 0;
  int32_t chunk_replenish_least_timeout = 100;
  int32_t peer_request_mode = 0;
  bool request_use_peer_rtt = false;
  int32_t history_rate_samples = 10;
  int32_t history_rate_percent = 100;
  bool history_rate_rtmfp = false;
  int32_t start_peer_mode = 0;
  int32_t start_peer_mode_distance = 10000;
  int32_t start_peer_mode_count = 5;
  int32_t start_peer_mode_time = 100;
  // M-Drip only ("m" keys). Numbers take the JSON value's 32-bit integer,
  // sign-extended, with no range test.
  struct Redundancy {
    int32_t ready = 0;
    int32_t peer = 0;
    int32_t data = 0;
  };
  int64_t m_request_window = 20;
  int64_t m_request_window_gain = 50;
  int64_t m_performance_review_gain = 75;
  int64_t m_performance_review_distance = 1;
  int64_t m_performance_review_rate_lo = 50000;
  int64_t m_performance_review_rate_hi = 500000;
  int64_t m_performance_review_interval = 200;
  int64_t m_performance_review_slow_start = 300;
  int64_t m_performance_review_safe_duration = 300;
  int64_t m_tracker_consecutive_failure_threshold = 2;
  int64_t m_tracker_request_count_limit = 100;
  bool m_performance_review_event_enable = true;
  bool m_skip_using_best_peer = false;
  bool m_recycle_push_back = true;
  bool m_block_defective_peer = true;
  bool m_refresh_defective_peer = true;
  bool m_recycle_unfinished_peer_at_open = false;
  std::map<int32_t, Redundancy> m_redundancy;  // by PPC; only grows
  std::string m_ver_prefix = "md.";
  // Decoding, verification and zqp.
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
  bool dynamics_para_mode = false;
  int32_t speed_sample_count = 10;
  // Lists and statistics.
  std::vector<int64_t> dynamics_speed_threshold{512000, 5242880, 15728640, 104857600};
  std::vector<double> inflight_low_ratio_classes{1.0, 2.0, 3.0, 4.0};
  std::vector<double> inflight_high_ratio_classes{2.0, 4.0, 6.0, 8.0};
  std::vector<int32_t> request_low_count_classes{2, 8, 16, 32};
  std::vector<int32_t> request_high_count_classes{4, 16, 32, 64};
  std::set<int32_t> valid_piece_sizes{1280};
  std::vector<int32_t> disuse_peer_errors{15, 9, 13};
  uint8_t protocol_version = 2;
  std::set<std::string> didiviv_device_type;
  std::set<int32_t> didiviv_device_nat_v4_type;
  std::set<int32_t> didiviv_device_nat_v6_type;
  int32_t statistics_ready_type = 1;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_DRIP_CONFIG_H_
