/*
 * Overwrites the process-wide rate sampler thresholds from a JSON object and can put the defaults
 * back. The values are static members, so a parse affects every user of them at once and no
 * instance is needed.
 */
#include "quendix/src/core/config/rate_sampler_config.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

struct Key {
  const char* key;
  const char* name;
  uint32_t* value;
};

}  // namespace

void RateSamplerConfig::Parse(cJSON* rsr) {
  if (!cJSON_IsObject(rsr)) return;
  const Key keys[] = {
      {"ci", "check_interval", &check_interval},
      {"es", "estimate_speed", &estimate_speed},
      {"et", "expire_timeout", &expire_timeout},
      {"sw", "skj_weight", &skj_weight},
      {"ss", "sample_size", &sample_size},
      {"cscc", "cdn_speed_calculate_count", &cdn_speed_calculate_count},
      {"cscms", "cdn_speed_calculate_min_size", &cdn_speed_calculate_min_size},
      {"csct", "cdn_speed_calculate_timeout", &cdn_speed_calculate_timeout},
      {"tscc", "task_speed_calculate_count", &task_speed_calculate_count},
      {"tscms", "task_speed_calculate_min_size", &task_speed_calculate_min_size},
      {"tsct", "task_speed_calculate_timeout", &task_speed_calculate_timeout},
  };
  // Keys are independent: a skipped one leaves its value alone and the loop goes on.
  for (const Key& k : keys) {
    // Member names compare without regard to case.
    const cJSON* item = cJSON_GetObjectItem(rsr, k.key);
    if (!cJSON_IsNumber(item)) continue;
    // cJSON's integer view: fraction dropped, clamped to the int range.
    const int whole = item->valueint;
    // Tested before the cast, because -1 would turn into 4294967295. A value of 0.9 drops to 0 and
    // is skipped too, while 5000000000 is stored as 2147483647.
    if (whole <= 0) continue;
    *k.value = static_cast<uint32_t>(whole);
    ZLOG(lm::kInfo, "%s %s = %u", kTag, k.name, *k.value);
  }
}

// Repeats the initialisers in the header by hand, so a changed default must be changed in both
// places.
void RateSamplerConfig::ResetToDefaults() {
  check_interval = 300000;
  estimate_speed = 3145728;
  expire_timeout = 3600000;
  skj_weight = 80;
  sample_size = 300;
  cdn_speed_calculate_count = 10;
  cdn_speed_calculate_min_size = 102400;
  cdn_speed_calculate_timeout = 60000;
  task_speed_calculate_count = 10;
  task_speed_calculate_min_size = 102400;
  task_speed_calculate_timeout = 120000;
}

}  // namespace zq
