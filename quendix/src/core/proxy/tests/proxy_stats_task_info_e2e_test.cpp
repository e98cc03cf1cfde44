// The swarm figures of the task record ("ti"): a real Drip, M-Drip and River
// run against drip_seed processes and the fake tracker, then UpdateP2PStats
// copies what the chunk task's own getters report.
#include "quendix/src/core/proxy/proxy_stats_task_info.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/drip/drip_task.h"
#include "quendix/src/core/drip/mdrip_task.h"
#include "quendix/src/core/drip/tests/mdrip_fixture_helper.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/river/tests/river_test_helper.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/tests/seed_proc_helper.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"

namespace zq {
namespace {

using zq_drip_test::FakeTrackerProc;
using zq_drip_test::SeedProc;
using zq_drip_test::Swarm;
using zq_drip_test::TempData;

// A chunk is 1280 * 16 = 20480 bytes, so a request that starts at chunk 6 starts at byte 122880,
// the offset the Drip test expects in cro.
constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 16;
constexpr size_t kChunk = static_cast<size_t>(kPiece) * kPpc;
// Eleven full chunks and a 777-byte tail: 225280 + 777 = 226057 bytes. The short tail still counts
// as a chunk, which gives the two six-chunk requests of OpenAndFetchAll exactly 12 to fetch.
constexpr size_t kFileBytes = kChunk * 11 + 777;  // 12 chunks

// Runs one real chunk task on a private event loop and gathers what its callbacks report. A test
// starts its seeds, queues the tracker's answer, calls Make and then OpenAndFetchAll, and at last
// compares a ProxyStatsTaskInfo with the getters of the task, which is still alive.
class TaskInfoSwarmE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(tracker_.port(), 0);
    // TrackerConfig is a shared instance, so a full copy is taken before the URL is pointed at the
    // fake tracker. TearDown assigns the copy back, or later tests in the same process would keep
    // asking this tracker.
    saved_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    TrackerConfig::Instance().TrackerFCPURL = tracker_.Url();
    context_ = std::make_unique<Context>(loop_.base());
  }
  // The order matters: the task was made with a pointer to the context, so it goes first. The loop
  // then runs for 20 ms while the context still exists, so that deletions the task put off can
  // finish, and only after that is the context dropped.
  void TearDown() override {
    task_.reset();
    loop_.RunFor(20);  // deferred deletions
    context_.reset();
    TrackerConfig::Instance() = *saved_;
  }

  // Made through the factory as a default task makes it for `mode`.
  void Make(int32_t mode, const std::shared_ptr<DripConfig>& config,
            const std::shared_ptr<RiverConfig>& river = nullptr) {
    // Mode 3 takes `config` as its M-Drip settings and any other mode as its Drip settings. A mode
    // 5 caller passes null for it and hands its settings over in `river`.
    PeerSourceArgs args;
    args.context = context_.get();
    args.p2p_mode = mode;
    args.owner_tag = "[E2E]";
    (mode == 3 ? args.settings.mdrip : args.settings.drip) = config;
    args.settings.river = river;
    task_ = context_->peer_source_factory_->CreateChunkTask(args);
    ASSERT_NE(task_, nullptr);
    // The callbacks capture the fixture and just record; returning 0 tells the task nothing went
    // wrong here. Tests wait on these counters through Run instead of acting inside a callback.
    task_->onReadyCallback_ = [this](uint64_t, uint32_t) {
      ++ready_;
      return 0;
    };
    // Keyed by chunk index, so chunks may arrive in any order and a repeated one replaces the
    // earlier copy instead of adding to the total size.
    task_->onBodyCallback_ = [this](uint32_t i, std::string& d) {
      chunks_[i] = d;
      return 0;
    };
    task_->onErrorCallback_ = [this](int32_t code) { errors_.push_back(code); };
    task_->onDoneCallback_ = [this] { ++done_; };
  }
  // Drives the loop until `pred` holds, an error is reported or `ms` runs out. An error ends the
  // wait early, so the closing call to pred() is what tells success from failure: RunUntil alone
  // would also return true for an error.
  bool Run(const std::function<bool()>& pred, int ms) {
    return loop_.RunUntil(
               [&] {
                 // Whichever swarm the test created is pumped on each check; the other pointer
                 // stays null and is skipped.
                 if (swarm_) swarm_->Pump();
                 if (river_swarm_) river_swarm_->Pump();
                 return pred() || !errors_.empty();
               },
               ms) &&
           pred();
  }
  // Open, then chunks [0, 6) and [6, 12) as two requests.
  void OpenAndFetchAll(uint64_t size) {
    // Expects a file of exactly 12 chunks, whatever the chunk size. The assertions here end just
    // this helper, not the calling test, which carries on with its own checks.
    ASSERT_EQ(task_->Open("http://origin.example/swarm.bin?x=1", 0, size), 0);
    ASSERT_TRUE(Run([&] { return ready_ > 0; }, 15000)) << (errors_.empty() ? 0 : errors_[0]);
    ASSERT_EQ(task_->Request(0, 6), 0);
    // done_ is never reset, so the first request is awaited as 1 and the second as 2. Waiting in
    // between keeps the requests apart, which gives the average of (6 + 6) / 2 = 6 chunks a
    // request and a last request offset at chunk 6.
    ASSERT_TRUE(Run([&] { return done_ >= 1; }, 30000)) << (errors_.empty() ? 0 : errors_[0]);
    ASSERT_EQ(task_->Request(6, 6), 0);
    ASSERT_TRUE(Run([&] { return done_ >= 2; }, 30000)) << (errors_.empty() ? 0 : errors_[0]);
    // The map iterates in ascending index order, so the pieces join up as in the file. The
    // comparison covers the total length, not the bytes.
    std::string got;
    for (const auto& [i, d] : chunks_) got += d;
    ASSERT_EQ(got.size(), size);
  }
  // A record whose River figures and Drip figures are all set to `v`.
  static void Fill(ProxyStatsTaskInfo::SwarmFigures& f, uint32_t v) {
    // fcc and cro are left out on purpose of the marking: they keep their initial 0, so a test can
    // also see from fcc whether an update wrote anything.
    f.pctotal = f.pcconnected = f.pcused = f.pcbackup = f.pcfired = f.pccompleted = v;
    f.prmax = f.prsd = f.pravg = f.avgrecv = f.sdrecv = f.avgsend = f.sdsend = v;
    f.maxucd = f.minucd = f.crshc = f.crsuc = f.crsip = v;
    f.cmaxucd = f.cminucd = f.ccrshc = f.ccrsuc = f.ccrsip = v;
    f.rcc = v;
    f.rivererc = f.riverarc = f.riverrsr = f.riverhd = f.rccpd = f.rccpb = v;
    f.rccbwe = f.recvbwe = f.maxrecvbwe = f.rttit = f.riverrtdr = f.riverrtmi = v;
    f.disormax = f.disormin = f.disorhc = f.disoruc = f.disorsrd = v;
  }
  // Gives the compact form that the record prints, with no space after the colon, for example
  // "pctotal":7 for the name pctotal and the value 7.
  static std::string Field(const std::string& name, uint64_t v) {
    return "\"" + name + "\":" + std::to_string(v);
  }

  FakeTrackerProc tracker_;
  std::unique_ptr<Swarm> swarm_;
  std::unique_ptr<zq_river_test::Swarm> river_swarm_;
  // Declared before context_ and task_, which are built on it, so that it is destroyed after them
  // even though TearDown has normally emptied both already.
  zq_conn_test::TestLoop loop_;
  std::unique_ptr<TrackerConfig> saved_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<ChunkTask> task_;
  // No reset is needed between tests, as gtest builds a new fixture object for each one.
  int ready_ = 0;
  int done_ = 0;
  std::map<uint32_t, std::string> chunks_;
  std::vector<int32_t> errors_;
};

TEST_F(TaskInfoSwarmE2E, DripFiguresReachTheRecordAsTheTaskReportsThem) {
  TempData data(kFileBytes, "ti_drip_swarm");
  constexpr size_t kSeeds = 24;
  swarm_ = std::make_unique<Swarm>(data.path(), kPiece, kPpc, kSeeds);
  // The answer is queued before the task is made, so it is waiting when Open sets off the tracker
  // query. It lists all 24 seeds.
  tracker_.Queue(zq_drip_test::TrackerAnswer(kFileBytes, kPiece, kPpc, swarm_->PeerList(0, kSeeds)));
  auto config = std::make_shared<DripConfig>("[E2E][drip]");
  config->peer_verbose_log = false;
  config->task_verbose_log = false;
  config->task_ready_timeout = 8000;
  config->chunk_receive_timeout = 8000;
  Make(0, config);
  // Proves that the factory made a Drip task for mode 0, and gives access to getters that are
  // called on DripTask below.
  auto* drip = dynamic_cast<DripTask*>(task_.get());
  ASSERT_NE(drip, nullptr);
  OpenAndFetchAll(kFileBytes);

  ProxyStatsTaskInfo info(context_.get(), "http://origin.example/swarm.bin", "[Owner]");
  // 7 is a marker: a field that still holds 7 was not written, while a copied 0 would show as 0.
  Fill(info.swarm_, 7);
  // A Drip task named as another mode copies nothing.
  info.UpdateP2PStats(task_.get(), 3);
  info.UpdateP2PStats(task_.get(), 5);
  // Both the marker and the untouched 0 in fcc must survive the two calls above, since neither
  // mode 3 nor mode 5 fits this task.
  EXPECT_EQ(info.swarm_.pctotal, 7u);
  EXPECT_EQ(info.swarm_.fcc, 0u);
  info.UpdateP2PStats(task_.get(), 0);

  const ProxyStatsTaskInfo::SwarmFigures& f = info.swarm_;
  // The getter returns a plain vector, so position is meaning: total, connected, used, backup,
  // fired, completed. A new entry in the middle would shift the figures after it.
  const std::vector<uint32_t> pc = drip->GetPeerCountStats();
  EXPECT_EQ((std::vector<uint32_t>{f.pctotal, f.pcconnected, f.pcused, f.pcbackup, f.pcfired, f.pccompleted}), pc);
  EXPECT_GT(f.pcused, 0u);
  const std::vector<uint64_t> rs = drip->GetRecvSendRateStats();
  EXPECT_EQ((std::vector<uint64_t>{f.avgrecv, f.sdrecv, f.avgsend, f.sdsend}), rs);
  // Here the deviation comes before the average, while the record's JSON prints pravg before prsd;
  // do not line the two up by position.
  const std::vector<uint64_t> pr = drip->GetPeerRateStats();
  EXPECT_EQ((std::vector<uint64_t>{f.prmax, f.prsd, f.pravg}), pr);
  EXPECT_DOUBLE_EQ(f.rcc, drip->GetAverageRequestChunkCount());
  EXPECT_DOUBLE_EQ(f.rcc, 6.0);  // two requests of six chunks
  // Two snapshots share one struct. This one fills the fields without the leading c, and
  // GetCurrentDisorderStats fills cmaxucd, cminucd, ccrshc, ccrsuc and ccrsip.
  const DripTask::DisorderStats d = drip->GetDisorderStats();
  EXPECT_EQ((std::vector<uint32_t>{f.maxucd, f.minucd, f.crshc, f.crsuc, f.crsip}),
            (std::vector<uint32_t>{d.max_unordered_distance, d.min_unordered_distance, d.holes,
                                   d.unordered, d.inflight_pieces}));
  const DripTask::DisorderStats c = drip->GetCurrentDisorderStats();
  EXPECT_EQ((std::vector<uint32_t>{f.cmaxucd, f.cminucd, f.ccrshc, f.ccrsuc, f.ccrsip}),
            (std::vector<uint32_t>{c.max_unordered_distance, c.min_unordered_distance, c.holes,
                                   c.unordered, c.inflight_pieces}));
  // Checked first so that the comparison below cannot pass as 0 against 0, fcc having started at
  // 0.
  EXPECT_GT(drip->GetTimeStats()[3], 0u);
  EXPECT_EQ(f.fcc, drip->GetTimeStats()[3]);
  // The last request began at chunk 6.
  EXPECT_EQ(f.cro, uint64_t{6} * kPpc * kPiece);
  // The River figures are another mode's: untouched.
  EXPECT_EQ(f.rivererc, 7u);
  EXPECT_EQ(f.disormax, 7u);
  // And "ti" carries them.
  const std::string json = info.BuildInfoJson();
  // The average is a double, yet a whole value prints without a fraction, hence "rcc":6 and not
  // 6.0.
  for (const std::string& want : {Field("pctotal", f.pctotal), Field("pcused", f.pcused),
                                  Field("maxucd", f.maxucd), Field("fcc", f.fcc), Field("cro", f.cro),
                                  std::string("\"rcc\":6")}) {
    EXPECT_NE(json.find(want), std::string::npos) << want << " in " << json;
  }
}

// The peer-statistics record's backup figure ("fbp") follows the Drip task's
// backup set through readiness, each request's choice of formal peers and
// Close, which hands the formal peers back.
TEST_F(TaskInfoSwarmE2E, DripBackupCountFollowsThePool) {
  TempData data(kFileBytes, "ti_drip_backup");
  constexpr size_t kSeeds = 24;
  swarm_ = std::make_unique<Swarm>(data.path(), kPiece, kPpc, kSeeds);
  tracker_.Queue(zq_drip_test::TrackerAnswer(kFileBytes, kPiece, kPpc, swarm_->PeerList(0, kSeeds)));
  auto config = std::make_shared<DripConfig>("[E2E][drip]");
  config->peer_verbose_log = false;
  config->task_verbose_log = false;
  config->task_ready_timeout = 8000;
  config->chunk_receive_timeout = 8000;
  Make(0, config);
  auto* drip = dynamic_cast<DripTask*>(task_.get());
  ASSERT_NE(drip, nullptr);
  StatsPeerStats stats("http://origin.example/swarm.bin");
  // The task gets a bare pointer to a local object, set before Open so that the figure is followed
  // from the first peers on.
  task_->peer_stats_ = &stats;
  ASSERT_EQ(task_->Open("http://origin.example/swarm.bin?x=1", 0, kFileBytes), 0);
  ASSERT_TRUE(Run([&] { return ready_ > 0; }, 15000)) << (errors_.empty() ? 0 : errors_[0]);
  // A pool with spare peers is needed here, or the equalities that follow could hold with zero on
  // both sides.
  ASSERT_GT(drip->backup_count(), 0u);
  EXPECT_EQ(stats.backup_count(), drip->backup_count()) << "ready";
  ASSERT_EQ(task_->Request(0, 12), 0);
  // The loop has not run since Request returned, so the figure must already have been updated
  // inside that call.
  EXPECT_EQ(stats.backup_count(), drip->backup_count()) << "formal peers chosen";
  // True only if formal_count() is above zero, so it shows that the request really took peers out
  // of the backup set.
  EXPECT_LT(stats.backup_count(), drip->formal_count() + drip->backup_count());
  ASSERT_TRUE(Run([&] { return done_ >= 1; }, 30000)) << (errors_.empty() ? 0 : errors_[0]);
  EXPECT_EQ(stats.backup_count(), drip->backup_count()) << "request done";
  task_->Close();
  // Again no loop run in between: Close itself must hand the peers back and update the figure.
  EXPECT_EQ(stats.backup_count(), drip->backup_count()) << "closed";
  EXPECT_GT(stats.backup_count(), 0u);
  EXPECT_EQ(drip->GetPeerCountStats()[3], stats.backup_count());
  // `stats` dies when this body returns, but the task lives until TearDown, so the pointer is
  // taken away first.
  task_->peer_stats_ = nullptr;
}

TEST_F(TaskInfoSwarmE2E, MDripFiguresReachTheRecordAndZeroTheDripOnes) {
  constexpr uint16_t kMPiece = 1024;
  constexpr uint16_t kMPpc = 10;
  constexpr size_t kSeeds = 5;
  // 1024 * 10 * 11 + 777 = 113417 bytes, again 12 chunks with a short last one, as OpenAndFetchAll
  // expects.
  const size_t size = static_cast<size_t>(kMPiece) * kMPpc * 11 + 777;
  TempData data(size, "ti_mdrip_swarm");
  nlohmann::json answer = zq_drip_test::TrackerAnswer(size, kMPiece, kMPpc);
  std::vector<std::unique_ptr<SeedProc>> seeds;
  for (size_t i = 0; i < kSeeds; ++i) {
    // Runs from 1 to 5 over the seeds, 15 in all against a kMPpc of 10. The same value goes to the
    // seed process and to its tracker entry, and the two must agree.
    const uint16_t cppc = static_cast<uint16_t>(1 + i);
    // Paced seeds: unpaced on loopback, the first chunk can arrive within the
    // millisecond of its request, and its cost, in whole milliseconds, is 0.
    seeds.push_back(std::make_unique<SeedProc>(std::vector<std::string>{
        "--file", data.path(), "--piece-size", std::to_string(kMPiece), "--ppc", std::to_string(kMPpc),
        "--cppc", std::to_string(cppc), "--seed-index", std::to_string(i), "--seed-count",
        std::to_string(kSeeds), "--rate", "200000"}));
    // The port goes into the tracker's answer next, so a seed that failed to start must stop the
    // test here.
    ASSERT_NE(seeds.back()->port(), 0);
    zq_drip_test::AddTrackerPeer(&answer, "seed" + std::to_string(i), cppc, "127.0.0.1", seeds.back()->port());
  }
  tracker_.Queue({answer, answer, answer});
  auto config = std::make_shared<DripConfig>("[E2E][mdrip]");
  config->peer_connect_timeout = 2000;
  config->peer_handshake_timeout = 2000;
  config->chunk_receive_timeout = 5000;
  config->task_ready_timeout = 8000;
  config->m_performance_review_rate_hi = 0;  // a loaded machine must not thin the pool
  Make(3, config);
  auto* mdrip = dynamic_cast<MDripTask*>(task_.get());
  ASSERT_NE(mdrip, nullptr);
  OpenAndFetchAll(size);

  ProxyStatsTaskInfo info(context_.get(), "http://origin.example/swarm.bin", "[Owner]");
  // With 7 in place beforehand, the zeros expected below must have been written by the mode 3
  // update.
  Fill(info.swarm_, 7);
  info.UpdateP2PStats(task_.get(), 0);  // not a Drip task: nothing
  EXPECT_EQ(info.swarm_.pctotal, 7u);
  info.UpdateP2PStats(task_.get(), 3);
  const ProxyStatsTaskInfo::SwarmFigures& f = info.swarm_;
  // The fields differ in width, so they are widened to uint64_t to compare them in one go: 13
  // count and rate figures and two sets of 5 disorder figures make 23.
  EXPECT_EQ((std::vector<uint64_t>{f.pctotal, f.pcconnected, f.pcused, f.pcbackup, f.pcfired, f.pccompleted,
                                   f.prmax, f.prsd, f.pravg, f.avgrecv, f.sdrecv, f.avgsend, f.sdsend,
                                   f.maxucd, f.minucd, f.crshc, f.crsuc, f.crsip, f.cmaxucd, f.cminucd,
                                   f.ccrshc, f.ccrsuc, f.ccrsip}),
            std::vector<uint64_t>(23, 0));
  EXPECT_EQ(f.rcc, 0.0);
  EXPECT_GT(mdrip->GetTimeStats()[3], 0u);
  EXPECT_EQ(f.fcc, mdrip->GetTimeStats()[3]);
  EXPECT_EQ(f.cro, mdrip->GetRequestOffset());
  // 6 * 10 * 1024 = 61440, the first byte of the second request.
  EXPECT_EQ(f.cro, uint64_t{6} * kMPpc * kMPiece);
  // The River figures keep their values.
  EXPECT_EQ((std::vector<uint32_t>{f.rivererc, f.riverarc, f.riverrsr, f.riverhd, f.rccpd, f.rccpb, f.rccbwe,
                                   f.recvbwe, f.maxrecvbwe, f.rttit, f.riverrtdr, f.riverrtmi, f.disormax,
                                   f.disormin, f.disorhc, f.disoruc, f.disorsrd}),
            std::vector<uint32_t>(17, 7));
  const std::string json = info.BuildInfoJson();
  // The JSON shows all three outcomes side by side: a zeroed Drip figure, the copied fcc and cro,
  // and a River figure left at 7.
  for (const std::string& want : {Field("pctotal", 0), Field("fcc", f.fcc), Field("cro", f.cro),
                                  Field("rivererc", 7)}) {
    EXPECT_NE(json.find(want), std::string::npos) << want << " in " << json;
  }
}

// The River figures as the River run reports them; a River task named as
// mode 0 copies nothing.
TEST_F(TaskInfoSwarmE2E, RiverFiguresReachTheRecordForModeFiveOnly) {
  constexpr uint16_t kRPpc = 20;
  constexpr uint32_t kSeeds = 24;  // PPC + redundancy 2 + two spare
  // 1280 * 20 * 11 + 777 = 282377 bytes, once more 12 chunks.
  const size_t size = static_cast<size_t>(kPiece) * kRPpc * 11 + 777;
  TempData file(size, "ti_river_swarm");
  river_swarm_ = std::make_unique<zq_river_test::Swarm>(file, kSeeds, kPiece, kRPpc);
  tracker_.Queue({{"json",
                   {{"resultCode", 0}, {"mUrl", "idx"}, {"fSize", size}, {"pSize", kPiece}, {"ppc", kRPpc},
                    {"peerList", river_swarm_->PeerList()}}}});
  Make(5, nullptr, std::make_shared<RiverConfig>("[E2E][river]"));
  auto* river = dynamic_cast<RiverTask*>(task_.get());
  ASSERT_NE(river, nullptr);
  OpenAndFetchAll(size);
  // Taken after the last request is done. The loop does not run again in this test, so these
  // values can be compared with what later calls copy.
  const auto ts = river->GetTimeStats();
  const auto rs = river->GetRiverStats();
  EXPECT_GT(ts[3], 0u);  // first chunk cost
  // The owner's task record copies the River figures for mode 5 only.
  ProxyStatsTaskInfo info(context_.get(), "http://origin.example/a.bin", "[Owner]");
  info.UpdateP2PStats(task_.get(), 0);
  EXPECT_EQ(info.swarm_.pctotal, 0u);
  info.UpdateP2PStats(task_.get(), 5);
  EXPECT_EQ(info.swarm_.pctotal, kSeeds);
  EXPECT_EQ(info.swarm_.pcconnected, kSeeds);
  EXPECT_EQ(info.swarm_.fcc, ts[3]);
  EXPECT_EQ(info.swarm_.rivererc, rs[0]);
  // 6 * 20 * 1280 = 153600.
  EXPECT_EQ(info.swarm_.cro, uint64_t{6} * kRPpc * kPiece);
  EXPECT_NE(info.BuildInfoJson().find("\"pctotal\":24"), std::string::npos) << info.BuildInfoJson();
  // Every River figure of "ti" is the task's own.
  const nlohmann::json ti = nlohmann::json::parse(info.BuildInfoJson());
  SCOPED_TRACE(ti.dump());
  const auto pc = river->GetPeerCountStats();
  const auto ds = river->GetDisorderStats();
  // The names stand in the order of the getters' vectors, which is not the order in which the
  // record prints them: rivererc comes first here, but riverarc does in the JSON. Keep them in
  // step with the getters.
  const char* const kPc[] = {"pctotal", "pcconnected", "pcused", "pcbackup", "pcfired", "pccompleted"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ti[kPc[i]], pc[i]) << kPc[i];
  const char* const kRs[] = {"rivererc", "riverarc", "riverrsr", "riverhd",    "rccpd",     "rccpb",
                             "rccbwe",   "recvbwe",  "maxrecvbwe", "rttit", "riverrtdr", "riverrtmi"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(ti[kRs[i]], rs[i]) << kRs[i];
  const char* const kDs[] = {"disormax", "disormin", "disorhc", "disoruc", "disorsrd"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ti[kDs[i]], ds[i]) << kDs[i];
  EXPECT_EQ(ti["fcc"], ts[3]);
  EXPECT_EQ(ti["cro"], river->RequestOffset());
}

}  // namespace
}  // namespace zq
