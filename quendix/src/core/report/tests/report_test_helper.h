#ifndef QUENDIX_SRC_CORE_REPORT_TESTS_REPORT_TEST_HELPER_H_
#define QUENDIX_SRC_CORE_REPORT_TESTS_REPORT_TEST_HELPER_H_

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/stats_base.h"
#include "quendix/src/core/tests/python_service.h"

namespace zq {
namespace test {

// Puts the report settings singleton back to its defaults now and when it
// goes, so tests that change it don't leak into each other.
class ScopedReportConfig {
 public:
  ScopedReportConfig() { Reset(); }
  ~ScopedReportConfig() { Reset(); }
  ReportConfig& operator*() { return LocalStaticConfig<ReportConfig>::Instance(); }
  ReportConfig* operator->() { return &LocalStaticConfig<ReportConfig>::Instance(); }
  static void Reset();
};

// Keeps every statistics record and uploads none while a test runs.
inline void HoldReports() {
  ReportConfig& report = LocalStaticConfig<ReportConfig>::Instance();
  report.DisableSample = true;
  report.Interval = 3600000;
}

// A record with a chosen kind and payload that counts the manager's calls.
class FakeRecord : public StatsBase {
 public:
  FakeRecord(int kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  ReportRecord ToJson() override {
    ++to_json_calls;
    if (throw_in_to_json) throw std::runtime_error("record exploded");
    return ReportRecord{payload_, kind_};
  }
  int Kind() const override {
    ++kind_calls;
    return kind_;
  }
  void Reset() override { ++reset_calls; }

  void set_payload(std::string payload) { payload_ = std::move(payload); }

  mutable int kind_calls = 0;
  int to_json_calls = 0;
  int reset_calls = 0;
  bool throw_in_to_json = false;

 private:
  int kind_;
  std::string payload_;
};

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;
JsonPtr ParseJson(const std::string& text);

// Lower-case hex, as openssl enc takes keys and IVs.
std::string Hex(const std::string& bytes);

// The member names of a JSON object, in document order.
std::vector<std::string> KeysOf(const cJSON* object);

}  // namespace test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_TESTS_REPORT_TEST_HELPER_H_
