/*
 * Checks EventBase on real libevent loops: ruling out methods, the results without a base, and the
 * ways a loop ends. Where a loop could wait long, a 30 s timer stays pending and a 20 s upper
 * limit shows that something else ended the run.
 */
#include "quendix/netlib/event/event_base.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "quendix/netlib/event/event_timer.h"

namespace zq {
namespace {

TEST(EventBase, AvoidFlagsSelectMethod) {
  // The last case rules out epoll as well; otherwise epoll could be picked and the check against
  // "poll" would pass without proving anything.
  struct Case {
    int avoid;
    const char* not_method;
  } cases[] = {{0, ""}, {EventBase::kAvoidEpoll, "epoll"},
               {EventBase::kAvoidEpoll | EventBase::kAvoidPoll, "poll"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.avoid);
    EventBase base(c.avoid);
    ASSERT_NE(nullptr, base.base());
    EXPECT_STRNE(c.not_method, event_base_get_method(base.base()));
  }
}

TEST(EventBase, FailedBase) {
  // Linux offers epoll, poll and select; avoiding all leaves no method.
  EventBase base(EventBase::kAvoidSelect | EventBase::kAvoidPoll | EventBase::kAvoidKqueue |
                 EventBase::kAvoidEpoll);
  ASSERT_EQ(nullptr, base.base());
  EXPECT_EQ(-1, base.Run(0));
  EXPECT_EQ(0, base.Break());
  EXPECT_EQ(0, base.ExitAfter(0));
  EventTimer timer;
  EXPECT_EQ(-1, timer.Init(base.base(), [] {}));
}

TEST(EventBase, RunReturnsOneWhenNothingIsLeft) {
  EventBase base;
  // event_base_loop returns 1 when it stops for lack of events, and 0 when it was told to exit, as
  // in the next two tests.
  EXPECT_EQ(1, base.Run(0));
}

TEST(EventBase, ExitAfterZeroRunsActiveCallbacksThenEnds) {
  EventBase base;
  int runs = 0;
  EventTimer soon, later;
  ASSERT_EQ(0, soon.Init(base.base(), [&] { ++runs; }));
  // Adding 100 keeps the callbacks apart in one counter: 1 means only `soon` ran, 101 would mean
  // both.
  ASSERT_EQ(0, later.Init(base.base(), [&] { runs += 100; }));
  ASSERT_EQ(0, soon.Start(0, 0));
  ASSERT_EQ(0, later.Start(30000, 0));
  EXPECT_EQ(0, base.ExitAfter(0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, base.Run(0));
  EXPECT_EQ(1, runs);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20000));  // not waiting for `later`
}

TEST(EventBase, ExitAfterDelay) {
  EventBase base;
  EventTimer keep;
  ASSERT_EQ(0, keep.Init(base.base(), [] {}));
  ASSERT_EQ(0, keep.Start(30000, 0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, base.ExitAfter(1050));  // 1 s and 50 ms
  EXPECT_EQ(0, base.Run(0));
  auto took = std::chrono::steady_clock::now() - start;
  // Neither the 1 s part nor the 50 ms part alone would reach this limit.
  EXPECT_GE(took, std::chrono::milliseconds(1045));
  EXPECT_LT(took, std::chrono::milliseconds(20000));  // not waiting for `keep`
}

TEST(EventBase, BreakFromAnotherThread) {
  EventBase base;
  std::thread other([&] {
    // event_base_loop forgets an earlier break request as it starts, so the pause gives Run time
    // to begin first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, base.Break());
  });
  EventTimer bound;  // bounds the wait if Break never arrives
  ASSERT_EQ(0, bound.Init(base.base(), [&] { base.ExitAfter(0); }));
  ASSERT_EQ(0, bound.Start(30000, 0));
  auto start = std::chrono::steady_clock::now();
  base.Run(EVLOOP_NO_EXIT_ON_EMPTY);
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20000));  // not by `bound`
}

}  // namespace
}  // namespace zq
