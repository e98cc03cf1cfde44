#include "quendix/src/core/base/async_job.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/worker_threads.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"

namespace zq {
namespace {

class AsyncJobTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(WorkerThreads::JoinAll(5000), 0u); }

  // A fixture member, so the loop still exists while TearDown joins the workers.
  zq_conn_test::TestLoop loop_;
};

// The owner deletes the job inside the callback, as the readers' and
// writers' owners do; under ASan any touch of the job after it fails.
TEST_F(AsyncJobTest, CallbackGetsTheWorkResultOrItsStandInWhenTheWorkThrows) {
  struct Case {
    const char* name;
    std::function<int()> work;
    int want;
  };
  const Case cases[] = {
      {"value", [] { return 7; }, 7},
      {"throws", []() -> int { throw std::runtime_error("hook failed"); }, -1},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* job = new AsyncJob<int>(loop_.base());
    std::vector<int> got;
    job->Start("ZQThread-AJ", c.work, /*if_thrown=*/-1, [&](int r) {
      got.push_back(r);
      EXPECT_FALSE(job->busy());
      delete job;
    });
    EXPECT_TRUE(job->busy());
    EXPECT_TRUE(got.empty()) << "the callback ran inside Start";
    ASSERT_TRUE(loop_.RunUntil([&] { return !got.empty(); }));
    loop_.RunFor(20);
    EXPECT_EQ(got, std::vector<int>{c.want});
  }
}

TEST_F(AsyncJobTest, DeadlineFirstCancelsOnceDropsTheLateResultAndStaysBusy) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Shared with the work: a failed ASSERT below destroys `release`, which wakes the wait while
  // this test's locals are going away.
  auto seen_cancelled = std::make_shared<std::atomic<bool>>(false);
  AsyncJob<int> job(loop_.base());
  std::vector<int> got;
  int done_calls = 0;
  job.Start(
      "ZQThread-AJ",
      [gate, flag = job.cancelled_flag(), seen_cancelled] {
        gate.wait();
        seen_cancelled->store(flag->load());
        return 5;
      },
      -1, [&](int r) { got.push_back(r); },
      [&] {
        ++done_calls;
        // Runs when the work ends, even after a cancel; the check keeps 5 from following the -2
        // already delivered.
        if (!job.cancelled()) job.Finish(job.TakeResult());
      });
  // The work cannot end before the gate opens, so the deadline is sure to come first.
  job.StartDeadline(/*timeout_ms=*/0, [&] { job.Cancel(-2); });
  ASSERT_TRUE(loop_.RunUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<int>{-2});
  EXPECT_TRUE(job.cancelled());
  release.set_value();
  ASSERT_TRUE(loop_.RunUntil([&] { return done_calls == 1; }));
  loop_.RunFor(20);
  EXPECT_TRUE(seen_cancelled->load()) << "the work sees the deadline has passed";
  EXPECT_EQ(got, std::vector<int>{-2}) << "the late result reaches nobody";
  EXPECT_TRUE(job.busy()) << "nothing new starts beside a cancelled job";
}

TEST_F(AsyncJobTest, WorkFirstStopsTheDeadline) {
  AsyncJob<int> job(loop_.base());
  std::vector<int> got;
  int deadlines = 0;
  job.Start("ZQThread-AJ", [] { return 3; }, -1, [&](int r) { got.push_back(r); });
  job.StartDeadline(/*timeout_ms=*/100, [&] { ++deadlines; });
  ASSERT_TRUE(loop_.RunUntil([&] { return !got.empty(); }));
  // Runs well past the 100 ms deadline, so a timer left armed would be counted.
  loop_.RunFor(250);
  EXPECT_EQ(got, std::vector<int>{3});
  EXPECT_EQ(deadlines, 0);
  EXPECT_FALSE(job.busy());
  EXPECT_FALSE(job.cancelled());
}

TEST_F(AsyncJobTest, DestroyedWhileTheWorkRunsNeverCallsBack) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> work_ended{false};
  bool called = false;
  {
    AsyncJob<int> job(loop_.base());
    job.Start("ZQThread-AJ",
              [gate, &work_ended] {
                gate.wait();
                work_ended = true;
                return 1;
              },
              -1, [&](int) { called = true; });
    // The loop has not run since Start, so the result and the deadline are both still pending when
    // the scope ends.
    job.StartDeadline(/*timeout_ms=*/10, [&] { called = true; });
  }
  release.set_value();
  ASSERT_TRUE(loop_.RunUntil([&] { return work_ended.load(); }));
  // `work_ended` is set before the work returns; the extra 50 ms leave time for a late result and
  // the 10 ms deadline.
  loop_.RunFor(50);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zq
