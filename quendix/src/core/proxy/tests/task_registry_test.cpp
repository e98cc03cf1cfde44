// The task registry on a real loop: the reuse rule of the per-id kinds in
// both of its forms, removal from inside a task through the graveyard, and
// the order of a disable.
#include "quendix/src/core/proxy/task_registry.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/src/core/proxy/proxy_task.h"
#include "quendix/src/core/proxy/stream_session.h"

namespace zq {
namespace {

// Borrowed pointer to the running fixture's destruction log. The fixture sets it before the test
// body and clears it after dropping the registry, so a fake task destroyed in between leaves its
// name there, and the tests read destruction order from that log.
std::vector<std::string>* g_destroyed = nullptr;

class FakeTask : public ProxyTask, public StreamSession {
 public:
  FakeTask(const TaskArgs& args, int serial)
      : ProxyTask(args.kind, args.task_id, args.session_id), serial_(serial) {}
  ~FakeTask() override {
    // Kind name plus serial identifies one object, for example "PureTask1". The null check covers
    // a task that dies while no fixture has its log installed.
    if (g_destroyed) g_destroyed->push_back(TaskKindName(kind()) + std::to_string(serial_));
  }
  int32_t state() const override { return state_; }
  void Start(TaskRequest&&, const MediaInfo&) override {}
  void Reset() override { ++resets_; }
  StreamSession* AsStreamSession() override { return this; }
  std::string playlist_task_id() const override { return task_id(); }

  // Creation order within the current registry, starting at 1; tests use it to recognise a task.
  int serial_;
  int32_t state_ = 1;  // busy until a test frees it
  int resets_ = 0;
};

class TaskRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { g_destroyed = &destroyed_; }
  // The registry goes first, while the log pointer is still set, so tasks that die with it still
  // write to a live vector.
  void TearDown() override {
    registry_.reset();
    g_destroyed = nullptr;
  }

  // Requests a task under one fixed id, so tasks added beforehand must use "h/a.mp4" as well to be
  // candidates for reuse. The downcast holds because the fixture's factory makes nothing but
  // FakeTask.
  FakeTask* Take(TaskKind kind, const TaskRegistry::ReusePolicy& policy, int64_t limit,
                 bool* created) {
    TaskArgs args;
    args.task_id = "h/a.mp4";
    return static_cast<FakeTask*>(registry_->FindOrCreate(kind, args, limit, policy, created));
  }

  // Declared before the registry, which is built on its base and must not outlive it; members are
  // destroyed in reverse order.
  zq_conn_test::TestLoop loop_;
  std::vector<std::string> destroyed_;
  int serial_ = 0;
  // The factory increments before use, so the first task gets serial 1 and 0 stays available to
  // mean "a new one" in the reuse table.
  std::unique_ptr<TaskRegistry> registry_ = std::make_unique<TaskRegistry>(
      loop_.base(), [this](TaskArgs args) { return std::make_unique<FakeTask>(args, ++serial_); });
};

TEST_F(TaskRegistryTest, ReuseRuleTable) {
  // Left at its defaults, which the table expects to pick the last free task and not to reset at
  // the limit.
  TaskRegistry::ReusePolicy last_free;
  TaskRegistry::ReusePolicy first_free_reset;
  first_free_reset.take_last_free = false;
  first_free_reset.reset_at_limit = true;
  struct Case {
    const char* name;
    const TaskRegistry::ReusePolicy* policy;
    // Listed in creation order, so the entry at index i belongs to serial i + 1.
    std::vector<int32_t> states;  // of the id's tasks before the request
    int64_t limit;
    int want;  // serial of the chosen task; 0 = a new one
    bool reset;
  };
  // With states {0, 1, 0} serials 1 and 3 are free: the default policy takes 3, the other takes 1.
  // With {1, 1} nothing is free: limit 3 leaves room for a new task, while limit 2 is already
  // reached and hands back serial 1.
  const Case cases[] = {
      {"no task: new", &last_free, {}, 10, 0, false},
      {"last free of several", &last_free, {0, 1, 0}, 10, 3, false},
      {"first free of several", &first_free_reset, {0, 1, 0}, 10, 1, false},
      {"all busy below the limit: new", &last_free, {1, 1}, 3, 0, false},
      {"all busy at the limit: the oldest", &last_free, {1, 1}, 2, 1, false},
      {"at the limit the oldest is reset", &first_free_reset, {1, 1}, 2, 1, true},
      {"limit 0: no limit", &last_free, {1, 1, 1}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per row keeps earlier tasks out of the count, and the serial restarts
    // before the first Add so that the expected numbers hold.
    registry_ = std::make_unique<TaskRegistry>(
        loop_.base(), [this](TaskArgs args) { return std::make_unique<FakeTask>(args, ++serial_); });
    serial_ = 0;
    bool created = false;
    for (int32_t state : c.states) {
      TaskArgs args;
      args.task_id = "h/a.mp4";
      static_cast<FakeTask*>(registry_->Add(TaskKind::kPure, args))->state_ = state;
    }
    FakeTask* task = Take(TaskKind::kPure, *c.policy, c.limit, &created);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(created, c.want == 0);
    EXPECT_EQ(task->kind(), TaskKind::kPure);
    if (c.want == 0) {
      // A new task follows the prepared ones: three busy tasks with limit 0 give serial 4.
      EXPECT_EQ(task->serial_, static_cast<int>(c.states.size()) + 1);
    } else {
      EXPECT_EQ(task->serial_, c.want);
    }
    EXPECT_EQ(task->resets_, c.reset ? 1 : 0);
    // Reuse must leave the count unchanged; only a created task raises it.
    EXPECT_EQ(registry_->Count(TaskKind::kPure), c.states.size() + (created ? 1 : 0));
  }
}

TEST_F(TaskRegistryTest, DownloadTasksAreFreeOnlyWhenClosed) {
  TaskArgs args;
  args.task_id = "h/a.bin";
  FakeTask* down = static_cast<FakeTask*>(registry_->Add(TaskKind::kGuruDown, args));
  // State 0, which frees a kPure task, does not free a download task.
  down->state_ = 0;
  EXPECT_FALSE(TaskRegistry::IsFree(*down));
  down->state_ = 4;
  EXPECT_TRUE(TaskRegistry::IsFree(*down));
  FakeTask* chunk = static_cast<FakeTask*>(registry_->Add(TaskKind::kPureChunk, args));
  chunk->state_ = 0;
  EXPECT_FALSE(TaskRegistry::IsFree(*chunk)) << "no package known";
}

// Every kind's free state: the download kinds only when closed (4 and 5),
// the package task never without a package, the others at 0.
TEST_F(TaskRegistryTest, EachKindIsFreeInItsOwnState) {
  struct Case {
    TaskKind kind;
    // Indexed directly by the state value, so the loop below must stay within 0 to 5.
    bool free_at[6];  // states 0..5
  };
  const Case cases[] = {
      {TaskKind::kPure, {true, false, false, false, false, false}},
      {TaskKind::kPureChunk, {false, false, false, false, false, false}},
      {TaskKind::kStellarGuru, {true, false, false, false, false, false}},
      {TaskKind::kGuruPlay, {true, false, false, false, false, false}},
      {TaskKind::kGuruDown, {false, false, false, false, true, false}},
      {TaskKind::kGuruMix, {false, false, false, false, false, true}},
      {TaskKind::kGuruHls, {true, false, false, false, false, false}},
      {TaskKind::kGuruDash, {true, false, false, false, false, false}},
      {TaskKind::kHead, {true, false, false, false, false, false}},
  };
  TaskArgs args;
  args.task_id = "h/a.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(TaskKindName(c.kind));
    // Earlier rows' tasks stay registered; this does no harm, as IsFree is static and judges just
    // the task passed in.
    FakeTask* task = static_cast<FakeTask*>(registry_->Add(c.kind, args));
    for (int32_t state = 0; state < 6; ++state) {
      task->state_ = state;
      EXPECT_EQ(TaskRegistry::IsFree(*task), c.free_at[state]) << "state " << state;
    }
  }
}

// A task removed from inside itself lives until the next loop turn.
TEST_F(TaskRegistryTest, RemovedTasksDieOnTheNextTurn) {
  TaskArgs args;
  args.task_id = "h/a.mp4";
  ProxyTask* a = registry_->Add(TaskKind::kPure, args);
  // Serial 2 stays behind under the same id, showing that Remove takes out one object and not the
  // whole id.
  registry_->Add(TaskKind::kPure, args);
  args.task_id = "h/list.m3u8";
  ProxyTask* hls = registry_->Add(TaskKind::kGuruHls, args);
  registry_->Remove(a);
  registry_->Remove(hls);
  // Removal shows in the count at once, although the destructors have not run yet.
  EXPECT_EQ(registry_->Count(TaskKind::kPure), 1u);
  EXPECT_EQ(registry_->Find(TaskKind::kGuruHls, ""), nullptr);
  EXPECT_TRUE(destroyed_.empty()) << "still inside the caller's turn";
  EXPECT_EQ(registry_->graveyard_size(), 2u);
  loop_.RunFor(20);
  EXPECT_EQ(destroyed_, (std::vector<std::string>{"PureTask1", "GuruHlsTask3"}));
  // Takes out the remaining serial 2; its destructor also waits for the loop, which brings the log
  // to three entries.
  registry_->Delete(TaskKind::kPure, "h/a.mp4", nullptr);
  EXPECT_TRUE(registry_->empty());
  loop_.RunFor(20);
  EXPECT_EQ(destroyed_.size(), 3u);
}

// Freed memory goes back once, a little after the last running task stopped
// (its deletion comes much later), and again when no task is left.
TEST_F(TaskRegistryTest, MemoryGoesBackOnceTheLastRunningTaskStopped) {
  int idle = 0;
  registry_->set_on_idle([&] { ++idle; });
  TaskArgs args;
  args.task_id = "h/a.mp4";
  auto* a = static_cast<FakeTask*>(registry_->Add(TaskKind::kPure, args));
  args.task_id = "h/b.mp4";
  auto* b = static_cast<FakeTask*>(registry_->Add(TaskKind::kPure, args));
  a->state_ = 0;
  registry_->NoteStopped();
  // Waits past the trim delay, so a callback wrongly scheduled by the first stop would have fired
  // by now.
  loop_.RunFor(TaskRegistry::kStopTrimMs + 300);
  EXPECT_EQ(idle, 0) << "another task still runs";

  b->state_ = 0;
  registry_->NoteStopped();
  // The repeated call must not lead to a second callback; the further full delay waited out below
  // would reveal one.
  registry_->NoteStopped();
  ASSERT_TRUE(loop_.RunUntil([&] { return idle != 0; }, TaskRegistry::kStopTrimMs + 3000));
  loop_.RunFor(TaskRegistry::kStopTrimMs + 300);
  EXPECT_EQ(idle, 1);

  registry_->Delete(TaskKind::kPure, "h/a.mp4", nullptr);
  loop_.RunFor(20);
  EXPECT_EQ(idle, 1) << "a task is left";
  // Emptying the registry triggers the callback by itself, with no NoteStopped call.
  registry_->Delete(TaskKind::kPure, "h/b.mp4", nullptr);
  ASSERT_TRUE(loop_.RunUntil([&] { return idle == 2; }, 1000));
}

// Disabling buries everything; the tasks die on the next turn in the order
// of the destructor (download kinds first, default tasks last).
TEST_F(TaskRegistryTest, BuryAllKeepsTheDestructionOrder) {
  TaskArgs args;
  args.task_id = "x";
  // Added in an order unlike the expected one, so the serials in the log (3, 4, 5, 2, 1) prove
  // that kind, not age, decides who dies first.
  for (TaskKind kind : {TaskKind::kPure, TaskKind::kHead, TaskKind::kGuruDown,
                        TaskKind::kGuruDash, TaskKind::kStellarGuru}) {
    registry_->Add(kind, args);
  }
  registry_->BuryAll(nullptr);
  EXPECT_TRUE(registry_->empty());
  EXPECT_TRUE(destroyed_.empty());
  loop_.RunFor(20);
  EXPECT_EQ(destroyed_, (std::vector<std::string>{"GuruDownTask3", "GuruDashTask4",
                                                  "StellarGuruTask5", "HeadTask2", "PureTask1"}));
}

}  // namespace
}  // namespace zq
