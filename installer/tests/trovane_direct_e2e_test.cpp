// The real trovane, end to end on the direct road: its own window on an Xvfb
// display, clicked through XTest; the signed download-info request to a
// stand-in service on the production host name (port 443 in the test's own
// network namespace), package files from nginx over TLS, SHA-256
// verification, the sample installer with its hand-off token, the finished
// page, and the sample product installed where the registry store says.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "common/net/tests/net_test_helper.h"
#include "installer/startup.h"
#include "installer/tests/trovane_e2e_helper.h"

namespace {

TEST(TrovaneDirectE2e, WizardInstallsTheSampleProduct) {
  if (net_test::Run("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  ASSERT_TRUE(net_test::World::Get().ok());
  trovane_e2e::WizardWorld world;
  ASSERT_NO_FATAL_FAILURE(world.SetUp());

  trovane_e2e::WizardRun run;
  ASSERT_NO_FATAL_FAILURE(world.RunWizard("e2e_direct_finished.png", &run));
  world.ExpectInstalled(run);
}

// A download-info service that takes the request and never answers in time:
// closing the window must not wait for the request's 30 s time-out. The
// window goes after the stop grace (1 s) and the transfer's abort (libcurl
// looks at the cancel hook at least once a second while it waits), measured
// through helper runs that take their own time on a loaded machine; the
// process follows after the analytics library's fixed flush wait. The
// window also carries the skin's icon.
TEST(TrovaneDirectE2e, ClosingDuringAHeldCheckRequestExitsAtOnce) {
  if (net_test::Run("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  ASSERT_TRUE(net_test::World::Get().ok());
  trovane_e2e::WizardWorld world;
  ASSERT_NO_FATAL_FAILURE(world.SetUp(/*info_delay_s=*/60));

  pid_t trovane = -1;
  ASSERT_NO_FATAL_FAILURE(world.StartWizard(&trovane));
  EXPECT_EQ(world.Tool("icon 30"), 0);
  ASSERT_EQ(world.Tool("click ok0 30"), 0);
  const std::string requests = world.dir() + "/requests.log";
  const bool held = trovane_e2e::WaitFor(
      [&] { return net_test::ReadFile(requests).find("accepted") != std::string::npos; }, 30000);
  EXPECT_TRUE(held) << "the check request never reached the service";
  // Still running on the check page: the request is held.
  EXPECT_EQ(trovane_e2e::WaitExit(trovane, 0), -1);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(world.Tool("close 5"), 0);
  trovane_e2e::WaitFor([&] { return world.Tool("shown 0") != 0; }, 10000);
  const auto window_gone = std::chrono::steady_clock::now() - start;
  const int exit_code = trovane_e2e::WaitExit(trovane, 15000);
  const auto exited = std::chrono::steady_clock::now() - start;
  if (exit_code < 0) {
    kill(trovane, SIGKILL);
    trovane_e2e::WaitExit(trovane, 5000);
  }
  const std::string log = world.StopWizard();
  EXPECT_EQ(exit_code, 0) << log;
  constexpr int kCloseBoundMs = 4000;
  EXPECT_LT(window_gone, std::chrono::milliseconds(kCloseBoundMs)) << log;
  EXPECT_LT(exited, std::chrono::milliseconds(kCloseBoundMs + kFinishWaitMs)) << log;
  // The folder went with the window.
  EXPECT_FALSE(trovane_e2e::Exists(world.download_folder()));
}

}  // namespace
