// A River task over a real slow, lossy link: the seeds sit in their own
// network namespace behind a tbf rate limit, and the client's namespace
// drops inbound packets at random (nftables). The file still arrives
// byte-exact.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/net/tests/net_lab_helper.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/context.h"
#include "quendix/src/core/river/river_config.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/river/tests/river_test_helper.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {
namespace {

using zq_drip_test::TempData;
using zq_river_test::FakeTracker;
using zq_river_test::Owner;

constexpr char kSeedAddr[] = "198.51.100.2";

TEST(RiverLabE2E, SlowLossyLinkStillDeliversByteExact) {
  const size_t size = 1048576 + 100000;
  TempData file(size, "river_lab");
  zq_lab::NetLab lab;
  const std::string cli = lab.AddNamespace("cli");
  const std::string seeds = lab.AddNamespace("seeds");
  ASSERT_FALSE(cli.empty());
  ASSERT_FALSE(seeds.empty());
  ASSERT_TRUE(lab.Link(cli, "c0", seeds, "s0"));
  ASSERT_TRUE(lab.Addr(cli, "c0", "198.51.100.1/24"));
  ASSERT_TRUE(lab.Addr(seeds, "s0", std::string(kSeedAddr) + "/24"));
  ASSERT_TRUE(lab.RateLimit(seeds, "s0", 40000));  // 40 Mbit/s towards the client
  ASSERT_TRUE(lab.RandomLoss(cli, "input", 3));    // 3 % of what reaches the client

  const uint32_t count = 24;
  std::vector<zq_lab::LabProcess> procs;
  nlohmann::json peers = nlohmann::json::array();
  for (uint32_t i = 0; i < count; ++i) {
    procs.push_back(lab.Spawn(seeds, {VELUNAI_BINARY_DIR "/bin/drip_seed", "--file", file.path(), "--piece-size",
                                      "1280", "--ppc", "20", "--seed-index", std::to_string(i), "--seed-count",
                                      std::to_string(count), "--cppc", "4", "--bind", kSeedAddr,
                                      "--exit-after-ms", "60000"}));
    std::string line;
    int port = 0;
    while (port == 0 && procs.back().ReadLine(&line, 5000)) {
      if (line.rfind("PORT ", 0) == 0) port = std::stoi(line.substr(5));
    }
    ASSERT_GT(port, 0) << i;
    peers.push_back({{"hostname", "lab-" + std::to_string(i)},
                     {"nt", 1},
                     {"cppc", 4},
                     {"t", std::string(kSeedAddr) + ":" + std::to_string(port)}});
  }

  // The client (this thread, its loop and the tracker it starts) moves into
  // its namespace for the run and comes back afterwards.
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + cli).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  ASSERT_GE(target, 0);
  ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
  close(target);
  {
    TrackerConfig saved = TrackerConfig::Instance();
    FakeTracker tracker;
    EXPECT_GT(tracker.port(), 0);
    TrackerConfig::Instance().TrackerFCPURL = tracker.Url();
    tracker.Queue({{"json",
                    {{"resultCode", 0}, {"mUrl", "idx"}, {"fSize", size}, {"pSize", 1280}, {"ppc", 20},
                     {"peerList", peers}}}});
    zq_conn_test::TestLoop loop;
    {
      Context context(loop.base());
      StatsCycle cycle(&context, "[Lab]", false);
      auto config = std::make_shared<RiverConfig>("[Lab][river]");
      config->chunk_receive_timeout = 5000;
      config->task_ready_timeout = 5000;
      std::unique_ptr<ChunkTask> task = std::make_unique<RiverTask>(&context, config, &cycle, "[Lab]");
      Owner owner(task.get());
      ASSERT_EQ(task->Open("http://origin.example/lab.bin", 0, size), 0);
      ASSERT_TRUE(loop.RunUntil([&] { return owner.ready > 0 || !owner.errors.empty(); }, 10000));
      ASSERT_EQ(owner.ready, 1) << (owner.errors.empty() ? 0 : owner.errors[0]);
      const uint32_t n = static_cast<RiverTask*>(task.get())->chunk_count();
      ASSERT_EQ(task->Request(0, n), 0);
      ASSERT_TRUE(loop.RunUntil([&] { return owner.done > 0 || !owner.errors.empty(); }, 60000));
      EXPECT_TRUE(owner.errors.empty()) << owner.errors[0];
      EXPECT_EQ(owner.chunks.size(), n);
      EXPECT_EQ(owner.Assemble(), std::string(reinterpret_cast<const char*>(file.data().data()), size));
      task.reset();
      loop.RunFor(20);
    }
    TrackerConfig::Instance() = saved;
  }
  ASSERT_EQ(setns(home, CLONE_NEWNET), 0);
  close(home);
}

}  // namespace
}  // namespace zq
