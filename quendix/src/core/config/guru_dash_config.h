#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_DASH_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_DASH_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/src/core/config/domain_section.h"

struct cJSON;

namespace zq {

class HttpConfig;

// Per-domain settings of the DASH session task (section "gdst"), one object
// per domain key in the ConfigManager. Written only by the constructor and
// Parse; network thread only.
class GuruDashConfig : public DomainSection {
 public:
  explicit GuruDashConfig(const std::string& domain);
  ~GuruDashConfig();

  void Parse(cJSON* object);

  int32_t task_keep_time = 120000;
  int32_t abort_keep_time = 30000;
  int32_t cdn_retry_delay = 100;
  int32_t http_retry_limit = 5;
  int32_t cycle_report_interval = 180000;
  int32_t snapshot_update_interval = 1000;
  int32_t chunk_task_mode = 0;
  int32_t chunk_threshold = 2;
  int32_t chunk_error_threshold = 3;
  int64_t chunk_disable_interval = 30000;
  int64_t chunk_access_min_criteria = 0;
  int64_t chunk_max_speed_criteria = 1048576;
  int32_t check_speed_interval = 2000;
  int32_t chunk_keep_time = 60000;
  int32_t begin_speed_immune = 2;
  int32_t begin_speed_factor = 10;
  int32_t recv_speed_factor = 20;
  int32_t chunk_slow_threshold = 20;
  int32_t chunk_video_request_dash = 10;
  int32_t chunk_audio_request_dash = 5;
  int32_t chunk_video_request_length = 3145728;
  int32_t chunk_audio_request_length = 2097152;
  int32_t chunk_video_low_cache = 5242880;
  int32_t chunk_audio_low_cache = 3145728;
  bool enable_reduce_cycle_report = true;
  bool update_task_info = false;
  bool chunk_disable = false;
  bool chunk_request_dash = true;
  bool enable_preload = true;
  bool preload_open_chunk = false;
  int32_t expect_preload_count = 2;
  int32_t preload_max_cache = 2097152;

  // The CDN source's settings ("peers"/"http", logged as "[cdn]"); "river"
  // is the DomainSection's.
  std::shared_ptr<HttpConfig> http;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_DASH_CONFIG_H_
