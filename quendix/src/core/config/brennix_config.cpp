#include "quendix/src/core/config/brennix_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"

namespace zq {

void BrennixConfig::Parse(cJSON* object) {
  if (!cJSON_IsObject(object)) return;
  cJSON* ci = cJSON_GetObjectItem(object, "ci");
  if (cJSON_IsNumber(ci)) {
    check_interval = ci->valueint;
    ZLOG(lm::kInfo, "[BrennixConfig] check_interval = %d", check_interval);
  }
  cJSON* dhl = cJSON_GetObjectItem(object, "dhl");
  if (cJSON_IsBool(dhl)) {
    disable_http_log = cJSON_IsTrue(dhl);
    ZLOG(lm::kInfo, "[BrennixConfig] disable_http_log = %s", disable_http_log ? "true" : "false");
  }
}

}  // namespace zq
