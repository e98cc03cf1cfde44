#ifndef QUENDIX_SRC_CORE_STATS_TESTS_STATS_TEST_HELPER_H_
#define QUENDIX_SRC_CORE_STATS_TESTS_STATS_TEST_HELPER_H_

#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/report/report_manager.h"

namespace zq {
namespace stats_test {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

JsonPtr Parse(const std::string& text);
// Member names in their printed order.
std::vector<std::string> Keys(const cJSON* object);
// The number under key; NaN when it is missing or not a number.
double Num(const cJSON* object, const char* key);
std::string Str(const cJSON* object, const char* key);

// A virtual steady clock that records hand to their meters.
struct FakeClock {
  uint64_t now_ms = 1000;
  std::function<uint64_t()> fn() {
    return [this] { return now_ms; };
  }
};

// Keeps every record the report manager is given (no sampling, no merging
// while a test runs) and restores the settings afterwards; tests may change
// the sampling of "ti" and the force bits meanwhile.
class ScopedReportSettings {
 public:
  ScopedReportSettings();
  ~ScopedReportSettings();
  void set_cycle_disable_report_peer(bool v);

 private:
  bool disable_sample_;
  uint64_t interval_;
  bool cycle_disable_report_peer_;
  int32_t task_info_sample_;
  uint16_t force_;
};

// A Context on a test loop that keeps every record; Reports() gives those of
// kind `Kind` (the Context's own configuration records are not the test's).
template <int Kind>
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override { context_ = std::make_unique<Context>(loop_.base()); }
  void TearDown() override { context_.reset(); }

  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const ReportRecord& r : context_->report_manager_->records()) {
      if (r.kind == Kind) out.push_back(r.payload);
    }
    return out;
  }

  ScopedReportSettings settings_;
  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
};

}  // namespace stats_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_TESTS_STATS_TEST_HELPER_H_
