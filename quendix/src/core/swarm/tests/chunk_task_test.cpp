/*
 * Checks that detaching a task from its owner empties the six callback slots, runs none of them,
 * and leaves the other three settings as the owner made them.
 */
#include "quendix/src/core/swarm/chunk_task.h"

#include <gtest/gtest.h>

#include <string>

#include "quendix/src/core/swarm/tests/quiet_chunk_task.h"

namespace zq {
namespace chunk_task_test {

// Fills in three methods that do nothing, so the test needs no connection and a changed counter
// can only stem from Unwire.
class IdleChunkTask : public test::QuietChunkTask {
 public:
  int32_t Open(std::string, uint32_t, uint64_t) override { return 0; }
  void Close() override {}
  int32_t Request(uint32_t, uint32_t) override { return 0; }
};

// A dropped source must reach none of its owner's handlers, whichever it
// would call next; what the owner set besides the callbacks stays.
TEST(ChunkTask, UnwireClearsEveryOwnerCallbackAndNothingElse) {
  IdleChunkTask task;
  int calls = 0;
  // The handlers share one counter by reference, so a call to any of them during Unwire would show
  // in the final count.
  task.onReadyCallback_ = [&](uint64_t, uint32_t) { return ++calls; };
  task.onBodyCallback_ = [&](uint32_t, std::string&) { return ++calls; };
  task.onTagBodyCallback_ = [&](uint32_t, std::string&, int32_t) { return ++calls; };
  task.onErrorCallback_ = [&](int32_t) { ++calls; };
  task.onDoneCallback_ = [&] { ++calls; };
  task.onTrackerCallback_ = [&](uint64_t, uint32_t) { return ++calls; };
  task.user_agent_ = "ua";
  task.task_type_ = 7;
  task.ordered_delivery_ = false;

  task.Unwire();

  EXPECT_FALSE(task.onReadyCallback_);
  EXPECT_FALSE(task.onBodyCallback_);
  EXPECT_FALSE(task.onTagBodyCallback_);
  EXPECT_FALSE(task.onErrorCallback_);
  EXPECT_FALSE(task.onDoneCallback_);
  EXPECT_FALSE(task.onTrackerCallback_);
  EXPECT_EQ(0, calls);
  EXPECT_EQ("ua", task.user_agent_);
  EXPECT_EQ(7u, task.task_type_);
  EXPECT_FALSE(task.ordered_delivery_);
}

}  // namespace chunk_task_test
}  // namespace zq
