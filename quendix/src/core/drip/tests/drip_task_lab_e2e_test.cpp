// DripTask across real links: each seed in its own namespace behind a tbf
// rate limit, all joined through a router whose delay relay adds 10 ms each
// way, 2 % of the client's inbound packets dropped by nftables. The task
// runs on a thread that joined the client namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/net/tests/net_lab_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/drip/drip_task.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"

namespace zq {
namespace {
namespace drip_task_lab_e2e_test {

using zq_conn_test::TestLoop;
using zq_drip_test::TempData;

// A chunk is kPpc pieces of kPiece bytes, here 4 * 1280 = 5120. The seeds' command line, the
// tracker answer and the file size all use these constants, so they must change together.
constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 4;
// The index of a seed is also the third octet of its subnet, so this count cannot go past 256.
constexpr size_t kSeeds = 10;

struct LabSeed {
  std::string ns;
  std::string ip;
  zq_lab::LabProcess proc;
};

// Drains a program's output so it never blocks on a full pipe.
void Drain(zq_lab::LabProcess& p) {
  std::string line;
  while (p.ReadLine(&line, 0)) {
  }
}

TEST(DripTaskLab, ThrottledSeedFiredSilentSeedReplenishedOverLossyDelayedLinks) {
  zq_lab::NetLab lab;
  const std::string cli = lab.AddNamespace("cli");
  const std::string rtr = lab.AddNamespace("rtr");
  ASSERT_FALSE(cli.empty());
  ASSERT_FALSE(rtr.empty());
  ASSERT_TRUE(lab.Link(cli, "c0", rtr, "r0"));
  ASSERT_TRUE(lab.Addr(cli, "c0", "10.10.0.2/24"));
  ASSERT_TRUE(lab.Addr(rtr, "r0", "10.10.0.1/24"));
  ASSERT_TRUE(lab.Route(cli, "default via 10.10.0.1"));
  ASSERT_TRUE(lab.Forwarding(rtr, true));
  // Collects the router end of every link, the client's r0 first and then one per seed, so the
  // delay relay can only start after the loop below has made them all.
  std::vector<std::string> relay_ifs = {"r0"};
  std::vector<LabSeed> seeds(kSeeds);
  for (size_t i = 0; i < kSeeds; ++i) {
    LabSeed& s = seeds[i];
    s.ns = lab.AddNamespace("s" + std::to_string(i));
    const std::string rif = "s" + std::to_string(i);
    s.ip = "10.20." + std::to_string(i) + ".2";
    ASSERT_TRUE(lab.Link(s.ns, "e0", rtr, rif));
    ASSERT_TRUE(lab.Addr(s.ns, "e0", s.ip + "/24"));
    ASSERT_TRUE(lab.Addr(rtr, rif, "10.20." + std::to_string(i) + ".1/24"));
    ASSERT_TRUE(lab.Route(s.ns, "default via 10.20." + std::to_string(i) + ".1"));
    // The limit sits on the seed's own end of the link, so it shapes what the seed sends. The
    // runner calls this again for one seed during the transfer.
    ASSERT_TRUE(lab.RateLimit(s.ns, "e0", 8000));
    relay_ifs.push_back(rif);
  }
  zq_lab::LabProcess relay = lab.DelayPath(rtr, relay_ifs, 10);
  ASSERT_TRUE(relay.running());
  ASSERT_TRUE(lab.RandomLoss(cli, "input", 2));

  // 5120 * 1500 + 99 = 7680099 bytes: 1500 full chunks and a last one of 99 bytes, shorter than a
  // single piece.
  TempData data(static_cast<size_t>(kPiece) * kPpc * 1500 + 99, "drip_task_lab");
  for (size_t i = 0; i < kSeeds; ++i) {
    // All seeds can use port 7000 because each has its own namespace. Their 120 s lifetime
    // outlasts the runner's two waits, 15 s and 90 s.
    std::vector<std::string> argv = {VELUNAI_BINARY_DIR "/bin/drip_seed", "--file", data.path(), "--piece-size",
                                     std::to_string(kPiece), "--ppc", std::to_string(kPpc), "--cppc",
                                     std::to_string(kPpc), "--seed-index", std::to_string(i), "--seed-count",
                                     std::to_string(kSeeds), "--bind", seeds[i].ip, "--port", "7000",
                                     "--exit-after-ms", "120000"};
    // Seed 1 falls silent after its first few piece requests.
    if (i == 1) argv.insert(argv.end(), {"--behaviour", "mute-after:4"});
    seeds[i].proc = lab.Spawn(seeds[i].ns, argv);
    std::string line;
    ASSERT_TRUE(seeds[i].proc.ReadLine(&line, 5000));
    ASSERT_EQ(line, "PORT 7000");
  }
  zq_lab::LabProcess tracker =
      lab.Spawn(cli, {"/usr/bin/python3", "-u", VELUNAI_SOURCE_DIR "/quendix/src/core/tracker/tests/fake_tracker.py"});
  std::string port_line;
  ASSERT_TRUE(tracker.ReadLine(&port_line, 10000));
  ASSERT_EQ(port_line.rfind("PORT ", 0), 0u);
  const std::string tracker_port = port_line.substr(5);
  nlohmann::json peers = nlohmann::json::array();
  for (size_t i = 0; i < kSeeds; ++i) {
    peers.push_back({{"hostname", zq_drip_test::Swarm::HostName(i)}, {"nt", 1}, {"cppc", kPpc},
                     {"t", seeds[i].ip + ":7000"}});
  }
  const std::string reply_file = "/tmp/drip_lab_reply_" + std::to_string(getpid()) + ".json";
  {
    FILE* f = fopen(reply_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const nlohmann::json replies =
        nlohmann::json::array({zq_drip_test::TrackerAnswer(data.data().size(), kPiece, kPpc, peers)});
    fputs(replies.dump().c_str(), f);
    fclose(f);
  }
  ASSERT_EQ(lab.Run(cli, "curl -s -X POST --data-binary @" + reply_file + " http://127.0.0.1:" + tracker_port +
                             "/control/replies"),
            0);
  unlink(reply_file.c_str());

  // The tracker configuration is shared by the whole process, so a copy is kept and put back after
  // the join.
  auto saved = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
  TrackerConfig::Instance().TrackerFCPURL = "http://127.0.0.1:" + tracker_port + "/psdk/getseeds_v3";

  // Only the runner thread writes this, and the test reads it after join(), so it needs no lock.
  struct Outcome {
    bool ready = false;
    bool done = false;
    std::vector<int32_t> errors;
    std::string bytes;
    std::string throttled;
    bool throttled_fired = false;
    uint32_t fired = 0;
  } out;
  // Everything of the task lives on a thread inside the client namespace.
  std::thread runner([&] {
    const std::string path = "/var/run/netns/" + cli;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed ASSERT here only leaves the lambda. out.ready then stays false and the check after
    // the join ends the test.
    ASSERT_GE(fd, 0) << path;
    // setns moves only the calling thread, and a socket belongs to the namespace it was created
    // in, so this must come before the loop, context and task exist.
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    TestLoop loop;
    auto context = std::make_unique<Context>(loop.base());
    auto config = std::make_shared<DripConfig>("drip");
    config->peer_verbose_log = false;
    config->task_verbose_log = false;
    config->small_file_redundancy = 50;  // 2 pieces over PPC
    config->redundancy_backup_peers = 4;
    config->task_ready_timeout = 10000;
    config->chunk_receive_timeout = 10000;
    config->chunk_replenish_piece_timeout = 300;
    config->chunk_replenish_piece_rtt_percent = 0;
    config->peer_slow_speed_threshold = 100000;
    config->reuse_slow_peers = false;
    config->close_with_error_info = true;
    auto task = std::make_unique<DripTask>(context.get(), config, nullptr, "[LAB]");
    task->onReadyCallback_ = [&](uint64_t, uint32_t) {
      out.ready = true;
      return 0;
    };
    // Bytes are appended in the order they are delivered, so the final hash also catches chunks
    // handed over out of order.
    task->onBodyCallback_ = [&](uint32_t, std::string& d) {
      out.bytes += d;
      return 0;
    };
    task->onErrorCallback_ = [&](int32_t code) { out.errors.push_back(code); };
    task->onDoneCallback_ = [&] { out.done = true; };
    // Returns false so that it can lead each wait condition: the pipes are emptied at every check
    // and the real condition still decides.
    auto drain = [&] {
      for (LabSeed& s : seeds) Drain(s.proc);
      return false;
    };
    EXPECT_EQ(task->Open("http://origin.example/lab.bin", 0, 0), 0);
    // An error also ends the wait, and is reported after the join. The 15 s limit leaves room for
    // the task's own 10 s ready time-out to fire first.
    EXPECT_TRUE(loop.RunUntil([&] { return drain() || out.ready || !out.errors.empty(); }, 15000));
    if (out.ready) {
      EXPECT_EQ(task->Request(0, task->total_chunks()), 0);
      // One formal seed's link drops far below the others mid-request.
      for (const std::string& host : task->FormalHosts()) {
        // The last formal host other than seed 1 is taken, since seed 1 is already the one that
        // goes mute.
        if (host != zq_drip_test::Swarm::HostName(1)) out.throttled = host;
      }
      // The seed index starts at the sixth character of the host name.
      const size_t index = static_cast<size_t>(std::stoul(out.throttled.substr(5)));
      // Cuts the rate from 8000 to 200, a fortieth, before the loop runs again.
      EXPECT_TRUE(lab.RateLimit(seeds[index].ns, "e0", 200));
      EXPECT_TRUE(loop.RunUntil([&] { return drain() || out.done || !out.errors.empty(); }, 90000));
    }
    // Both values come from the task, so they are read before it is destroyed.
    out.throttled_fired = task->IsHistorySlow(out.throttled);
    out.fired = task->GetPeerCountStats()[4];
    // The task holds a raw pointer to the context and the context uses the loop, so they go in
    // this order, on the thread that ran them.
    task.reset();
    context.reset();
  });
  runner.join();
  // No check that could return early stands between the save and this line, so later tests get
  // their configuration back even when this one fails.
  TrackerConfig::Instance() = *saved;

  ASSERT_TRUE(out.ready);
  ASSERT_TRUE(out.errors.empty()) << out.errors[0];
  ASSERT_TRUE(out.done);
  // Comparing digests keeps a failure message short instead of printing megabytes of data.
  EXPECT_EQ(zq_drip_test::Sha256Hex(out.bytes.data(), out.bytes.size()),
            zq_drip_test::Sha256Hex(data.data().data(), data.data().size()));
  EXPECT_TRUE(out.throttled_fired) << out.throttled;
  // A lower bound, as peers other than the throttled one may be fired too.
  EXPECT_GE(out.fired, 1u);
}

}  // namespace drip_task_lab_e2e_test
}  // namespace
}  // namespace zq
