#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_TRANSFER_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_TRANSFER_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "quendix/src/core/config/domain_section.h"

struct cJSON;

namespace zq {

class HttpConfig;

// The settings the download ("gdt") and mixed ("gmt") tasks share, with the
// same keys, defaults and log lines in both sections.
class GuruTransferConfig : public DomainSection {
 public:
  bool update_task_info = false;
  bool enable_infos = true;
  int64_t delay_delete_task_time = 0;
  int64_t socket_buffer = 0;
  int64_t buffer_check_interval = 500;
  int64_t resume_threshold = 10485760;
  int64_t cycle_mode_ = 0;
  int64_t cycle_report_interval = 180000;
  int64_t taskinfo_update_interval = 5000;
  int64_t limit_send_rate = 0;
  int64_t limit_rate_interval = 500;
  int64_t cdn_retry_count = 3;
  int64_t cdn_retry_timeout = 1000;
  int64_t cdn_range_length = 1310720;
  int64_t p2p_task_mode = 0;
  int64_t p2p_range_length = 13107200;
  bool enable_drip_order = false;
  bool disable_p2p = false;
  std::map<std::string, std::string> headers;
  std::set<int32_t> p2p_error_set;
  bool enable_force_http_url = false;

  // "peers"."cdn" ("river" comes with its task).
  std::shared_ptr<HttpConfig> cdn;

 protected:
  GuruTransferConfig(const char* class_name, const std::string& domain);
  ~GuruTransferConfig();

  // "dp" and "ei".
  void ApplySwitches(const cJSON* object);
  // "edo" up to "crl", in the order both sections read them.
  void ApplyCdnKeys(const cJSON* object);
  // "efhu", "headers", then "peers": "drip", "mdrip", "river" and "cdn".
  void ParseForceUrlHeadersAndPeers(const cJSON* object);
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_TRANSFER_CONFIG_H_
