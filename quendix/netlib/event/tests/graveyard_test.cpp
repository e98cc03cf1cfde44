#include "quendix/netlib/event/graveyard.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"

namespace zq {
namespace graveyard_test {

// Appends its name to a shared log when destroyed.
class Tombstone {
 public:
  Tombstone(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  virtual ~Tombstone() { log_->push_back(name_); }

 protected:
  std::vector<std::string>* log_;
  std::string name_;
};

class OtherTombstone : public Tombstone {
 public:
  using Tombstone::Tombstone;
  ~OtherTombstone() override { log_->push_back("other:" + name_); }
};

// Its destructor buries a second object into the same graveyard.
class Burier {
 public:
  Burier(std::vector<std::string>* log, Graveyard* graveyard) : log_(log), graveyard_(graveyard) {}
  ~Burier() {
    log_->push_back("burier begins");
    graveyard_->Bury(std::make_unique<Tombstone>(log_, "buried by burier"));
    log_->push_back("burier ends");
  }

 private:
  std::vector<std::string>* log_;
  Graveyard* graveyard_;
};

// Removes itself from its owner inside its own timer callback, then keeps
// using its members: only safe when the graveyard waits for the next turn.
class SelfRemover {
 public:
  SelfRemover(event_base* base, Graveyard* graveyard, std::unique_ptr<SelfRemover>* slot,
              bool* destroyed, bool* alive_after_bury)
      : graveyard_(graveyard), slot_(slot), destroyed_(destroyed), alive_after_bury_(alive_after_bury) {
    timer_.Init(base, [this] { OnTimer(); });
    timer_.Start(0);
  }
  ~SelfRemover() { *destroyed_ = true; }

 private:
  void OnTimer() {
    graveyard_->Bury(std::move(*slot_));
    ++calls_after_bury_;
    *alive_after_bury_ = !*destroyed_ && calls_after_bury_ == 1;
  }

  EventTimer timer_;
  Graveyard* graveyard_;
  std::unique_ptr<SelfRemover>* slot_;
  bool* destroyed_;
  bool* alive_after_bury_;
  int calls_after_bury_ = 0;
};

class GraveyardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(nullptr, base_.base()); }
  // One pass of the loop over what is active now; never blocks.
  void Turn() { event_base_loop(base_.base(), EVLOOP_NONBLOCK); }

  EventBase base_;
  std::vector<std::string> log_;
};

TEST_F(GraveyardTest, FreesOnTheNextTurnOldestFirstInOneReap) {
  Graveyard graveyard;
  int reaps = 0;
  ASSERT_EQ(0, graveyard.Init(base_.base(), [&] { ++reaps; }));
  graveyard.Bury(std::make_unique<Tombstone>(&log_, "a"));
  graveyard.Bury(std::unique_ptr<Tombstone>(std::make_unique<OtherTombstone>(&log_, "b")));
  graveyard.Bury(std::unique_ptr<Tombstone>());  // nothing to keep
  graveyard.Bury(std::make_unique<std::string>("no log"));
  graveyard.Bury(std::make_unique<Tombstone>(&log_, "c"));
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(4u, graveyard.size());
  Turn();
  // The base's virtual destructor runs through the buried pointer's type.
  EXPECT_EQ((std::vector<std::string>{"a", "other:b", "b", "c"}), log_);
  EXPECT_TRUE(graveyard.empty());
  EXPECT_EQ(1, reaps);

  // The next burial arms the timer again.
  graveyard.Bury(std::make_unique<Tombstone>(&log_, "d"));
  Turn();
  EXPECT_EQ("d", log_.back());
  EXPECT_EQ(2, reaps);
  Turn();
  EXPECT_EQ(2, reaps);
}

TEST_F(GraveyardTest, SafeToBuryFromInsideTheObjectsOwnCallback) {
  Graveyard graveyard;
  ASSERT_EQ(0, graveyard.Init(base_.base()));
  bool destroyed = false;
  bool alive_after_bury = false;
  std::unique_ptr<SelfRemover> owner_slot;
  owner_slot = std::make_unique<SelfRemover>(base_.base(), &graveyard, &owner_slot, &destroyed,
                                             &alive_after_bury);
  for (int i = 0; i < 3 && !destroyed; ++i) Turn();
  EXPECT_EQ(nullptr, owner_slot);
  EXPECT_TRUE(alive_after_bury);  // members still usable after Bury returned
  EXPECT_TRUE(destroyed);
}

TEST_F(GraveyardTest, WhatADestructorBuriesWaitsForItToEnd) {
  Graveyard graveyard;
  ASSERT_EQ(0, graveyard.Init(base_.base()));
  graveyard.Bury(std::make_unique<Burier>(&log_, &graveyard));
  graveyard.Bury(std::make_unique<Tombstone>(&log_, "after burier"));
  for (int i = 0; i < 3; ++i) Turn();
  EXPECT_EQ((std::vector<std::string>{"burier begins", "burier ends", "after burier",
                                      "buried by burier"}),
            log_);
  EXPECT_TRUE(graveyard.empty());
}

TEST_F(GraveyardTest, OwnerGoneBeforeTheTurnFreesTheRestInOrder) {
  int reaps = 0;
  {
    Graveyard graveyard;
    ASSERT_EQ(0, graveyard.Init(base_.base(), [&] { ++reaps; }));
    graveyard.Bury(std::make_unique<Tombstone>(&log_, "a"));
    graveyard.Bury(std::make_unique<Burier>(&log_, &graveyard));
    graveyard.Bury(std::make_unique<Tombstone>(&log_, "c"));
    EXPECT_TRUE(log_.empty());
  }
  EXPECT_EQ((std::vector<std::string>{"a", "burier begins", "burier ends", "c", "buried by burier"}),
            log_);
  // The pending run died with the graveyard.
  Turn();
  Turn();
  EXPECT_EQ(0, reaps);
  EXPECT_EQ(5u, log_.size());
}

TEST_F(GraveyardTest, ClearAndUnboundKeepUntilAsked) {
  struct Case {
    const char* name;
    bool bind;
  } cases[] = {{"bound", true}, {"unbound", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    int reaps = 0;
    Graveyard graveyard;
    if (c.bind) {
      ASSERT_EQ(0, graveyard.Init(base_.base(), [&] { ++reaps; }));
    }
    graveyard.Bury(std::make_unique<Tombstone>(&log_, "a"));
    graveyard.Bury(std::make_unique<Burier>(&log_, &graveyard));
    if (!c.bind) {
      Turn();
      EXPECT_TRUE(log_.empty());
    }
    graveyard.Clear();
    EXPECT_EQ((std::vector<std::string>{"a", "burier begins", "burier ends", "buried by burier"}),
              log_);
    EXPECT_TRUE(graveyard.empty());
    Turn();
    EXPECT_EQ(c.bind ? 1 : 0, reaps);  // the run Bury asked for still comes, and finds nothing
  }
}

TEST_F(GraveyardTest, SharedObjectsLoseThisReferenceOnTheNextTurn) {
  Graveyard graveyard;
  ASSERT_EQ(0, graveyard.Init(base_.base()));
  auto shared = std::make_shared<Tombstone>(&log_, "shared");
  std::weak_ptr<Tombstone> watch = shared;
  graveyard.Bury(std::move(shared));
  graveyard.Bury(std::shared_ptr<Tombstone>());  // nothing to keep
  EXPECT_EQ(1u, graveyard.size());
  EXPECT_FALSE(watch.expired());
  Turn();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(std::vector<std::string>{"shared"}, log_);
}

// An owner destroyed inside a callback of something it buried hands the
// graveyard's content to the loop: nothing dies with the owner.
TEST_F(GraveyardTest, HandedToTheLoopOutlivesTheGraveyard) {
  struct Case {
    const char* name;
    bool bind;
    bool freed_with_owner;
  } cases[] = {{"loop", true, false}, {"no loop", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    {
      Graveyard graveyard;
      if (c.bind) {
        ASSERT_EQ(0, graveyard.Init(base_.base()));
      }
      graveyard.Bury(std::make_unique<Tombstone>(&log_, "a"));
      graveyard.Bury(std::make_unique<Tombstone>(&log_, "b"));
      graveyard.HandToLoop();
      EXPECT_TRUE(graveyard.empty());
      graveyard.HandToLoop();  // nothing left: no second hand-over
    }
    EXPECT_EQ(c.freed_with_owner ? 2u : 0u, log_.size());
    for (int i = 0; i < 3; ++i) Turn();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), log_);
  }
}

}  // namespace graveyard_test
}  // namespace zq
