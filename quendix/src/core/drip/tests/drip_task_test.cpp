// The Drip task's rate windows: integer mean and truncated deviation, the
// caller's prior deviation kept when the variance is 0, the window bounded
// by its sample count.
#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/drip/drip_task.h"

namespace zq {
namespace {

TEST(DripTaskRates, WindowStats) {
  struct Case {
    const char* name;
    std::deque<uint64_t> window;
    uint64_t mean;
    uint64_t deviation;
  };
  const Case cases[] = {
      {"spread", {100, 200, 300}, 200, 81},  // variance 6666
      {"flat keeps the prior deviation", {5, 5}, 5, 7},
      {"empty keeps both", {}, 9, 7},
      {"integer mean", {1, 2}, 1, 7},  // variance (0 + 1) / 2 = 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t mean = 9, deviation = 7;
    DripTask::GetWindowStats(c.window, &mean, &deviation);
    EXPECT_EQ(mean, c.mean);
    EXPECT_EQ(deviation, c.deviation);
  }
}

TEST(DripTaskRates, WindowKeepsTheNewestSamples) {
  zq_conn_test::TestLoop loop;
  Context context(loop.base());
  auto config = std::make_shared<DripConfig>("drip");
  config->rate_max_samples = 2;
  DripTask task(&context, config, nullptr, "[T]");
  std::deque<uint64_t> w;
  for (uint64_t v : {10, 20, 30}) task.AddRateSample(w, v);
  EXPECT_EQ(w, (std::deque<uint64_t>{20, 30}));
  EXPECT_EQ(task.GetRecvSpeed(), 0u);
  EXPECT_EQ(task.GetKind(), 0);
  EXPECT_EQ(task.GetAverageRequestChunkCount(), 0.0);
}

}  // namespace
}  // namespace zq
