#ifndef QUENDIX_SRC_CORE_CONFIG_PLAY_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_PLAY_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/src/core/config/domain_section.h"
#include "quendix/src/core/config/task_choice_settings.h"

struct cJSON;

namespace zq {

class HttpConfig;

// Per-domain settings of the default task and the phased-play task (section
// "play"). The ConfigManager keeps one per domain key and re-parses it in
// place; tasks hold the shared pointer. Network thread only.
class PlayConfig : public DomainSection, public TaskChoiceSettings {
 public:
  explicit PlayConfig(const std::string& name);
  ~PlayConfig();

  // Applies one object of the section; missing or mistyped keys keep their
  // value. Values that would make a task divide by zero or wait forever are
  // rejected with a warning and keep the previous value too.
  void Parse(cJSON* object);

  int32_t upload_interval = 120000;
  int32_t rtmfp_check_peer_list_interval = 5000;
  int32_t rtmfp_peer_count_min = 8;
  int32_t rtmfp_use_udp_peer_max = 14;
  int32_t rtmfp_peer_use_max_count = 20;
  int32_t peer_fast_using_min = 2;
  int32_t peer_using_min = 0;
  bool http_cdn_only = false;
  bool p2p_only = false;
  bool cdn_use_peer = true;
  int32_t init_phase_time = 0;
  int32_t cdn_phase_time = 3000;
  int32_t cdn_peer_phase_time = 5000;
  int32_t cdn_slow_phase_time = 8000;
  int32_t peer_phase_time = 40000;
  int32_t cache_peer_phase_time = 40000;
  int32_t peer_fast_phase_time = 0;
  int32_t cdn_phase_piece_count = 64;
  int32_t cdn_peer_phase_piece_count = 64;
  int32_t peer_phase_piece_count = 512;
  int32_t common_stop_size = 2147483647;
  int32_t preload_cdn_req_count = 8;
  int32_t download_phase_cdn_req_count = 32;
  int32_t download_threshold = 100;
  int32_t max_down_cdn_req_count = 1280;
  int32_t cdn_phase_cdn_first_req_count = 128;
  int32_t cdn_phase_cdn_req_count = 64;
  int32_t cdn_peer_phase_cdn_req_count = 32;
  int32_t cdn_slow_phase_cdn_req_count = 16;
  int32_t peer_phase_cdn_req_count = 8;
  int32_t delete_task_time = 10000;    // ms
  int32_t re_delete_task_time = 1000;  // ms
  int32_t grab_piece_timeout = 400;
  int32_t cdn_grab_piece_timeout = 1000;
  int32_t peer_grab_piece_timeout = 1500;
  int32_t grab_peer_count = 3;
  int32_t peer_last_piece_calc_ratio = 600;
  int32_t peer_last_piece_min = 200;
  int32_t peer_last_piece_middle = 800;
  int32_t peer_req_count_min = 1;
  int32_t peer_alloc_type = 1;
  int32_t peer_diff_piece_count = 3;
  int32_t peer_slow_timeout = 1500;
  int32_t cdn_min_down_rate = 0;
  int32_t down_min_rate = 1048576;
  int32_t task_mem_size = 20;
  int32_t cdn_retry_count = 3;
  int32_t p2p_retry_count = 0;
  int32_t pddt = 2000;
  int32_t ppd = 500;
  int32_t drt = 0;
  int32_t li = 500;
  int64_t socket_buffer = 0;
  // Also the bound of bytes queued towards a player before the default task
  // stops asking its source for more.
  int64_t send_buffer_size = 4194304;
  int32_t peer_check_interval = 1000;  // ms
  bool enable_buffer_full_to_send = false;
  int32_t read_buffer_size = 131072;
  int32_t buffer_type = 0;
  bool enable_buffer_cache = false;
  int32_t chunk_type = 0;
  int32_t chunk_req_count = 128;
  int32_t cdn_range_length = 1073741824;
  int32_t p2p_range_length = 1073741824;
  int32_t buffer_cache_length = 10485760;
  int32_t continue_request_phase = 2;
  int32_t continue_request_select_phase_type = 0;
  bool enable_chunk_ordered = false;
  bool enable_chunk_error_delete = false;
  bool enable_duz_error_delete = false;
  bool enable_continue_request_phase = false;
  bool enable_force_continue_request = false;
  bool enable_p2p_precedence_cdn = false;
  bool enable_reduce_cycle_report = false;
  bool enable_mp3_parse = false;
  int32_t send_data_timeout = 0;  // ms; 0 or less: none
  int32_t limit_send_rate = 0;
  int32_t limit_rate_interval = 500;
  int32_t cdn_range_size_upper_bound = 2097152;
  int32_t cdn_range_size_lower_bound = 2048;
  std::string zq_cdn_domain;
  int32_t preload_cdn_req_ms = 0;
  int32_t cdn_phase_cdn_first_req_ms = 0;
  int32_t cdn_phase_cdn_req_ms = 0;
  int32_t cdn_peer_phase_cdn_req_ms = 0;
  int32_t cdn_slow_phase_cdn_req_ms = 0;
  int32_t peer_phase_cdn_req_ms = 0;
  bool config_choice_filesize = false;
  uint64_t config_choice_filesize_min = 0;
  uint64_t config_choice_filesize_max = UINT64_MAX;

  // Source settings under "peers"; created here and never replaced. The
  // "river" record is the DomainSection's, as "drip" and "mdrip" are.
  const std::shared_ptr<HttpConfig> cdn;
  const std::shared_ptr<HttpConfig> duz;
  const std::shared_ptr<HttpConfig> mbkj;

  PeerSourceSettings peer_sources() const {
    PeerSourceSettings s = peers_.sources();
    s.edge = duz;
    s.parallel_edge = mbkj;
    return s;
  }
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_PLAY_CONFIG_H_
