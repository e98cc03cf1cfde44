#include "quendix/netlib/base/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace zq {
namespace {

TEST(WorkerThreads, JoinAllWaitsForEveryJobAndSurvivesThrowingOnes) {
  WorkerThreads::JoinAll(1000);
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    WorkerThreads::Start("ZQTest-" + std::to_string(i), [&finished, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + i));
      ++finished;
      if (i % 2 == 0) throw std::runtime_error("job failed");
    });
  }
  EXPECT_EQ(WorkerThreads::JoinAll(10000), 0u);
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(WorkerThreads::Running(), 0u);
}

TEST(WorkerThreads, StuckJobIsLetGoAfterTheBound) {
  WorkerThreads::JoinAll(1000);
  // Shared with the job, which outlives this test's frame.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    std::atomic<bool> ended{false};
  };
  auto gate = std::make_shared<Gate>();
  WorkerThreads::Start("ZQTest-stuck", [gate] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->cond.wait(lock, [&] { return gate->release; });
    gate->ended = true;
  });
  EXPECT_EQ(WorkerThreads::Running(), 1u);
  EXPECT_EQ(WorkerThreads::JoinAll(50), 1u);
  // Let go: no longer counted, and it still ends on its own.
  EXPECT_EQ(WorkerThreads::Running(), 0u);
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->release = true;
  }
  gate->cond.notify_all();
  for (int i = 0; i < 500 && !gate->ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gate->ended.load());
}

}  // namespace
}  // namespace zq
