#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_PLAY_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_PLAY_CONFIG_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "quendix/src/core/config/domain_section.h"

struct cJSON;

namespace zq {

class HttpConfig;

// Per-domain settings of the seekable-play task (section "gpt"; a preload
// reads the entry "gptpreload." + host). The ConfigManager keeps one per
// domain key and re-parses it in place; tasks hold the shared pointer and
// read the members directly. Network thread only.
class GuruPlayConfig : public DomainSection {
 public:
  explicit GuruPlayConfig(const std::string& domain);
  ~GuruPlayConfig();

  void Parse(cJSON* object);
  // The seekable task runs no River source: its high modes are the parallel
  // edge source.
  PeerSourceSettings peer_sources() const {
    PeerSourceSettings s = peers_.sources();
    s.river = nullptr;
    s.edge = duz;
    s.parallel_edge = mbkj;
    return s;
  }

  bool disable_drip = false;
  int64_t cdn_retry_count = 3;
  int64_t cdn_retry_timeout = 200;
  int64_t p2p_max_fail_count = 5;
  int64_t p2p_disable_interval = 20000;
  int64_t cdn_low_speed_max = 0;
  int64_t socket_buffer = 0;
  int64_t cycle_report_interval = 30000;
  int64_t buffer_check_interval = 1000;
  int64_t network_check_interval = 500;
  int64_t preload_task_resume_threshold = 2097152;
  int64_t play_task_resume_threshold = 5242880;
  int64_t slow_download_resume_threshold = 512000;
  int64_t cdn_range_length = 409600;
  int64_t slow_dl_cdn_range_length = 128000;
  int64_t p2p_range_length = 4096000;
  int64_t preload_p2p_range_length = 6400000;
  int64_t preload_cdn_range_length = 128000;
  int64_t p2p_preload_task_ms = 0;
  int64_t cdn_preload_task_ms = 0;
  int64_t p2p_play_task_ms = 0;
  int64_t p2p_range_size_upper_bound = 10485760;
  int64_t p2p_range_size_lower_bound = 4096000;
  int64_t p2p_range_size_algo_mode = 0;
  int64_t cdn_range_size_algo_mode = 0;
  int64_t slow_dl_p2p_range_length = 1280000;
  int64_t cdn_align_range_length = 102400;
  int64_t cdn_speed_min_criteria = 409600;
  int64_t bitrate_speed_ratio = 0;
  int64_t cdn_speed_sample = 1;
  int64_t create_p2p_mode = 0;
  int64_t chunk_task_mode = 0;
  int64_t p2p_speed_interval = 1000;
  int64_t p2p_speed_max_criteria = 1048576;
  int64_t p2p_speed_factor = 60;
  int64_t p2p_bitrate_speed_factor = 0;
  int64_t p2p_first_speed_factor = 30;
  int64_t begin_speed_immune = 2;
  int64_t preload_task_keep_time = 100000;
  int64_t play_task_keep_time = 10000;
  int64_t delay_enqueue_lru_time = 1000;
  int64_t open_p2p_interval = 3000;
  int64_t http_request_count = 2;
  int64_t snapshot_update_interval = 1000;
  int64_t ti_update_speed_interval = 3000;
  bool update_task_info = false;
  bool task_verbose_log = false;
  int64_t cdn_small_range_length = 256000;
  int64_t small_range_threshold = 3146240;
  int64_t p2p_available_speed_factor = 30;
  int64_t p2p_idle_duration_threshold = 60000;
  int64_t suspend_duration_threshold = 30000;
  int64_t cdn_prefetch_ms = 0;
  int64_t cdn_request_ms = 0;
  int64_t cdn_range_size_upper_bound = 2097152;
  int64_t cdn_range_size_lower_bound = 102400;
  bool small_range_enable = true;
  bool ready_p2p_first_enable = true;
  bool drip_available_via_speed = false;
  int64_t p2p_unavailable_times = 3;
  bool delete_longtime_idle_p2p = false;
  bool enable_http_peer = true;
  bool enable_delete_p2p_when_error = false;
  bool enable_reduce_cycle_report = false;
  bool enable_close_task_quickly = false;
  bool enable_forbid_p2p_when_p2p_error = false;
  bool enable_force_http_url = false;
  bool enable_cache_partial_chunk = false;
  int64_t min_player_buffer = 2000;
  int64_t middel_player_buffer = 5000;
  int64_t max_player_buffer = 5000;
  std::set<int32_t> p2p_error_set;  // parsed only
  int64_t snap_short_speed_samples = 5;
  int64_t calc_p2p_speed_mode = 0;

  // Sub-settings under "peers".
  std::shared_ptr<HttpConfig> cdn;   // the CDN HttpPeer
  std::shared_ptr<HttpConfig> duz;   // single-node edge source, mode 2
  std::shared_ptr<HttpConfig> mbkj;  // parallel edge source, modes 4+ and negative
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_PLAY_CONFIG_H_
