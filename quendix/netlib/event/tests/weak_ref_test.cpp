/*
 * Exercises the shared flag behind WeakOwner and WeakRef in three settings: a bare owner that
 * dies, a Caller whose callback may delete it, and a Caller in the middle of its own teardown.
 * Caller follows the ref-before-callback pattern, and Probe lets a test look at a ref while
 * members are being destroyed.
 */
#include "quendix/netlib/event/weak_ref.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace zq {
namespace weak_ref_test {

// Runs `at_death` when destroyed.
struct Probe {
  ~Probe() {
    if (at_death) at_death();
  }
  std::function<void()> at_death;
};

// Calls its callback, then reports whether it may still touch itself.
class Caller {
 public:
  explicit Caller(std::function<void()> cb) : cb_(std::move(cb)) {}
  WeakRef Ref() const { return weak_.Ref(); }

  bool Run() {
    WeakRef self = weak_.Ref();
    // The callback may destroy this object and cb_ with it, so a local copy runs and its captures
    // live until it returns.
    std::function<void()> cb = cb_;
    cb();
    if (!self) return false;
    ++runs_;
    return true;
  }

  int runs_ = 0;
  Probe probe_;  // dies after weak_

 private:
  std::function<void()> cb_;
  WeakOwner weak_;  // last: dies first
};

TEST(WeakRef, TurnsFalseWhenItsOwnerDiesAndOnlyThen) {
  EXPECT_FALSE(WeakRef());

  auto owner = std::make_unique<WeakOwner>();
  WeakRef first = owner->Ref();
  WeakRef copy = first;
  std::vector<WeakRef> many(3, owner->Ref());
  EXPECT_TRUE(first);
  EXPECT_TRUE(copy);
  for (const WeakRef& ref : many) EXPECT_TRUE(ref);

  owner.reset();
  // Every ref outlives the owner safely (ASan checks no freed flag is read).
  EXPECT_FALSE(first);
  EXPECT_FALSE(copy);
  for (const WeakRef& ref : many) EXPECT_FALSE(ref);
  WeakRef moved = std::move(first);
  EXPECT_FALSE(moved);
}

TEST(WeakRef, CallerTellsWhetherItsCallbackDeletedIt) {
  struct Case {
    const char* name;
    bool delete_inside;
    bool want_alive;
  };
  const Case cases[] = {
      {"callback keeps the caller", false, true},
      {"callback deletes the caller", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Caller> caller;
    caller = std::make_unique<Caller>([&] {
      if (c.delete_inside) caller.reset();
    });
    // The result comes from a ref on Run's own stack, so it can be returned after the Caller is
    // gone.
    EXPECT_EQ(c.want_alive, caller.get()->Run());
    EXPECT_EQ(c.want_alive, caller != nullptr);
    EXPECT_EQ(c.want_alive ? 1 : 0, caller ? caller->runs_ : 0);
  }
}

TEST(WeakRef, LastMemberIsGoneWhileTheOtherMembersAreTornDown) {
  bool seen = true;
  {
    Caller caller([] {});
    // Members die in reverse order: weak_ clears the flag, then probe_ runs this. Since seen
    // starts true, false proves that at_death ran.
    caller.probe_.at_death = [&seen, ref = caller.Ref()] { seen = static_cast<bool>(ref); };
  }
  EXPECT_FALSE(seen);
}

}  // namespace weak_ref_test
}  // namespace zq
