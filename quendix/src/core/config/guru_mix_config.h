#ifndef QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/config/guru_transfer_config.h"

struct cJSON;

namespace zq {

// Per-domain settings of the mixed download task (section "gmt"). Same life
// as GuruDownConfig. Network thread only.
class GuruMixConfig : public GuruTransferConfig {
 public:
  explicit GuruMixConfig(const std::string& domain);
  ~GuruMixConfig();

  void Parse(cJSON* object);

  int32_t buffer_type = 0;
  bool enable_buffer_full_to_send = false;
  int32_t read_buffer_size = 131072;
  int64_t rate_update_interval = 500;
  int64_t low_speed_threashold = 80;
  int64_t cdn_range_prop = 5;
  int64_t p2p_range_prop = 10;
  bool last_range_use_cdn = true;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_GURU_MIX_CONFIG_H_
