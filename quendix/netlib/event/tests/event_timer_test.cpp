/*
 * Runs EventTimer on a real loop and checks its result codes, firing order, timing, restarts and
 * destruction from within a callback. RunFor drives the loop under a second timer, guard_, which
 * breaks it when the time is up, so a test can also show that something did not fire. The time
 * checks set lower limits only, as a loaded machine may run a callback late.
 */
#include "quendix/netlib/event/event_timer.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "quendix/netlib/event/event_base.h"

namespace zq {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class EventTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(nullptr, base_.base()); }
  // Runs the loop for at most `ms`.
  void RunFor(uint64_t ms) {
    // Init refuses a timer that is already bound, so guard_ is released first; a test can then
    // call RunFor several times.
    guard_.Release();
    ASSERT_EQ(0, guard_.Init(base_.base(), [this] { base_.Break(); }));
    ASSERT_EQ(0, guard_.Start(ms, 0));
    // The pending guard_ keeps the loop from running out of events, so Run lasts until a Break.
    base_.Run(0);
    guard_.Release();
  }

  // Declared before guard_ and so destroyed after it: the guard's event is freed while its base
  // still exists.
  EventBase base_;
  EventTimer guard_;
};

TEST_F(EventTimerTest, InitCodes) {
  auto noop = [] {};
  struct Case {
    const char* name;
    bool null_base;
    bool empty_callback;
    bool bind_first;
    int want;
  } cases[] = {
      {"ok", false, false, false, 0},
      {"null base", true, false, false, -1},
      {"empty callback", false, true, false, -2},
      {"already bound", false, false, true, -3},
      {"null base wins over empty", true, true, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventTimer timer;
    // Binding once beforehand makes the Init under test the second one, which must return -3.
    if (c.bind_first) {
      ASSERT_EQ(0, timer.Init(base_.base(), noop));
    }
    std::function<void()> cb;
    if (!c.empty_callback) cb = noop;
    EXPECT_EQ(c.want, timer.Init(c.null_base ? nullptr : base_.base(), cb));
  }
}

TEST_F(EventTimerTest, UnboundAndReleased) {
  EventTimer timer;
  EXPECT_EQ(-1, timer.Start(0, 0));
  EXPECT_EQ(-1, timer.Start(5, 5));
  EXPECT_EQ(0, timer.Stop());
  EXPECT_FALSE(timer.IsActive());

  int runs = 0;
  ASSERT_EQ(0, timer.Init(base_.base(), [&] { ++runs; }));
  ASSERT_EQ(0, timer.Start(5, 0));
  // Frees the event with its 5 ms timeout still pending, so the 30 ms run below has nothing to
  // fire.
  timer.Release();
  EXPECT_FALSE(timer.IsActive());
  EXPECT_EQ(-1, timer.Start(0, 0));
  EXPECT_EQ(0, timer.Stop());
  RunFor(30);
  EXPECT_EQ(0, runs);

  // Rebinding keeps working and the new callback replaces the old one.
  int second = 0;
  ASSERT_EQ(0, timer.Init(base_.base(), [&] { ++second; }));
  ASSERT_EQ(0, timer.Start(0, 0));
  RunFor(30);
  EXPECT_EQ(0, runs);
  EXPECT_EQ(1, second);
}

TEST_F(EventTimerTest, SecondInitKeepsFirstCallback) {
  std::vector<int> calls;
  EventTimer timer;
  ASSERT_EQ(0, timer.Init(base_.base(), [&] { calls.push_back(1); }));
  // Init returns before it touches callback_, so only the 1 of the first callback is recorded.
  EXPECT_EQ(-3, timer.Init(base_.base(), [&] { calls.push_back(2); }));
  ASSERT_EQ(0, timer.Start(0, 0));
  RunFor(30);
  EXPECT_EQ(std::vector<int>{1}, calls);
}

TEST_F(EventTimerTest, ZeroDelayRunsOnceOnNextTurnNeverInsideStart) {
  int runs = 0;
  EventTimer timer;
  ASSERT_EQ(0, timer.Init(base_.base(), [&] { ++runs; }));
  EXPECT_EQ(0, timer.Start(0, 0));
  // The second Start drops the pending run before it activates the event again, so both calls
  // together give one run.
  EXPECT_EQ(0, timer.Start(0, 0));
  EXPECT_EQ(0, runs);
  // A zero delay goes through event_active, which sets no timeout for IsActive to find.
  EXPECT_FALSE(timer.IsActive());
  RunFor(50);
  EXPECT_EQ(1, runs);
}

TEST_F(EventTimerTest, ZeroDelayInsideCallbackRunsAfterItReturns) {
  std::vector<int> order;
  EventTimer timer;
  int runs = 0;
  ASSERT_EQ(0, timer.Init(base_.base(), [&] {
    order.push_back(++runs);
    if (runs < 3) {
      ASSERT_EQ(0, timer.Start(0, 0));
      order.push_back(-runs);  // Start returned before the next run
    }
  }));
  ASSERT_EQ(0, timer.Start(0, 0));
  RunFor(100);
  // Runs 1 and 2 each log their number, restart the timer and log the negative; run 3 logs 3 and
  // does not restart. A callback run inside Start would put 2 ahead of -1.
  EXPECT_EQ((std::vector<int>{1, -1, 2, -2, 3}), order);
}

TEST_F(EventTimerTest, IsActive) {
  // Both flags start at the opposite of the expected value, so a callback that never ran fails the
  // checks at the end.
  bool repeating_inside = false;
  bool oneshot_inside = true;
  EventTimer repeating, oneshot;
  ASSERT_EQ(0, repeating.Init(base_.base(), [&] {
    // OnEvent re-arms a repeating timer before calling back, so it counts as active here, while a
    // one-shot timer does not.
    repeating_inside = repeating.IsActive();
    repeating.Stop();
  }));
  ASSERT_EQ(0, oneshot.Init(base_.base(), [&] { oneshot_inside = oneshot.IsActive(); }));

  ASSERT_EQ(0, repeating.Start(0, 10));
  EXPECT_FALSE(repeating.IsActive());
  // Replaces the pending zero-delay run with a timed expiry, which is what makes IsActive true.
  ASSERT_EQ(0, repeating.Start(5, 10));
  EXPECT_TRUE(repeating.IsActive());
  ASSERT_EQ(0, oneshot.Start(5, 0));
  EXPECT_TRUE(oneshot.IsActive());
  RunFor(60);
  EXPECT_TRUE(repeating_inside);
  EXPECT_FALSE(oneshot_inside);
  EXPECT_FALSE(repeating.IsActive());
  EXPECT_FALSE(oneshot.IsActive());
}

TEST_F(EventTimerTest, RepeatsUntilStoppedInsideCallback) {
  int runs = 0;
  EventTimer timer;
  ASSERT_EQ(0, timer.Init(base_.base(), [&] {
    if (++runs == 3) {
      // The next expiry is already armed at this point. Stop removes it, so the rest of the 150 ms
      // brings no fourth run.
      EXPECT_EQ(0, timer.Stop());
    }
  }));
  ASSERT_EQ(0, timer.Start(0, 10));
  RunFor(150);
  EXPECT_EQ(3, runs);
}

TEST_F(EventTimerTest, DelayThenInterval) {
  std::vector<int64_t> at_ms;
  Clock::time_point start;
  EventTimer timer;
  ASSERT_EQ(0, timer.Init(base_.base(), [&] {
    at_ms.push_back(MsSince(start));
    if (at_ms.size() == 3) {
      timer.Stop();
      // Ends RunFor after the third reading; its 1000 ms is only a limit.
      base_.Break();
    }
  }));
  // Taken before Start, so the first reading covers the whole 40 ms delay.
  start = Clock::now();
  ASSERT_EQ(0, timer.Start(40, 15));
  RunFor(1000);
  ASSERT_EQ(3u, at_ms.size());
  EXPECT_GE(at_ms[0], 40);
  // libevent counts the interval from the time it cached for the loop turn, a little before the
  // callback reads the clock, so a gap can come out just under 15 ms.
  EXPECT_GE(at_ms[1] - at_ms[0], 14);
  EXPECT_GE(at_ms[2] - at_ms[1], 14);
}

TEST_F(EventTimerTest, RestartReschedulesAndStopCancels) {
  int64_t fired_ms = -1;
  int runs = 0;
  Clock::time_point start = Clock::now();
  EventTimer timer, stopped;
  ASSERT_EQ(0, timer.Init(base_.base(), [&] {
    ++runs;
    fired_ms = MsSince(start);
  }));
  ASSERT_EQ(0, timer.Start(20, 0));
  ASSERT_EQ(0, timer.Start(80, 0));  // replaces the 20 ms expiry
  int stopped_runs = 0;
  ASSERT_EQ(0, stopped.Init(base_.base(), [&] { ++stopped_runs; }));
  ASSERT_EQ(0, stopped.Start(0, 0));
  EXPECT_EQ(0, stopped.Stop());  // also cancels a pending zero-delay run
  RunFor(200);
  EXPECT_EQ(1, runs);
  EXPECT_GE(fired_ms, 80);
  EXPECT_EQ(0, stopped_runs);
}

TEST_F(EventTimerTest, RestartInsideRepeatingCallbackOverridesRearm) {
  std::vector<int64_t> at_ms;
  Clock::time_point start = Clock::now();
  EventTimer timer;
  ASSERT_EQ(0, timer.Init(base_.base(), [&] {
    at_ms.push_back(MsSince(start));
    // The 5 ms repeat is already armed here. Start drops it and sets the interval to 0, so just
    // one more run follows, about 60 ms later.
    if (at_ms.size() == 1) timer.Start(60, 0);  // one-shot from now on
  }));
  ASSERT_EQ(0, timer.Start(0, 5));
  RunFor(200);
  ASSERT_EQ(2u, at_ms.size());
  // One millisecond less than the delay, as the 60 ms also count from the cached loop time.
  EXPECT_GE(at_ms[1] - at_ms[0], 59);
}

// Most timers are bound and stopped without ever firing: the libevent event
// is made on the first Start only, and a timer that fired, was stopped or
// never ran starts again as a fresh one.
TEST_F(EventTimerTest, EventMadeOnFirstStart) {
  int runs = 0;
  EventTimer timer;
  ASSERT_EQ(0, timer.Init(base_.base(), [&] { ++runs; }));
  EXPECT_EQ(0, timer.Stop());
  EXPECT_FALSE(timer.IsActive());
  EXPECT_FALSE(timer.HasEventForTest());
  // Release clears base_ even though no event was made, which lets the next Init bind the timer
  // again.
  timer.Release();
  ASSERT_EQ(0, timer.Init(base_.base(), [&] { ++runs; }));
  EXPECT_FALSE(timer.HasEventForTest());

  ASSERT_EQ(0, timer.Start(0, 0));
  EXPECT_TRUE(timer.HasEventForTest());
  RunFor(30);
  EXPECT_EQ(1, runs);
  EXPECT_EQ(0, timer.Stop());  // after it fired: nothing to cancel
  ASSERT_EQ(0, timer.Start(5, 0));
  EXPECT_TRUE(timer.IsActive());
  EXPECT_EQ(0, timer.Stop());
  EXPECT_FALSE(timer.IsActive());
  ASSERT_EQ(0, timer.Start(0, 0));
  ASSERT_EQ(0, timer.Start(5, 0));  // the delay-0 run is replaced
  RunFor(60);
  // One run came from the first Start and one from the last; the 5 ms start in between was
  // stopped, and the second zero-delay start was replaced.
  EXPECT_EQ(2, runs);
  EXPECT_FALSE(timer.IsActive());
}

TEST_F(EventTimerTest, OwnerDestroyedInsideCallback) {
  struct Owner {
    EventTimer timer;
    std::vector<int> payload = std::vector<int>(64, 7);
  };
  auto owner = std::make_unique<Owner>();
  int runs = 0;
  // `big` is captured by value and lives inside the callable, so reading it after the reset shows
  // that OnEvent runs its own copy.
  ASSERT_EQ(0, owner->timer.Init(base_.base(), [&, big = std::vector<int>(256, 1)] {
    ++runs;
    // The 5 ms repeat is armed by now; the timer's destructor frees the event, so runs stays at 1.
    owner.reset();
    EXPECT_EQ(256u, big.size());  // the callable outlives its timer
  }));
  ASSERT_EQ(0, owner->timer.Start(0, 5));
  RunFor(50);
  EXPECT_EQ(1, runs);
  EXPECT_EQ(nullptr, owner);
}

}  // namespace
}  // namespace zq
