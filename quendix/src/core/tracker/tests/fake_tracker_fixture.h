#ifndef QUENDIX_SRC_CORE_TRACKER_TESTS_FAKE_TRACKER_FIXTURE_H_
#define QUENDIX_SRC_CORE_TRACKER_TESTS_FAKE_TRACKER_FIXTURE_H_

#include <memory>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/tracker/tests/fake_tracker_helper.h"

namespace zq_tracker_test {

// One fake tracker for the suite; each test gets a Context of its own on a
// test-thread loop, with the fcp tracker setting pointed at the fake and put
// back afterwards. Fixtures that add to SetUp/TearDown call these first/last.
class FakeTrackerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tracker_ = new FakeTrackerProc(); }
  static void TearDownTestSuite() {
    delete tracker_;
    tracker_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(tracker_->port(), 0);
    tracker_->Reset();
    saved_ = std::make_unique<zq::TrackerConfig>(zq::TrackerConfig::Instance());
    zq::TrackerConfig::Instance().TrackerFCPURL = tracker_->Url();
    context_ = std::make_unique<zq::Context>(loop_.base());
  }
  void TearDown() override {
    context_.reset();
    if (saved_) zq::TrackerConfig::Instance() = *saved_;
  }

  static inline FakeTrackerProc* tracker_ = nullptr;
  zq_conn_test::TestLoop loop_;
  std::unique_ptr<zq::TrackerConfig> saved_;
  std::unique_ptr<zq::Context> context_;
};

}  // namespace zq_tracker_test

#endif  // QUENDIX_SRC_CORE_TRACKER_TESTS_FAKE_TRACKER_FIXTURE_H_
