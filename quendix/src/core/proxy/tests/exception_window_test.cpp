// The exception-redirect window in virtual time; its close on a real timer.
#include "quendix/src/core/proxy/exception_window.h"

#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"

namespace zq {
namespace {

TEST(ExceptionWindow, OpensOnMaxCountWithinTheTimeout) {
  struct Case {
    const char* name;
    uint64_t max_count;
    std::vector<uint64_t> stamps;  // ms
    bool open;
  };
  // A span of exactly 30000 ms still opens. At 40001 the stamp 0 has dropped out, leaving two of
  // the three needed; at 41000 the stamps 20000, 40000 and 41000 span 21000 ms, so the window
  // opens.
  const Case cases[] = {
      {"off", 0, {0, 1, 2, 3}, false},
      {"three within 30 s", 3, {0, 10000, 30000}, true},
      {"spread over more than 30 s", 3, {0, 20000, 40001}, false},
      {"old stamps drop out", 3, {0, 20000, 40000, 41000}, true},
      {"one is enough with a count of 1", 1, {5}, true},
  };
  zq_conn_test::TestLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExceptionWindow window(loop.base());
    bool opened = false;
    // Record stands left of the || so that it runs for every stamp; the other way round, an
    // opening would skip the stamps after it.
    for (uint64_t t : c.stamps) opened = window.Record(t, c.max_count, 30000, 120000) || opened;
    EXPECT_EQ(window.open(), c.open);
    EXPECT_EQ(opened, c.open);
    if (c.open) {
      EXPECT_EQ(window.stamp_count(), 0u) << "an opening starts the count afresh";
    }
  }
}

TEST(ExceptionWindow, ClosesAfterTheRecoveryTime) {
  zq_conn_test::TestLoop loop;
  ExceptionWindow window(loop.base());
  ASSERT_TRUE(window.Record(0, 1, 30000, 50));
  EXPECT_TRUE(window.open());
  EXPECT_TRUE(loop.RunUntil([&] { return !window.open(); }, 2000));
  // Stopped, the window stays open.
  ASSERT_TRUE(window.Record(0, 1, 30000, 50));
  // The 150 ms that follow are three times the recovery time, enough for a timer still running to
  // close the window.
  window.Stop();
  loop.RunFor(150);
  EXPECT_TRUE(window.open());
}

}  // namespace
}  // namespace zq
