#ifndef QUENDIX_SRC_CORE_CONFIG_BRENNIX_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_BRENNIX_CONFIG_H_

#include <cstdint>

struct cJSON;

namespace zq {

// Settings of the add-ons (section "bxc"), shared by the ConfigManager and the
// add-ons manager and rewritten in place on the network thread.
class BrennixConfig {
 public:
  BrennixConfig() = default;

  // "ci" check interval and "dhl"; the pre-connect list and the console
  // object join with their add-ons.
  void Parse(cJSON* object);

  int32_t check_interval = 60000;
  bool disable_http_log = false;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_BRENNIX_CONFIG_H_
