/*
 * Fills the task choice fields from JSON. The three key tables pair a JSON key and its value form
 * with a member of the struct, and key_table::Apply walks the table it is given. The keys are
 * split into three groups so that a caller can place other keys between them and keep its own
 * reading order. The black list is read by hand, since it is a set and not a single value.
 */
#include "quendix/src/core/config/task_choice_settings.h"

#include <cjson/cJSON.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/key_table.h"

namespace zq {
namespace {
namespace task_choice_keys {

using key_table::Form;
using S = TaskChoiceSettings;
using F = key_table::Field<S>;
constexpr int D = lm::kDebug;

// A new key needs a row here and a member whose type fits the form, such as uint64_t for kUint64.
const F kFileSizeKeys[] = {
    {"tcf", "task_choice_filesize", Form::kBool, D, &S::task_choice_filesize},
    {"tcfmin", "task_choice_filesize_min", Form::kUint64, D, &S::task_choice_filesize_min},
    {"tcfmax", "task_choice_filesize_max", Form::kUint64, D, &S::task_choice_filesize_max},
};

const F kRangeKeys[] = {
    {"tcr", "task_choice_rangesize", Form::kBool, D, &S::task_choice_rangesize},
    {"msr", "min_support_range", Form::kUint64, D, &S::min_support_range},
    {"wrr", "waste_range_ratio", Form::kInt32OnChange, D, &S::waste_range_ratio},
};

const F kFailKeys[] = {
    {"tcfc", "task_choice_fail_cnt", Form::kBool, D, &S::task_choice_fail_cnt},
    {"tcmc", "task_choice_min_cnt", Form::kInt32OnChange, D, &S::task_choice_min_cnt, 0},
    {"tcfr", "task_choice_fail_ratio", Form::kInt32OnChange, D, &S::task_choice_fail_ratio},
};

}  // namespace task_choice_keys
}  // namespace

void TaskChoiceSettings::ApplyFileSizeKeys(const std::string& tag, const cJSON* object) {
  key_table::Apply(this, tag, task_choice_keys::kFileSizeKeys, object);
}

void TaskChoiceSettings::ApplyRangeKeys(const std::string& tag, const cJSON* object) {
  key_table::Apply(this, tag, task_choice_keys::kRangeKeys, object);
}

void TaskChoiceSettings::ApplyFailKeys(const std::string& tag, const cJSON* object) {
  key_table::Apply(this, tag, task_choice_keys::kFailKeys, object);
}

void TaskChoiceSettings::ParseBlackDomains(const cJSON* object) {
  // Cleared before the key is looked up, so an object without "bdset" empties the set. Parsing a
  // second object therefore replaces the first one's domains.
  black_domains.clear();
  const cJSON* set = cJSON_GetObjectItem(object, "bdset");
  if (!cJSON_IsArray(set)) return;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, set) {
    if (cJSON_IsString(element)) black_domains.insert(element->valuestring);
  }
}

}  // namespace zq
