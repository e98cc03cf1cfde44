/*
 * Declares the download task's settings as public members whose initializers are the values in
 * force until Parse stores others. Scalars are bound to short JSON keys by tables in the source
 * file, so renaming or retyping a member means changing its table entry too. The nested source
 * settings are shared objects, and peer_sources() combines two of them with those kept by the
 * base.
 */
#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_DOWN_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_DOWN_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "quendix/src/core/config/domain_section.h"

struct cJSON;

namespace zq {

class HttpConfig;

// Per-domain settings of the whole-file download task (section "gdt"). The
// ConfigManager keeps one per domain key and re-parses it in place; tasks hold
// the shared pointer and read the members directly. Network thread only.
class GuruDownConfig : public DomainSection {
 public:
  explicit GuruDownConfig(const std::string& domain);
  ~GuruDownConfig();

  void Parse(cJSON* object);
  // Builds a new struct on each call: the base's sources first, then http as edge and bmhttp as
  // parallel_edge over whatever those two held. The pointers are shared, so later parses show
  // through an earlier result; cdn is not passed on here.
  PeerSourceSettings peer_sources() const {
    PeerSourceSettings s = peers_.sources();
    s.edge = http;
    s.parallel_edge = bmhttp;
    return s;
  }

  bool verbose_log = false;
  bool update_task_info = false;
  bool enable_infos = true;
  bool enable_p2p_support = false;
  int64_t delay_delete_task_time = 0;
  int64_t socket_buffer = 0;
  // Has a lower bound of 1 in the key table, as do check_p2p_speed_interval_ and
  // check_replenish_time.
  int64_t buffer_check_interval = 500;
  int64_t resume_threshold = 10485760;
  int64_t cycle_mode_ = 0;
  int64_t cycle_report_interval = 180000;
  int64_t taskinfo_update_interval = 5000;
  int64_t limit_send_rate = 0;
  int64_t limit_rate_interval = 500;
  int64_t cdn_retry_count = 3;
  int64_t cdn_retry_timeout = 1000;
  bool enable_pure_cdn_grow = true;
  int64_t cdn_max_grow_count = 10;
  int64_t cdn_range_length = 1310720;
  int64_t cdn_small_range_length = 256000;
  int64_t small_range_threshold = 3145728;
  int64_t replenish_chunk_size = 4;
  int64_t pure_dl_cdn_range_length = 102400;
  int64_t cdn_speed_sample = 10;
  int64_t p2p_task_mode = 0;
  // Ten times the default cdn_range_length (10 * 1310720), but set by a key of its own, so
  // changing one does not move the other.
  int64_t p2p_range_length = 13107200;
  int64_t create_drip_interval = 2000;
  int64_t p2p_max_fail_count = 1000;
  bool create_p2p_grow_mode = true;
  bool enable_drip_order = false;
  bool disable_p2p = false;
  int64_t p2p_speed_sample = 10;
  int64_t p2p_speed_max_criteria = 2097152;
  int64_t p2p_speed_min_criteria = 0;
  int64_t p2p_speed_factor = 40;
  int64_t pure_dl_p2p_speed_factor = 20;
  int64_t p2p_first_speed_factor = 10;
  int64_t pure_dl_p2p_first_speed_factor = 5;
  int64_t check_p2p_speed_interval_ = 2000;
  int64_t p2p_slow_retry_interval = 2000;
  int64_t chunk_max_time = 1000;
  int64_t chunk_cost_time = 800;
  int64_t chunk_delay_time = 200;
  int64_t pure_dl_chunk_delay_time = 800;
  int64_t check_replenish_time = 500;
  // Cleared and refilled by Parse, so don't keep iterators or references into it across a parse.
  std::map<std::string, std::string> headers;
  bool task_choice_left_size = false;
  int64_t task_choice_left_size_min = 1048576;
  std::set<int32_t> p2p_error_set;
  bool enable_big_p2p_range_length = false;
  bool enable_force_http_url = false;
  int64_t range_limit_threshold = 80;
  bool buffer_limit_reset_download = false;
  bool task_choice_filesize = false;
  uint64_t task_choice_filesize_min = 0;
  // With the minimum of 0 this default covers every uint64_t size, so the range excludes nothing
  // until a bound is configured.
  uint64_t task_choice_filesize_max = UINT64_MAX;
  bool config_choice_filesize = false;
  uint64_t config_choice_filesize_min = 0;
  // Open at the top like task_choice_filesize_max, but a separate range with its own switch and
  // keys.
  uint64_t config_choice_filesize_max = UINT64_MAX;

  // Sub-settings under "peers" ("river" is the DomainSection's).
  std::shared_ptr<HttpConfig> cdn;
  std::shared_ptr<HttpConfig> http;
  std::shared_ptr<HttpConfig> bmhttp;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_DOWN_CONFIG_H_
