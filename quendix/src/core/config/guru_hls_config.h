#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_HLS_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_HLS_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/src/core/config/domain_section.h"

struct cJSON;

namespace zq {

class HttpConfig;

// Per-domain settings of the HLS session task (section "ght"), one object per
// domain key in the ConfigManager. Written only by the constructor and Parse;
// network thread only.
class GuruHlsConfig : public DomainSection {
 public:
  explicit GuruHlsConfig(const std::string& domain);
  ~GuruHlsConfig();

  void Parse(cJSON* object);

  int32_t task_keep_time = 120000;
  int32_t abort_keep_time = 10000;
  int32_t drip_threshold = 0;
  int32_t drip_error_threshold = 20;
  int64_t drip_disable_interval = 5000;
  int64_t drip_access_min_criteria = 51200;
  int64_t drip_max_speed_criteria = 1048576;
  bool enable_drip_delay_open = false;
  int32_t check_speed_interval = 2000;
  int32_t begin_speed_immune = 2;
  int32_t begin_speed_factor = 10;
  int32_t recv_speed_factor = 20;
  int32_t drip_slow_threshold = 20;
  int32_t drip_request_length = 8388608;
  int32_t drip_low_cache = 10485760;
  bool drip_disable = false;
  int32_t drip_keep_time = 30000;
  int32_t http_retry_delay = 100;
  int32_t http_retry_limit = 5;
  int32_t m3u8_file_size_limit = 1048576;
  int32_t cycle_report_interval = 180000;
  int32_t snapshot_update_interval = 1000;
  bool update_task_info = false;
  int32_t chunk_task_mode = 0;

  // The CDN source's settings ("peers"/"http"); "river" is the DomainSection's.
  std::shared_ptr<HttpConfig> http;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_HLS_CONFIG_H_
