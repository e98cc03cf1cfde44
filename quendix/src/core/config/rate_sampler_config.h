#ifndef QUENDIX_SRC_CORE_CONFIG_RATE_SAMPLER_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_RATE_SAMPLER_CONFIG_H_

#include <cstdint>

struct cJSON;

namespace zq {

// Thresholds of the rate sampler (section "rsr"): process-wide values with
// their defaults, changed only by Parse on the network thread and read there
// at each use.
struct RateSamplerConfig {
  static constexpr char kTag[] = "[RateSamplerConfig]";

  // Each key present as a number whose integer value is above 0 (and fits 32
  // bits) is stored and logged; anything else leaves the value as it was.
  static void Parse(cJSON* rsr);
  // Tests: every value back to its default.
  static void ResetToDefaults();

  static inline uint32_t check_interval = 300000;               // "ci", ms; read once per sampler
  static inline uint32_t estimate_speed = 3145728;              // "es", B/s for an unsampled host
  static inline uint32_t expire_timeout = 3600000;              // "et", ms a host's rate lives
  static inline uint32_t skj_weight = 80;                       // "sw", per cent of "es" for type 2
  static inline uint32_t sample_size = 300;                     // "ss", hosts kept
  static inline uint32_t cdn_speed_calculate_count = 10;        // "cscc"
  static inline uint32_t cdn_speed_calculate_min_size = 102400; // "cscms", bytes
  static inline uint32_t cdn_speed_calculate_timeout = 60000;   // "csct", ms
  static inline uint32_t task_speed_calculate_count = 10;       // "tscc"
  static inline uint32_t task_speed_calculate_min_size = 102400;// "tscms", bytes
  static inline uint32_t task_speed_calculate_timeout = 120000; // "tsct", ms
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_RATE_SAMPLER_CONFIG_H_
