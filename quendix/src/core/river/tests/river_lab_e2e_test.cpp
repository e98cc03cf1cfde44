// River tasks over real slow, lossy links: the seeds sit in their own
// network namespace behind a tbf rate limit, and the client's namespace
// drops inbound packets at random (nftables). The file still arrives
// byte-exact, over TCP and over zqp peers; a seed behind a slower link of
// its own is fired as slow.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/net/tests/net_lab_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/river/tests/river_test_helper.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using zq_drip_test::TempData;
using zq_river_test::FakeTracker;
using zq_river_test::Owner;

constexpr char kSeedAddr[] = "198.51.100.2";
constexpr char kSlowAddr[] = "198.51.101.2";
// The seed behind its own slow link. Its name sorts after every "lab-N":
// among seeds of equal rate the first by name is judged slowest, so the
// slow one is fired only when its measured rate is the lowest.
constexpr char kSlowName[] = "lab-slow";

struct LabCase {
  size_t size = 0;
  int loss = 0;          // % of what reaches the client, dropped
  bool zqp = false;      // the seeds accept zqp and the client dials only zqp
  int slow_kbit = 0;     // one more seed, kSlowName, behind its own link of this rate
  int link_kbit = 40000;  // the shared link's tbf; 0 = none
  uint16_t ppc = 20;
  int seed_rate = 0;      // bytes per second each seed on the shared link paces itself to
};

struct LabResult {
  bool byte_exact = false;
  std::vector<int32_t> errors;
  uint32_t fired = 0;
  bool slow_seed_history_slow = false;
  uint32_t horsing_duration = 0;
  int ffp1 = 0;
  uint64_t ds0 = 0, ds1 = 0;
};

// One seed in `ns`: its peer-list entry, or null when it never came up.
nlohmann::json StartSeed(zq_lab::NetLab& lab, const std::string& ns, const std::string& addr, const TempData& file,
                         uint32_t index, uint32_t count, uint16_t ppc, bool zqp, int rate,
                         std::vector<zq_lab::LabProcess>* procs, const std::string& name) {
  std::vector<std::string> argv = {VELUNAI_BINARY_DIR "/bin/drip_seed", "--file", file.path(), "--piece-size",
                                   "1280", "--ppc", std::to_string(ppc), "--seed-index", std::to_string(index), "--seed-count",
                                   std::to_string(count), "--cppc", "4", "--bind", addr, "--exit-after-ms", "90000"};
  if (zqp) argv.insert(argv.end(), {"--zqp", "1", "--zqp-id", name});
  if (rate > 0) argv.insert(argv.end(), {"--rate", std::to_string(rate)});
  // A seed whose first symbol of each chunk is a repair one solves the
  // chunk's block first. Solved on demand, a request for 100 chunks costs it
  // about 130 ms of CPU before its first piece leaves, seconds on a busy
  // machine: its pieces then trail the chunks the others complete, and it
  // rates slowest of all.
  if (index >= ppc) argv.insert(argv.end(), {"--prepare", "1"});
  procs->push_back(lab.Spawn(ns, argv));
  std::string line;
  int port = 0, zqp_port = 0;
  // A seed that solves every block first takes seconds on a busy machine.
  while (port == 0 && procs->back().ReadLine(&line, 30000)) {
    if (line.rfind("ZQP ", 0) == 0) zqp_port = std::stoi(line.substr(4));
    if (line.rfind("PORT ", 0) == 0) port = std::stoi(line.substr(5));
  }
  if (port == 0) return nullptr;
  nlohmann::json e = {{"hostname", name}, {"nt", 1}, {"cppc", 4}, {"t", addr + ":" + std::to_string(port)}};
  if (zqp_port != 0) e["zqp"] = addr + ":" + std::to_string(zqp_port);
  return e;
}

void RunLab(const LabCase& c, LabResult* r) {
  TempData file(c.size, "river_lab");
  zq_lab::NetLab lab;
  const std::string cli = lab.AddNamespace("cli");
  const std::string seeds = lab.AddNamespace("seeds");
  ASSERT_FALSE(cli.empty());
  ASSERT_FALSE(seeds.empty());
  ASSERT_TRUE(lab.Link(cli, "c0", seeds, "s0"));
  ASSERT_TRUE(lab.Addr(cli, "c0", "198.51.100.1/24"));
  ASSERT_TRUE(lab.Addr(seeds, "s0", std::string(kSeedAddr) + "/24"));
  if (c.link_kbit > 0) {
    ASSERT_TRUE(lab.RateLimit(seeds, "s0", c.link_kbit));  // towards the client
  }
  if (c.loss > 0) {
    ASSERT_TRUE(lab.RandomLoss(cli, "input", c.loss));
  }

  // With a slow seed: PPC + redundancy on the shared link, and the slow one
  // as the single horsing peer, so every one of them gets work.
  const uint32_t count = c.slow_kbit > 0 ? c.ppc + c.ppc * 12u / 100 : 24;
  const uint32_t first = c.slow_kbit > 0 ? 1 : 0;  // index 0 is the slow seed's
  const uint32_t total = count + first;
  std::vector<zq_lab::LabProcess> procs;
  nlohmann::json peers = nlohmann::json::array();
  for (uint32_t i = first; i < total; ++i) {
    nlohmann::json e =
        StartSeed(lab, seeds, kSeedAddr, file, i, total, c.ppc, c.zqp, c.seed_rate, &procs, "lab-" + std::to_string(i));
    ASSERT_FALSE(e.is_null()) << i;
    peers.push_back(e);
  }
  if (c.slow_kbit > 0) {
    const std::string slow = lab.AddNamespace("slow");
    ASSERT_FALSE(slow.empty());
    ASSERT_TRUE(lab.Link(cli, "c1", slow, "w0"));
    ASSERT_TRUE(lab.Addr(cli, "c1", "198.51.101.1/24"));
    ASSERT_TRUE(lab.Addr(slow, "w0", std::string(kSlowAddr) + "/24"));
    ASSERT_TRUE(lab.RateLimit(slow, "w0", c.slow_kbit));
    nlohmann::json e = StartSeed(lab, slow, kSlowAddr, file, 0, total, c.ppc, c.zqp, 0, &procs, kSlowName);
    ASSERT_FALSE(e.is_null());
    peers.push_back(e);
  }

  // The client (this thread, its loop and the tracker it starts) moves into
  // its namespace for the run and comes back afterwards.
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + cli).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  ASSERT_GE(target, 0);
  // A fatal assertion below ends the run early: the thread still comes back
  // and the tracker settings are still restored, so later cases start clean.
  struct ReturnHome {
    int fd;
    ~ReturnHome() {
      EXPECT_EQ(setns(fd, CLONE_NEWNET), 0);  // a destructor cannot ASSERT; nothing follows
      close(fd);
    }
  } return_home{home};
  ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
  close(target);
  {
    struct RestoreTrackerConfig {
      TrackerConfig saved = TrackerConfig::Instance();
      ~RestoreTrackerConfig() { TrackerConfig::Instance() = saved; }
    } restore_tracker_config;
    FakeTracker tracker;
    EXPECT_GT(tracker.port(), 0);
    TrackerConfig::Instance().TrackerFCPURL = tracker.Url();
    tracker.Queue({{"json",
                    {{"resultCode", 0}, {"mUrl", "idx"}, {"fSize", c.size}, {"pSize", 1280}, {"ppc", c.ppc},
                     {"peerList", peers}}}});
    zq_conn_test::TestLoop loop;
    {
      Context context(loop.base());
      if (c.zqp) context.InitZqp();
      StatsCycle cycle(&context, "[Lab]", false);
      StatsPeerStats peer_stats("http://origin.example/lab.bin");
      auto config = std::make_shared<RiverConfig>("[Lab][river]");
      config->chunk_receive_timeout = 5000;
      config->task_ready_timeout = 8000;
      // A lost SYN-ACK is sent again after 1 s, just when a 1 s connect
      // timeout gives the seed up; over the lossy link three such seeds of
      // 24 happen in one run of 30 and leave the task short of ready.
      if (c.loss > 0 && !c.zqp) config->peer_connect_timeout = 3000;
      if (c.zqp) config->connect_order = {5};
      if (c.slow_kbit > 0) {
        // Formal peers beyond PPC + redundancy get work only while horsing;
        // the first one fired ends it.
        config->small_file_enable_horsing = true;
        config->horsing_peer_count = 1;
        // A peer is judged once its first request is 5 s old, on its rate
        // over the last 3 s (at least 8 pieces): the slow link brings 8 in
        // under 2 s once its first piece is there, which a busy machine has
        // delayed by over a second. A long window keeps a seed's rate steady
        // there too, where a stalled process or loop turns a short window
        // into a dip or, after a burst read at one instant, no rate at all
        // (0, which judges the seed slowest). Only a peer under a fifth of
        // the average is fired.
        config->peer_protected_time = 5000;
        config->bwe_peer_min_elements = 8;
        config->bwe_peer_max_window_duration_ms = 3000;
        config->peer_slow_threshold = 20;
      }
      std::unique_ptr<ChunkTask> task = std::make_unique<RiverTask>(&context, config, &cycle, "[Lab]");
      RiverTask* river = static_cast<RiverTask*>(task.get());
      river->peer_stats_ = &peer_stats;
      Owner owner(task.get());
      ASSERT_EQ(task->Open("http://origin.example/lab.bin", 0, c.size), 0);
      EXPECT_TRUE(loop.RunUntil([&] { return !owner.errors.empty() || owner.ready > 0; }, 15000));
      ASSERT_EQ(owner.ready, 1) << (owner.errors.empty() ? 0 : owner.errors[0]);
      const uint32_t n = river->chunk_count();
      ASSERT_EQ(task->Request(0, n), 0);
      EXPECT_TRUE(loop.RunUntil([&] { return owner.done > 0 || !owner.errors.empty(); }, 60000));
      r->errors = owner.errors;
      r->byte_exact = owner.chunks.size() == n &&
                      owner.Assemble() == std::string(reinterpret_cast<const char*>(file.data().data()), c.size);
      r->fired = river->GetPeerCountStats()[4];
      r->slow_seed_history_slow = river->IsHistorySlow(kSlowName);
      r->horsing_duration = river->GetRiverStats()[3];
      const nlohmann::json stats = nlohmann::json::parse(peer_stats.ToJson().payload);
      r->ffp1 = stats.value("ffp1", 0);
      const nlohmann::json cyc = nlohmann::json::parse(cycle.ToJson().payload);
      r->ds0 = cyc.value("ds0", 0ull);
      r->ds1 = cyc.value("ds1", 0ull);
      task.reset();
      loop.RunFor(20);
    }
  }
}

TEST(RiverLabE2E, SlowLossyLinkStillDeliversByteExact) {
  LabCase c;
  c.size = 1048576 + 100000;
  c.loss = 3;
  LabResult r;
  RunLab(c, &r);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_TRUE(r.byte_exact);
  EXPECT_GT(r.ds0, 0u);
}

TEST(RiverLabE2E, ZqpPeersWithFivePercentLoss) {
  LabCase c;
  c.size = 1048576 + 100000;
  c.loss = 5;
  c.zqp = true;
  LabResult r;
  RunLab(c, &r);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_TRUE(r.byte_exact);
  EXPECT_EQ(r.ds0, 0u);
  EXPECT_GT(r.ds1, 0u);
}

TEST(RiverLabE2E, ASeedBehindItsOwnSlowLinkIsFired) {
  LabCase c;
  c.size = 12 * 1048576;
  // The shared link is kept out of congestion (its tail drops would starve
  // random flows for a retransmission time-out and get them fired first):
  // each of the 22 seeds paces itself to 60 KB/s, 11 Mbit/s in all, so the
  // file takes about 10 s, past the judgement. The slow one gets 6 KB/s
  // from its own tbf.
  c.seed_rate = 60000;
  c.slow_kbit = 48;
  LabResult r;
  test::LogCapture logs(lm::kDebug);
  RunLab(c, &r);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_TRUE(r.byte_exact);
  // Exactly one firing: it ends horsing, and the formal pool is then down
  // to PPC + redundancy, where nobody is fired.
  EXPECT_EQ(r.fired, 1u);
  EXPECT_EQ(r.ffp1, 1);
  EXPECT_GT(r.horsing_duration, 0u);
  const int fire = logs.Find("FireSlowPeer rate=");
  const std::string line = fire >= 0 ? logs.Lines()[fire] : "no firing logged";
  EXPECT_TRUE(r.slow_seed_history_slow) << "the seed fired was not the one behind the slow link: " << line;
  // Fired on a rate the estimate measured, not on a tie of unrated seeds.
  const size_t at = line.find("FireSlowPeer rate=");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_GT(std::stoull(line.substr(at + 18)), 0u) << line;
}

}  // namespace
}  // namespace zq
