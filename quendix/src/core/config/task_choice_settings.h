#ifndef QUENDIX_SRC_CORE_CONFIG_TASK_CHOICE_SETTINGS_H_
#define QUENDIX_SRC_CORE_CONFIG_TASK_CHOICE_SETTINGS_H_

#include <cstdint>
#include <set>
#include <string>

struct cJSON;

namespace zq {

// When a play request is served by another task type: by file size, range
// size or failure count, and never for black-listed domains. The default
// and package sections ("play", "pct") share these keys and defaults.
struct TaskChoiceSettings {
  bool task_choice_filesize = false;               // "tcf"
  uint64_t task_choice_filesize_min = 0;           // "tcfmin"
  uint64_t task_choice_filesize_max = UINT64_MAX;  // "tcfmax"
  bool task_choice_rangesize = false;              // "tcr"
  uint64_t min_support_range = 0;                  // "msr"
  int32_t waste_range_ratio = 0;                   // "wrr", per mille
  bool task_choice_fail_cnt = false;               // "tcfc"
  int32_t task_choice_min_cnt = 0;                 // "tcmc"
  int32_t task_choice_fail_ratio = 0;              // "tcfr", per mille
  std::set<std::string> black_domains;             // "bdset"

  // Each reads its keys in the order listed above, logged under tag.
  void ApplyFileSizeKeys(const std::string& tag, const cJSON* object);
  void ApplyRangeKeys(const std::string& tag, const cJSON* object);
  void ApplyFailKeys(const std::string& tag, const cJSON* object);
  // The set always holds what this parse found, even nothing.
  void ParseBlackDomains(const cJSON* object);
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_TASK_CHOICE_SETTINGS_H_
