#include "quendix/netlib/event/event_async.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <thread>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"

namespace zq {
namespace {

class EventAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, base_.base());
    // Bounds every Run of these tests.
    ASSERT_EQ(0, guard_.Init(base_.base(), [this] {
      timed_out_ = true;
      base_.Break();
    }));
    ASSERT_EQ(0, guard_.Start(30000, 0));  // far beyond any wait on a loaded machine
  }

  EventBase base_;
  EventTimer guard_;
  bool timed_out_ = false;
};

TEST_F(EventAsyncTest, InitCodesAndUnbound) {
  auto noop = [] {};
  EventAsync async;
  EXPECT_EQ(-1, async.Activate());
  EXPECT_EQ(-1, async.Start());
  EXPECT_EQ(0, async.Stop());
  EXPECT_EQ(-1, async.Init(nullptr, noop));
  EXPECT_EQ(-2, async.Init(base_.base(), nullptr));
  EXPECT_EQ(0, async.Init(base_.base(), noop));
  EXPECT_EQ(0, async.Start());
  EXPECT_EQ(-3, async.Init(base_.base(), noop));
  async.Release();
  EXPECT_EQ(-1, async.Activate());
  EXPECT_EQ(-1, async.Start());
}

TEST_F(EventAsyncTest, ActivationFromAnotherThreadWakesSleepingLoop) {
  std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  int runs = 0;
  EventAsync async;
  ASSERT_EQ(0, async.Init(base_.base(), [&] {
    ++runs;
    ran_on = std::this_thread::get_id();
    base_.Break();
  }));
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop is asleep by now
    EXPECT_EQ(0, async.Activate());
  });
  auto start = std::chrono::steady_clock::now();
  base_.Run(EVLOOP_NO_EXIT_ON_EMPTY);
  other.join();
  EXPECT_FALSE(timed_out_);
  EXPECT_EQ(1, runs);
  EXPECT_EQ(loop_thread, ran_on);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(EventAsyncTest, ActivationsBeforeTheRunCollapse) {
  int runs = 0;
  EventAsync async;
  ASSERT_EQ(0, async.Init(base_.base(), [&] { ++runs; }));
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(0, async.Activate());
  });
  other.join();
  EXPECT_EQ(0, async.Activate());
  EXPECT_EQ(0, base_.ExitAfter(30));
  base_.Run(0);
  EXPECT_EQ(1, runs);
}

TEST_F(EventAsyncTest, StopCancelsAndDestroyInsideCallbackIsSafe) {
  int cancelled_runs = 0;
  EventAsync cancelled;
  ASSERT_EQ(0, cancelled.Init(base_.base(), [&] { ++cancelled_runs; }));
  ASSERT_EQ(0, cancelled.Activate());
  EXPECT_EQ(0, cancelled.Stop());

  auto owned = std::make_shared<EventAsync>();
  int runs = 0;
  ASSERT_EQ(0, owned->Init(base_.base(), [&] {
    ++runs;
    owned.reset();
  }));
  ASSERT_EQ(0, owned->Activate());
  EXPECT_EQ(0, base_.ExitAfter(30));
  base_.Run(0);
  EXPECT_EQ(0, cancelled_runs);
  EXPECT_EQ(1, runs);
  EXPECT_EQ(nullptr, owned);
}

// Many threads post into a queue and activate; the loop drains everything.
TEST_F(EventAsyncTest, ProducerThreadsDrainedByOwnerQueue) {
  constexpr int kThreads = 4, kPosts = 500;
  std::atomic<int> posted{0};
  int drained = 0;
  EventAsync async;
  ASSERT_EQ(0, async.Init(base_.base(), [&] {
    drained = posted.load();
    if (drained == kThreads * kPosts) base_.Break();
  }));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) {
        ++posted;
        async.Activate();
      }
    });
  }
  base_.Run(EVLOOP_NO_EXIT_ON_EMPTY);
  for (auto& th : threads) th.join();
  EXPECT_FALSE(timed_out_);
  EXPECT_EQ(kThreads * kPosts, drained);
}

// Work finished on another thread (the report store's file reads and writes,
// chunk decodes) wakes a loop whose base may lack thread support: one made
// before libevent's locking was switched on, or one that opted out of it.
// An activation that changed such a base's active queue from the other
// thread once left its count of active events wrong, and one loop call then
// spun for minutes, polling with a zero timeout and finding nothing to run.
TEST(EventAsyncUnlockedBase, ActivationsFromAnotherThreadNeverWedgeTheLoop) {
  using Clock = std::chrono::steady_clock;
  event_config* config = event_config_new();
  ASSERT_NE(nullptr, config);
  event_config_set_flag(config, EVENT_BASE_FLAG_NOLOCK);
  event_base* base = event_base_new_with_config(config);
  event_config_free(config);
  ASSERT_NE(nullptr, base);
  {
    int runs = 0;
    EventAsync async;
    ASSERT_EQ(0, async.Init(base, [&] { ++runs; }));
    EventTimer tick;  // makes every loop call return soon
    ASSERT_EQ(0, tick.Init(base, [] {}));
    ASSERT_EQ(0, tick.Start(5, 5));
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    // A wedged loop call never comes back to the test: end the process then.
    std::thread watchdog([&] {
      const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
      while (!done && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!done) {
        std::fprintf(stderr, "a loop call on the unlocked base did not return\n");
        std::_Exit(1);
      }
    });
    std::thread producer([&] {
      while (!stop) async.Activate();
    });
    const Clock::time_point start = Clock::now();
    Clock::duration worst{};
    while (Clock::now() - start < std::chrono::seconds(3)) {
      const Clock::time_point before = Clock::now();
      event_base_loop(base, EVLOOP_ONCE);
      worst = std::max(worst, Clock::now() - before);
    }
    stop = true;
    producer.join();
    done = true;
    watchdog.join();
    EXPECT_GT(runs, 0);
    EXPECT_LT(worst, std::chrono::seconds(1));
  }
  event_base_free(base);
}

}  // namespace
}  // namespace zq
