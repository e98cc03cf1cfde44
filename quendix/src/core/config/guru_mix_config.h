/*
 * Declares the mixed download task's settings, with the initializers as the values in force before
 * the first Parse. Many members share name and default with GuruDownConfig, but the two classes
 * are filled from separate tables, so a change to one does not carry over to the other.
 */
#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "quendix/src/core/config/domain_section.h"

struct cJSON;

namespace zq {

class HttpConfig;

// Per-domain settings of the mixed download task (section "gmt"). Same life
// as GuruDownConfig. Network thread only.
class GuruMixConfig : public DomainSection {
 public:
  explicit GuruMixConfig(const std::string& domain);
  ~GuruMixConfig();

  void Parse(cJSON* object);

  bool update_task_info = false;
  bool enable_infos = true;
  // An int32_t, like read_buffer_size, where most numeric members here are int64_t; the table's
  // form must match this width.
  int32_t buffer_type = 0;
  bool enable_buffer_full_to_send = false;
  int32_t read_buffer_size = 131072;
  int64_t delay_delete_task_time = 0;
  int64_t socket_buffer = 0;
  int64_t buffer_check_interval = 500;
  int64_t resume_threshold = 10485760;
  int64_t cycle_mode_ = 0;
  int64_t cycle_report_interval = 180000;
  int64_t taskinfo_update_interval = 5000;
  int64_t limit_send_rate = 0;
  int64_t limit_rate_interval = 500;
  // The table sets a lower bound of 1 for this period and for buffer_check_interval.
  int64_t rate_update_interval = 500;
  int64_t low_speed_threashold = 80;
  int64_t cdn_retry_count = 3;
  int64_t cdn_retry_timeout = 1000;
  int64_t cdn_range_length = 1310720;
  int64_t cdn_range_prop = 5;
  int64_t p2p_task_mode = 0;
  int64_t p2p_range_length = 13107200;
  int64_t p2p_range_prop = 10;
  bool last_range_use_cdn = true;
  bool enable_drip_order = false;
  bool disable_p2p = false;
  std::map<std::string, std::string> headers;
  // Emptied and refilled by Parse when "pes" is present, so iterators into it don't survive a
  // parse.
  std::set<int32_t> p2p_error_set;
  bool enable_force_http_url = false;

  // Sub-settings under "peers" ("river" is the DomainSection's).
  std::shared_ptr<HttpConfig> cdn;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_
