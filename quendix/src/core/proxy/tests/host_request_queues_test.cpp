// Host threads push while the network thread's loop drains: every request
// arrives once, in order per thread, and later pushes after a cancel still
// arrive.
#include "quendix/src/core/proxy/host_request_queues.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"

namespace zq {
namespace {

TEST(HostRequestQueues, PushesFromHostThreadsArriveOnce) {
  zq_conn_test::TestLoop loop;
  std::vector<std::string> stops;
  std::vector<std::string> played;
  HostRequestQueues::Preloads preloads;
  // The handlers fill plain containers without a lock, which relies on their running on this
  // thread's loop, where the predicate below reads them too.
  HostRequestQueues queues(
      loop.base(),
      HostRequestQueues::Handlers{
          [&](std::list<std::string> ids) { played.insert(played.end(), ids.begin(), ids.end()); },
          [&](HostRequestQueues::Preloads p) {
            // Preloads may come in several batches, so each is merged by URL instead of replacing
            // the map.
            for (auto& e : p) preloads[e.first] = e.second;
          },
          [&](std::list<std::string> urls) { stops.insert(stops.end(), urls.begin(), urls.end()); }});
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    hosts.emplace_back([&queues, t] {
      for (int i = 0; i < kEach; ++i) {
        queues.PushStop("s" + std::to_string(t) + "/" + std::to_string(i));
        queues.PushPlayed("p" + std::to_string(t));
      }
      queues.PushPreload("u" + std::to_string(t), t, -1);
    });
  }
  // The sizes are compared for equality with 4 * 200 = 800, so a request delivered twice can carry
  // a count past the target and let the wait time out.
  ASSERT_TRUE(loop.RunUntil(
      [&] { return stops.size() == kThreads * kEach && played.size() == kThreads * kEach &&
                   preloads.size() == kThreads; },
      5000));
  for (std::thread& h : hosts) h.join();
  // Each thread's stops in its own order.
  for (int t = 0; t < kThreads; ++t) {
    // Thread 2's stops must read s2/0, s2/1 and so on up to s2/199. A lost or swapped one breaks
    // the comparison, and the final count catches a missing tail.
    int next = 0;
    const std::string prefix = "s" + std::to_string(t) + "/";
    for (const std::string& s : stops) {
      if (s.compare(0, prefix.size(), prefix) != 0) continue;
      EXPECT_EQ(s, prefix + std::to_string(next++));
    }
    EXPECT_EQ(next, kEach);
  }
  EXPECT_EQ(preloads["u2"], std::make_pair(int64_t{2}, int64_t{-1}));
}

TEST(HostRequestQueues, LaterPreloadOfAUrlReplacesAndCancelKeepsTheQueues) {
  zq_conn_test::TestLoop loop;
  std::vector<HostRequestQueues::Preloads> batches;
  int stops = 0;
  HostRequestQueues queues(loop.base(),
                           HostRequestQueues::Handlers{
                               nullptr,
                               [&](HostRequestQueues::Preloads p) { batches.push_back(p); },
                               [&](std::list<std::string> urls) { stops += urls.size(); }});
  // Both pushes come before the loop runs, so they land in one batch with one entry for the URL:
  // (5, 20), not (0, 10).
  queues.PushPreload("u", 0, 10);
  queues.PushPreload("u", 5, 20);
  ASSERT_TRUE(loop.RunUntil([&] { return batches.size() == 1; }));
  EXPECT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0]["u"], std::make_pair(int64_t{5}, int64_t{20}));
  // The loop has not run between this push and the cancel, so "a" is still queued when its wake-up
  // is dropped. The count reaches 2 only if "a" survives and is delivered along with "b".
  queues.PushStop("a");
  queues.CancelPending();
  loop.RunFor(50);
  queues.PushStop("b");
  EXPECT_TRUE(loop.RunUntil([&] { return stops == 2; }, 2000))
      << "a cancelled wake-up leaves its request for the next one";
  queues.PushPlayed("x");  // no handler: dropped quietly
  // The queue is drained in the loop, so without this run the test would end before the null
  // handler was ever reached.
  loop.RunFor(20);
}

}  // namespace
}  // namespace zq
