// The real trovane, end to end on the direct road: its own window on an Xvfb
// display, clicked through XTest; the signed download-info request to a
// stand-in service on the production host name (port 443 in the test's own
// network namespace), package files from nginx over TLS, SHA-256
// verification, the sample installer with its hand-off token, the finished
// page, and the sample product installed where the registry store says.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tests/net_test_helper.h"
#include "installer/startup.h"
#include "installer/tests/trovane_e2e_helper.h"

namespace {

// The wizard's environment where its exit is timed.
std::vector<std::string> TimedExitEnv() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") + "detect_leaks=0"};
#else
  return {};
#endif
}

// Started with no display to open its window on, trovane says so and exits
// at once with a non-zero code, before it takes its lock or writes a log or
// a folder; it never sits there unseen.
TEST(TrovaneDirectE2e, WithoutADisplayExitsAtOnceSayingWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> env_args;  // for env(1)
  };
  const Case cases[] = {
      {"no display named", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}},
      {"a display nobody serves", {"-u", "WAYLAND_DISPLAY", "DISPLAY=:987"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_test::TempDir dir;
    const std::string tmp = dir.File("tmp");
    ASSERT_EQ(net_test::Run("mkdir '" + tmp + "'"), 0);
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), c.env_args.begin(), c.env_args.end());
    argv.push_back("TMPDIR=" + tmp);
    argv.push_back(trovane_e2e::kBin + "trovane");
    const pid_t trovane = trovane_e2e::Spawn(argv, {}, dir.File("out"));
    ASSERT_GT(trovane, 0);
    const int exit_code = trovane_e2e::WaitExit(trovane, 20000);
    if (exit_code < 0) {
      kill(trovane, SIGKILL);
      trovane_e2e::WaitExit(trovane, 5000);
    }
    const std::string out = net_test::ReadFile(dir.File("out"));
    EXPECT_GT(exit_code, 0) << out;
    EXPECT_NE(exit_code, 128) << "killed by a signal: " << out;
    EXPECT_NE(out.find("trovane: no display to open the wizard window on"), std::string::npos) << out;
    EXPECT_EQ(net_test::RunOutput("ls -A '" + tmp + "'"), "") << "left in TMPDIR";
  }
}

TEST(TrovaneDirectE2e, WizardInstallsTheSampleProduct) {
  if (net_test::Run("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  ASSERT_TRUE(net_test::World::Get().ok());
  trovane_e2e::WizardWorld world;
  ASSERT_NO_FATAL_FAILURE(world.SetUp());

  trovane_e2e::WizardRun run;
  ASSERT_NO_FATAL_FAILURE(world.RunWizard("e2e_direct_finished.png", &run));
  world.ExpectInstalled(run);
}

// Closing the window while a stage runs: the check request held by the
// service (it would time out after 30 s), the download (3 MiB over a
// 1 Mbit/s loopback) and the installer (holding a child that would sleep
// 5 minutes). Each time the close cancels first, the process exits within
// a second with code 0, the installer and its child are gone and so is the
// download folder with its partial files. The analytics library keeps its
// delivery time after its last event, so each close comes at least that
// long after the stage's page sent one. The window also carries the
// skin's icon.
TEST(TrovaneDirectE2e, ClosingDuringEachStageExitsWithinASecond) {
  if (net_test::Run("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  ASSERT_TRUE(net_test::World::Get().ok());
  if (net_test::RunOutput("ip -o link show | grep -vc ': lo:'") != "0\n") {
    GTEST_SKIP() << "needs its own loopback-only network namespace (run through ctest)";
  }
  enum class Stage { kCheck, kDownload, kInstall };
  struct Case {
    const char* name;
    Stage stage;
  };
  const Case cases[] = {{"check request held", Stage::kCheck},
                        {"download running", Stage::kDownload},
                        {"install running", Stage::kInstall}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trovane_e2e::WizardWorld world;
    ASSERT_NO_FATAL_FAILURE(world.SetUp(c.stage == Stage::kCheck ? 60 : 0, c.stage == Stage::kInstall));
    struct Unthrottle {
      ~Unthrottle() { net_test::Run("tc qdisc del dev lo root 2>/dev/null"); }
    } unthrottle;
    if (c.stage == Stage::kDownload) {
      ASSERT_EQ(net_test::Run("tc qdisc replace dev lo root tbf rate 1mbit burst 64kb latency 1s"), 0);
    }
    pid_t trovane = -1;
    // A sanitizer build's exit adds the leak checker's pass over the heap of
    // a library of a few hundred MB, seconds on a loaded machine: not what
    // is timed here. The wizard's leaks at a close are checked where it is
    // ended every way.
    ASSERT_NO_FATAL_FAILURE(world.StartWizard(&trovane, TimedExitEnv()));
    if (c.stage == Stage::kCheck) {
      EXPECT_EQ(world.Tool("icon " + std::to_string(trovane_e2e::kWindowWaitS)), 0);
    }
    ASSERT_EQ(world.Tool("click ok0 " + std::to_string(trovane_e2e::kWindowWaitS)), 0);
    const std::string folder = world.download_folder();
    auto running = [&] {
      switch (c.stage) {
        case Stage::kCheck:
          return net_test::ReadFile(world.dir() + "/requests.log").find("accepted") != std::string::npos;
        case Stage::kDownload:
          return !net_test::RunOutput("find '" + folder + "' -name '*.part' -size +0 2>/dev/null").empty();
        case Stage::kInstall:
          break;
      }
      return !net_test::ReadFile(world.installer_child_pid_file()).empty();
    };
    EXPECT_TRUE(trovane_e2e::WaitFor(running, 60000)) << world.LogSoFar();
    std::this_thread::sleep_for(std::chrono::milliseconds(kFinishWaitMs + 300));
    // Still in the stage: nothing ended it but the close.
    ASSERT_EQ(trovane_e2e::WaitExit(trovane, 0), -1);
    EXPECT_TRUE(running());
    const pid_t child = static_cast<pid_t>(std::atoi(net_test::ReadFile(world.installer_child_pid_file()).c_str()));
    // Timed from when the close request left the helper, whose own start
    // takes long on a loaded machine.
    const std::string sent = net_test::RunOutput(trovane_e2e::kBin + "trovane_e2e_tool close 5");
    ASSERT_FALSE(sent.empty());
    const int exit_code = trovane_e2e::WaitExit(trovane, 15000);
    const auto exited = std::chrono::steady_clock::now().time_since_epoch() -
                        std::chrono::milliseconds(std::atoll(sent.c_str()));
    if (exit_code < 0) {
      kill(trovane, SIGKILL);
      trovane_e2e::WaitExit(trovane, 5000);
    }
    const std::string log = world.StopWizard();
    const long long exited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(exited).count();
    std::cout << "close during " << c.name << ": exited " << exited_ms << " ms after the close request\n";
    EXPECT_EQ(exit_code, 0) << log;
    EXPECT_LT(exited, std::chrono::milliseconds(1000 * net_test::kSlowBuildScale)) << log;
    EXPECT_FALSE(trovane_e2e::Exists(folder));
    if (c.stage == Stage::kInstall) {
      ASSERT_GT(child, 0);
      // A zombie counts as gone: it no longer runs.
      auto gone = [&] {
        const std::string stat = net_test::ReadFile("/proc/" + std::to_string(child) + "/stat");
        const size_t p = stat.rfind(')');
        return p == std::string::npos || p + 2 >= stat.size() || stat[p + 2] == 'Z';
      };
      EXPECT_TRUE(trovane_e2e::WaitFor(gone, 2000)) << "the installer's child survived";
    }
  }
}

// However the wizard is ended while its installer runs (the window's close,
// SIGTERM, or SIGINT as Ctrl-C sends it) it goes the close button's way and
// exits with 0, and its temporary folder is left as it found it: no
// extraction folder with the carried libraries, no download folder, no
// analytics data folder.
TEST(TrovaneDirectE2e, EveryWayOutLeavesTheTemporaryFolderEmpty) {
  if (net_test::Run("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  ASSERT_TRUE(net_test::World::Get().ok());
  struct Case {
    const char* name;
    int signo;  // 0: the window's close
  };
  const Case cases[] = {{"window closed", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trovane_e2e::WizardWorld world;
    ASSERT_NO_FATAL_FAILURE(world.SetUp(0, /*hold_installer=*/true));
    const std::string tmp = world.dir() + "/tmp";
    pid_t trovane = -1;
    ASSERT_NO_FATAL_FAILURE(world.StartWizard(&trovane));
    ASSERT_EQ(world.Tool("click ok0 " + std::to_string(trovane_e2e::kWindowWaitS)), 0);
    EXPECT_TRUE(trovane_e2e::WaitFor([&] { return !net_test::ReadFile(world.installer_child_pid_file()).empty(); },
                                     60000))
        << world.LogSoFar();
    // What there is to leave behind: the carried library, the package files.
    EXPECT_NE(net_test::RunOutput("find '" + tmp + "' -path '*/cdx*/libovik.so'"), "");
    EXPECT_TRUE(trovane_e2e::Exists(world.download_folder() + "/product.dat"));
    ASSERT_EQ(trovane_e2e::WaitExit(trovane, 0), -1);
    if (c.signo == 0) {
      ASSERT_FALSE(net_test::RunOutput(trovane_e2e::kBin + "trovane_e2e_tool close 5").empty());
    } else {
      ASSERT_EQ(kill(trovane, c.signo), 0);
    }
    const int exit_code = trovane_e2e::WaitExit(trovane, 15000);
    if (exit_code < 0) {
      kill(trovane, SIGKILL);
      trovane_e2e::WaitExit(trovane, 5000);
    }
    const std::string log = world.StopWizard();
    EXPECT_EQ(exit_code, 0) << "128: killed by a signal\n" << log;
    EXPECT_EQ(net_test::RunOutput("find '" + tmp + "' -mindepth 1"), "") << log;
    if (c.signo != 0) {
      EXPECT_NE(log.find("signal " + std::to_string(c.signo) + ": close the window"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("libovik.so removed at exit"), std::string::npos) << log;
    EXPECT_NE(log.find("/ removed at exit"), std::string::npos) << "the folder's record\n" << log;
  }
}

}  // namespace
