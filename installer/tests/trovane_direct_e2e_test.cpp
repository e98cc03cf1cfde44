// The real trovane, end to end on the direct road: its own window on an Xvfb
// display, clicked through XTest; the signed download-info request to a
// stand-in service on the production host name (port 443 in the test's own
// network namespace), package files from nginx over TLS, SHA-256
// verification, the sample installer with its hand-off token, the finished
// page, and the sample product installed where the registry store says.
#include <gtest/gtest.h>

#include "common/net/tests/net_test_helper.h"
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

}  // namespace
