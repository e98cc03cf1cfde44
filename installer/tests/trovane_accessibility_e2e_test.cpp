// The real trovane as a screen reader meets it: under Xvfb with a private
// D-Bus session and the AT-SPI registry, a pyatspi client finds the
// application, reads each page's buttons, labels and progress bar (role,
// name, bounds checked against a screenshot), presses the wizard's buttons
// through the action interface and follows the download's progress value.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/net/tests/net_test_helper.h"
#include "installer/tests/trovane_e2e_helper.h"
#include "installer/tests/xvfb_server.h"

namespace trovane_e2e {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

void WizardWorld::RunWizardOverBus(const std::string& driver, WizardRun* run, std::string* report,
                                   const std::string& mode) {
  const std::string& d = d_;
  std::string display;
  xvfb_ = xvfb_test::StartXvfb(d + "/xvfb.log", &display);
  ASSERT_GT(xvfb_, 0) << Slurp(d + "/xvfb.log");
  unsetenv("SUDO_UID");
  unsetenv("PKEXEC_UID");
  // One session bus for the registry, trovane and the client; trovane's exit
  // code and the driver's report land in files.
  const std::string script = d + "/bus.sh";
  {
    std::ofstream f(script);
    f << "/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &\n"
      << "L=$!\n"
      // The wizard and the driver each look the accessibility bus up as they
      // start: both wait until the launcher owns its name and answers, or
      // a lookup before it would start a second launcher on the session bus.
      << "for i in $(seq 1 600); do\n"
      << "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
         "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true && break\n"
      << "  sleep 0.1\n"
      << "done\n"
      << "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress "
         ">/dev/null\n"
      << "TMPDIR=" << d << "/tmp " << kBin << "trovane >>" << d << "/trovane.out 2>&1 &\n"
      << "T=$!\n"
      << "/usr/bin/python3 " << driver << " " << display << " " << d << " " << kBin << "trovane_e2e_tool '"
      << mode << "' " << kWindowWaitS << " >" << d
      << "/report.json 2>" << d << "/driver.err\n"
      << "echo $? >" << d << "/driver.rc\n"
      // A sanitizer build's wizard spends seconds in the leak check at exit.
      << "for i in $(seq 1 " << 100 * net_test::kSlowBuildScale
      << "); do kill -0 $T 2>/dev/null || break; sleep 0.1; done\n"
      << "kill -9 $T 2>/dev/null\n"
      << "wait $T; echo $? >" << d << "/trovane.rc\n"
      << "kill $L 2>/dev/null\n";
  }
  pid_t bus = Spawn({"dbus-run-session", "--", "bash", script}, {"DISPLAY=" + display}, d + "/bus.out");
  // Four minutes once the window is up, however long its start took.
  int rc = WaitExit(bus, 210000 + 1000 * kWindowWaitS);
  if (rc < 0) {
    kill(bus, SIGKILL);
    WaitExit(bus, 5000);
    run->failure = "the bus session did not end";
  }
  kill(xvfb_, SIGTERM);
  WaitExit(xvfb_, 5000);
  xvfb_ = -1;
  *report = Slurp(d + "/report.json") + Slurp(d + "/driver.err");
  if (Slurp(d + "/driver.rc") != "0\n" && run->failure.empty()) {
    // What the display server, the bus and the wizard said, for a failure
    // seen only in a loaded run.
    run->failure = "the AT-SPI driver failed\n--- xvfb ---\n" + Slurp(d + "/xvfb.log") + "--- bus ---\n" +
                   Slurp(d + "/bus.out") + "--- wizard ---\n" + Slurp(d + "/trovane.out");
  }
  std::string trc = Slurp(d + "/trovane.rc");
  run->exit_code = trc.empty() ? -1 : std::atoi(trc.c_str());
  run->log.clear();
  for (const char* p : {"/caldrix/Aventro/logs/AventroTrovane.log.logdat", "/caldrix/Aventro/logs/AventroTrovane.log"}) {
    if (Exists(d + p)) run->log = DecodeLog(Slurp(d + p));
  }
}

}  // namespace trovane_e2e

namespace {

// Xvfb, the accessibility bus and pyatspi, or why the test cannot run.
std::string MissingBusTools() {
  for (const char* tool : {"Xvfb", "dbus-run-session", "/usr/libexec/at-spi-bus-launcher", "convert"}) {
    if (net_test::Run(std::string("command -v ") + tool + " >/dev/null") != 0) return std::string(tool) + " missing";
  }
  if (net_test::Run("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null") != 0) return "pyatspi missing";
  return "";
}

TEST(TrovaneAccessibilityE2e, ScreenReaderWalksAndDrivesTheWizard) {
  if (std::string missing = MissingBusTools(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(net_test::World::Get().ok());
  trovane_e2e::WizardWorld world;
  ASSERT_NO_FATAL_FAILURE(world.SetUp());

  // Loopback crawls (3 MiB would take over a minute at 256 kbit/s; the burst
  // passes loopback's 64 KiB segments and the queue drops none, so the bytes
  // flow steadily) until the driver has read the progress bar move, and it
  // lifts the throttle then: what it sees depends on the bar, not on how fast
  // a loaded machine lets it look. Only ever in the test's own namespace
  // (cmake/isolated_net.sh), which has loopback and nothing else.
  if (net_test::RunOutput("ip -o link show | grep -vc ': lo:'") != "0\n") {
    GTEST_SKIP() << "needs its own loopback-only network namespace (run through ctest)";
  }
  ASSERT_EQ(net_test::Run("tc qdisc replace dev lo root tbf rate 256kbit burst 128kb latency 20s"), 0);
  struct Unthrottle {
    ~Unthrottle() { net_test::Run("tc qdisc del dev lo root 2>/dev/null"); }
  } unthrottle;

  trovane_e2e::WizardRun run;
  std::string report;
  ASSERT_NO_FATAL_FAILURE(world.RunWizardOverBus(
      trovane_e2e::kSrc + "/installer/tests/trovane_a11y_driver.py", &run, &report, "crawl"));
  EXPECT_TRUE(run.failure.empty()) << run.failure << "\n" << report;
  // The pages a screen reader heard, each with its controls.
  for (const char* page : {"\"Start\"", "\"Downloading\"", "\"Finished\""}) {
    EXPECT_NE(report.find(page), std::string::npos) << page << "\n" << report;
  }
  EXPECT_NE(report.find("\"progress bar\""), std::string::npos) << report;
  // The bar moved while the download crawled.
  EXPECT_NE(report.find("\"crawl_lifted_after\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"立即安装\""), std::string::npos) << report;
  // Pressing through the bus did what clicks do: the product is installed
  // and the finished page's button closed the wizard.
  world.ExpectInstalled(run);
}

// Tab walks the first page's buttons in reading order, both ways, and a
// screen reader hears each one's name in the skin's language; only buttons
// say they can take focus and only progress bars carry a value; focus set
// over the bus goes through the toolkit; Escape closes the wizard.
TEST(TrovaneAccessibilityE2e, TabMovesTheFocusAScreenReaderAnnounces) {
  if (std::string missing = MissingBusTools(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(net_test::World::Get().ok());
  trovane_e2e::WizardWorld world;
  ASSERT_NO_FATAL_FAILURE(world.SetUp());
  trovane_e2e::WizardRun run;
  std::string report;
  ASSERT_NO_FATAL_FAILURE(world.RunWizardOverBus(
      trovane_e2e::kSrc + "/installer/tests/trovane_keyboard_driver.py", &run, &report, "walk"));
  EXPECT_TRUE(run.failure.empty()) << run.failure << "\n" << report;
  EXPECT_NE(report.find("\"tabs\": [\"最小化\", \"关闭\", \"立即安装\", \"最小化\", \"立即安装\"]"),
            std::string::npos)
      << report;
  EXPECT_EQ(run.exit_code, 0) << report;
  // Closed before the check: nothing was downloaded or installed.
  EXPECT_FALSE(trovane_e2e::Exists(world.dest() + "/install.log"));
  EXPECT_FALSE(trovane_e2e::Exists(world.download_folder()));
}

// The whole install with the keyboard alone: Tab to the install button,
// Return, and on the finished page Tab to its button and Space.
TEST(TrovaneAccessibilityE2e, KeyboardAloneCompletesTheInstall) {
  if (std::string missing = MissingBusTools(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(net_test::World::Get().ok());
  trovane_e2e::WizardWorld world;
  ASSERT_NO_FATAL_FAILURE(world.SetUp());
  trovane_e2e::WizardRun run;
  std::string report;
  ASSERT_NO_FATAL_FAILURE(world.RunWizardOverBus(
      trovane_e2e::kSrc + "/installer/tests/trovane_keyboard_driver.py", &run, &report, "install"));
  EXPECT_TRUE(run.failure.empty()) << run.failure << "\n" << report;
  EXPECT_NE(report.find("\"Finished\""), std::string::npos) << report;
  world.ExpectInstalled(run);
}

}  // namespace
