/*
 * Supports the stats tests in two ways: reading rendered JSON back through cJSON, and holding the
 * shared ReportConfig in a state where records are kept. The lookups return marker values on a
 * miss instead of failing, so the calling test's comparison reports it.
 */
#include "quendix/src/core/stats/tests/stats_test_helper.h"

#include <cmath>

#include "quendix/src/core/report/report_config.h"

namespace zq {
namespace stats_test {

JsonPtr Parse(const std::string& text) { return JsonPtr(cJSON_Parse(text.c_str()), cJSON_Delete); }

std::vector<std::string> Keys(const cJSON* object) {
  std::vector<std::string> keys;
  if (object == nullptr) return keys;
  for (const cJSON* item = object->child; item != nullptr; item = item->next) {
    keys.push_back(item->string);
  }
  return keys;
}

double Num(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  // NaN equals no number, so an EXPECT_EQ on a missing key fails even when 0 is expected.
  return cJSON_IsNumber(item) ? item->valuedouble : NAN;
}

std::string Str(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

ScopedReportSettings::ScopedReportSettings() {
  ReportConfig& c = LocalStaticConfig<ReportConfig>::Instance();
  // Five settings are saved but three overwritten: the "ti" sample count and the force bits are
  // left for tests to change, and the destructor restores them too.
  disable_sample_ = c.DisableSample;
  interval_ = c.Interval;
  cycle_disable_report_peer_ = c.CycleDisableReportPeer;
  task_info_sample_ = c.SampleCounts[kStatsKindTaskInfo];
  force_ = c.EnableForceReport;
  c.DisableSample = true;
  c.Interval = 3600000;
  c.CycleDisableReportPeer = false;
}

ScopedReportSettings::~ScopedReportSettings() {
  ReportConfig& c = LocalStaticConfig<ReportConfig>::Instance();
  c.DisableSample = disable_sample_;
  c.Interval = interval_;
  c.CycleDisableReportPeer = cycle_disable_report_peer_;
  c.SampleCounts[kStatsKindTaskInfo] = task_info_sample_;
  c.EnableForceReport = force_;
}

void ScopedReportSettings::set_cycle_disable_report_peer(bool v) {
  LocalStaticConfig<ReportConfig>::Instance().CycleDisableReportPeer = v;
}

}  // namespace stats_test
}  // namespace zq
