// DripTask over the real zqp transport: the Context's own zqp manager dials
// drip_seed processes that accept zqp sessions. Loopback runs check the
// connect order, the FileRequest carried in the session hello, the fallback
// between zqp and TCP and the NAT types in the tracker request; a lab run
// puts seeds behind real delays for the RTT-window start modes and a 100 ms
// path.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/net/tests/net_lab_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/config/zqp_config.h"
#include "quendix/src/core/drip/drip_task.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"
#include "quendix/zqp/tests/nat_test_server.h"

namespace zq {
namespace {
namespace drip_task_zqp_e2e_test {

using zq_conn_test::TestLoop;
using zq_drip_test::FakeTrackerProc;
using zq_drip_test::Swarm;
using zq_drip_test::TempData;
using zq_drip_test::TrackerAnswer;

constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 8;
constexpr size_t kChunk = static_cast<size_t>(kPiece) * kPpc;
constexpr size_t kFileBytes = kChunk * 40 + 333;
constexpr size_t kSeeds = 12;
constexpr char kNatDomain[] = "nat.drip-test.example";

struct Owner {
  int ready = 0;
  int done = 0;
  std::vector<int32_t> errors;
  std::string bytes;
};

void BindOwner(DripTask* t, Owner* o) {
  t->onReadyCallback_ = [o](uint64_t, uint32_t) {
    ++o->ready;
    return 0;
  };
  t->onBodyCallback_ = [o](uint32_t, std::string& d) {
    o->bytes += d;
    return 0;
  };
  t->onErrorCallback_ = [o](int32_t code) { o->errors.push_back(code); };
  t->onDoneCallback_ = [o] { ++o->done; };
}

std::shared_ptr<DripConfig> BaseConfig() {
  auto c = std::make_shared<DripConfig>("drip");
  c->peer_verbose_log = false;
  c->task_verbose_log = false;
  c->task_ready_timeout = 10000;
  c->chunk_receive_timeout = 10000;
  c->small_file_redundancy = 0;
  return c;
}

class DripTaskZqpE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new TempData(kFileBytes, "drip_task_zqp");
    tracker_ = new FakeTrackerProc();
    // NAT servers for both families on one port: 127.0.0.1 / 127.0.0.2
    // and ::1 / a second loopback address of our own.
    system("ip -6 addr add fd00:d71::2/128 dev lo nodad 2>/dev/null");
    nat4_ = new zqp_test::NatTestServer();
    nat6_ = new zqp_test::NatTestServer();
    if (nat4_->Open("127.0.0.1", "127.0.0.2", 0)) {
      nat4_->Start();
      if (nat6_->Open("::1", "fd00:d71::2", nat4_->port())) nat6_->Start();
    }
  }
  static void TearDownTestSuite() {
    delete nat6_;
    delete nat4_;
    delete tracker_;
    delete data_;
  }

  void SetUp() override {
    ASSERT_GT(tracker_->port(), 0);
    ASSERT_NE(nat4_->port(), 0);
    tracker_->Reset();
    saved_tracker_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    saved_zqp_ = std::make_unique<ZQPConfig>(ZQPConfig::Instance());
    TrackerConfig::Instance().TrackerFCPURL = tracker_->Url();
    ZQPConfig::Instance().ZQPNatServiceDomain = kNatDomain;
    ZQPConfig::Instance().ZQPNatServicePort = nat4_->port();
    Platform::Instance().nat_type_ = 0;
    Platform::Instance().nat6_type_ = 0;
    context_ = std::make_unique<Context>(loop_.base());
    context_->SetDomainIps(kNatDomain, {"127.0.0.1", "::1"});
    context_->InitZqp();
    ASSERT_TRUE(context_->zqp_inited_);
  }
  void TearDown() override {
    task_.reset();
    context_.reset();
    TrackerConfig::Instance() = *saved_tracker_;
    ZQPConfig::Instance() = *saved_zqp_;
  }

  bool Run(Swarm* swarm, const std::function<bool()>& pred, int ms) {
    return loop_.RunUntil(
               [&] {
                 if (swarm != nullptr) swarm->Pump();
                 return pred() || !owner_.errors.empty();
               },
               ms) &&
           pred();
  }
  // Open, Ready, the whole file requested and delivered.
  void FetchAll(Swarm* swarm, const std::shared_ptr<DripConfig>& config) {
    task_ = std::make_unique<DripTask>(context_.get(), config, nullptr, "[ZQP]");
    BindOwner(task_.get(), &owner_);
    ASSERT_EQ(task_->Open("http://origin.example/zqp.bin", 0, 0), 0);
    ASSERT_TRUE(Run(swarm, [&] { return owner_.ready > 0; }, 15000))
        << (owner_.errors.empty() ? 0 : owner_.errors[0]);
    ASSERT_EQ(task_->Request(0, task_->total_chunks()), 0);
    ASSERT_TRUE(Run(swarm, [&] { return owner_.done > 0; }, 30000))
        << (owner_.errors.empty() ? 0 : owner_.errors[0]);
    EXPECT_TRUE(owner_.errors.empty());
    EXPECT_EQ(zq_drip_test::Sha256Hex(owner_.bytes.data(), owner_.bytes.size()),
              zq_drip_test::Sha256Hex(data_->data().data(), data_->data().size()));
  }

  static TempData* data_;
  static FakeTrackerProc* tracker_;
  static zqp_test::NatTestServer* nat4_;
  static zqp_test::NatTestServer* nat6_;
  TestLoop loop_;
  std::unique_ptr<TrackerConfig> saved_tracker_;
  std::unique_ptr<ZQPConfig> saved_zqp_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<DripTask> task_;
  Owner owner_;
};

TempData* DripTaskZqpE2E::data_ = nullptr;
FakeTrackerProc* DripTaskZqpE2E::tracker_ = nullptr;
zqp_test::NatTestServer* DripTaskZqpE2E::nat4_ = nullptr;
zqp_test::NatTestServer* DripTaskZqpE2E::nat6_ = nullptr;

// The NAT types the zqp detectors found go to the tracker as "nat" and
// "nat6"; the whole file then comes over zqp, byte-identical.
TEST_F(DripTaskZqpE2E, NatTypesInTrackerRequestAndWholeFileOverZqp) {
  Platform& platform = Platform::Instance();
  ASSERT_TRUE(loop_.RunUntil([&] { return platform.nat_type_ != 0 && platform.nat6_type_ != 0; }, 10000))
      << platform.nat_type_ << " " << platform.nat6_type_;
  Swarm swarm(data_->path(), kPiece, kPpc, kSeeds, nullptr, true);
  tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, swarm.PeerList(0, kSeeds)));
  auto config = BaseConfig();
  config->connect_order = {5};
  FetchAll(&swarm, config);
  const nlohmann::json reqs = tracker_->Requests();
  ASSERT_TRUE(reqs.is_array() && !reqs.empty()) << reqs.dump();
  const nlohmann::json& j = reqs[0]["json"];
  EXPECT_EQ(j.value("nat", -1), platform.nat_type_) << j.dump();
  EXPECT_EQ(j.value("nat6", -1), platform.nat6_type_) << j.dump();
}

// "co" decides the transport; "ezcwh" puts the FileRequest in the session
// hello (the seed reads it before any signal of the session).
TEST_F(DripTaskZqpE2E, ConnectOrderAndHelloHandshake) {
  struct Row {
    const char* name;
    std::vector<int32_t> co;
    bool hello;
    bool want_zqp;
  };
  const Row rows[] = {
      {"co [5,1] with hello", {5, 1}, true, true},
      {"co [5,1] without hello", {5, 1}, false, true},
      {"co [1,5]", {1, 5}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    owner_ = Owner();
    tracker_->Reset();
    Swarm swarm(data_->path(), kPiece, kPpc, kSeeds, nullptr, true);
    tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, swarm.PeerList(0, kSeeds)));
    auto config = BaseConfig();
    config->connect_order = row.co;
    config->enable_zqp_connect_with_handshake = row.hello;
    FetchAll(&swarm, config);
    task_.reset();
    loop_.RunFor(50);
    size_t served = 0;
    for (size_t i = 0; i < swarm.size(); ++i) {
      zq_drip_test::SeedProc& s = swarm.seed(i);
      if (!s.Has("EVENT file-request")) continue;
      ++served;
      EXPECT_EQ(s.Has("EVENT zqp-accept"), row.want_zqp) << i;
      EXPECT_EQ(s.Has("EVENT accept"), !row.want_zqp) << i;
      EXPECT_EQ(s.Has("EVENT zqp-hello"), row.want_zqp && row.hello) << i;
    }
    EXPECT_GE(served, static_cast<size_t>(kPpc));
  }
}

// A transport that fails hands the peer to the next one in "co": a dead zqp
// address (silent: the connect time-out) before TCP, and a refused TCP port
// (22) before zqp.
TEST_F(DripTaskZqpE2E, FallbackBetweenZqpAndTcp) {
  struct Row {
    const char* name;
    std::vector<int32_t> co;
    bool break_zqp;
  };
  const Row rows[] = {
      {"zqp silent, then tcp", {5, 1}, true},
      {"tcp refused, then zqp", {1, 5}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    owner_ = Owner();
    tracker_->Reset();
    Swarm swarm(data_->path(), kPiece, kPpc, kSeeds, nullptr, true);
    // A port nobody listens on, for either protocol.
    const int dead_port = 9;
    nlohmann::json peers = nlohmann::json::array();
    for (size_t i = 0; i < kSeeds; ++i) {
      nlohmann::json e = swarm.PeerEntry(i);
      e[row.break_zqp ? "zqp" : "t"] = "127.0.0.1:" + std::to_string(dead_port);
      peers.push_back(e);
    }
    tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, peers));
    auto config = BaseConfig();
    config->connect_order = row.co;
    config->peer_connect_timeout = 500;
    FetchAll(&swarm, config);
    task_.reset();
    loop_.RunFor(50);
    for (size_t i = 0; i < swarm.size(); ++i) {
      zq_drip_test::SeedProc& s = swarm.seed(i);
      if (!s.Has("EVENT file-request")) continue;
      EXPECT_EQ(s.Has("EVENT zqp-accept"), !row.break_zqp) << i;
      EXPECT_EQ(s.Has("EVENT accept"), row.break_zqp) << i;
    }
  }
}

// ---- Seeds behind real delays, in namespaces the test makes ----

struct LabSeed {
  std::string ns;
  std::string ip;
  std::string host;
  zq_lab::LabProcess proc;
};

void Drain(zq_lab::LabProcess& p) {
  std::string line;
  while (p.ReadLine(&line, 0)) {
  }
}

// A client namespace and one router per delay group, each router holding
// every packet it forwards `delay_ms` ms; group g's seeds sit behind router g.
class DelayLab {
 public:
  DelayLab(const TempData& data, const std::vector<std::pair<int, size_t>>& groups, uint16_t ppc) {
    cli_ = lab_.AddNamespace("cli");
    ok_ = !cli_.empty();
    size_t total = 0;
    for (const auto& g : groups) total += g.second;
    for (size_t g = 0; ok_ && g < groups.size(); ++g) {
      const std::string rtr = lab_.AddNamespace("r" + std::to_string(g));
      const std::string net = "10.1" + std::to_string(g);
      const std::string cif = "c" + std::to_string(g);
      ok_ = !rtr.empty() && lab_.Link(cli_, cif, rtr, "u0") && lab_.Addr(cli_, cif, net + ".0.2/24") &&
            lab_.Addr(rtr, "u0", net + ".0.1/24") && lab_.Forwarding(rtr, true) &&
            lab_.Route(cli_, "10.2" + std::to_string(g) + ".0.0/16 via " + net + ".0.1");
      std::vector<std::string> relay_ifs = {"u0"};
      for (size_t i = 0; ok_ && i < groups[g].second; ++i) {
        LabSeed s;
        const size_t index = seeds_.size();
        s.ns = lab_.AddNamespace("s" + std::to_string(index));
        s.ip = "10.2" + std::to_string(g) + "." + std::to_string(i) + ".2";
        s.host = Swarm::HostName(index);
        const std::string rif = "d" + std::to_string(i);
        ok_ = !s.ns.empty() && lab_.Link(s.ns, "e0", rtr, rif) && lab_.Addr(s.ns, "e0", s.ip + "/24") &&
              lab_.Addr(rtr, rif, "10.2" + std::to_string(g) + "." + std::to_string(i) + ".1/24") &&
              lab_.Route(s.ns, "default via 10.2" + std::to_string(g) + "." + std::to_string(i) + ".1");
        relay_ifs.push_back(rif);
        if (!ok_) break;
        s.proc = lab_.Spawn(s.ns, {VELUNAI_BINARY_DIR "/bin/drip_seed", "--file", data.path(), "--piece-size",
                                   std::to_string(kPiece), "--ppc", std::to_string(ppc), "--cppc",
                                   std::to_string(ppc), "--seed-index", std::to_string(index), "--seed-count",
                                   std::to_string(total), "--bind", s.ip, "--port", "7000", "--zqp", "1",
                                   "--zqp-port", "7001", "--exit-after-ms", "120000"});
        std::string line;
        ok_ = s.proc.ReadLine(&line, 5000) && line == "ZQP 7001" && s.proc.ReadLine(&line, 5000) &&
              line == "PORT 7000";
        seeds_.push_back(std::move(s));
      }
      if (!ok_) break;
      relays_.push_back(lab_.DelayPath(rtr, relay_ifs, groups[g].first));
      ok_ = relays_.back().running();
    }
    if (!ok_) return;
    tracker_ = lab_.Spawn(cli_, {"/usr/bin/python3", "-u",
                                 VELUNAI_SOURCE_DIR "/quendix/src/core/tracker/tests/fake_tracker.py"});
    std::string line;
    ok_ = tracker_.ReadLine(&line, 10000) && line.rfind("PORT ", 0) == 0;
    if (ok_) tracker_port_ = line.substr(5);
  }

  bool ok() const { return ok_; }
  std::vector<LabSeed>& seeds() { return seeds_; }
  std::string TrackerUrl() const { return "http://127.0.0.1:" + tracker_port_ + "/psdk/getseeds_v3"; }
  bool Queue(const nlohmann::json& answer) {
    const std::string file = "/tmp/drip_zqp_lab_" + std::to_string(getpid()) + ".json";
    FILE* f = fopen(file.c_str(), "w");
    if (f == nullptr) return false;
    fputs(nlohmann::json::array({answer}).dump().c_str(), f);
    fclose(f);
    const int rc = lab_.Run(cli_, "curl -s -X POST --data-binary @" + file + " http://127.0.0.1:" + tracker_port_ +
                                      "/control/replies");
    unlink(file.c_str());
    return rc == 0;
  }
  // Runs fn on a thread inside the client namespace.
  void InClient(const std::function<void()>& fn) {
    std::thread t([&] {
      const std::string path = "/var/run/netns/" + cli_;
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot join " << path;
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      fn();
    });
    t.join();
  }
  void DrainAll() {
    for (LabSeed& s : seeds_) Drain(s.proc);
  }

 private:
  zq_lab::NetLab lab_;
  std::string cli_;
  bool ok_ = false;
  std::vector<LabSeed> seeds_;
  std::vector<zq_lab::LabProcess> relays_;
  zq_lab::LabProcess tracker_;
  std::string tracker_port_;
};

struct LabOutcome {
  Owner owner;
  std::vector<std::string> formal;
};

// Open, wait until `backups` peers are ready, request the whole file and
// fetch it; the formal hosts as chosen by the request.
LabOutcome LabFetch(DelayLab& lab, const std::shared_ptr<DripConfig>& config, size_t backups,
                    int settle_ms = 0) {
  LabOutcome out;
  lab.InClient([&] {
    TestLoop loop;
    auto context = std::make_unique<Context>(loop.base());
    context->InitZqp();
    if (!context->zqp_inited_) {
      ADD_FAILURE() << "zqp did not start";
      return;
    }
    auto task = std::make_unique<DripTask>(context.get(), config, nullptr, "[ZQPLAB]");
    BindOwner(task.get(), &out.owner);
    Owner& o = out.owner;
    EXPECT_EQ(task->Open("http://origin.example/zqp-lab.bin", 0, 0), 0);
    EXPECT_TRUE(loop.RunUntil(
        [&] {
          lab.DrainAll();
          return (o.ready > 0 && task->backup_count() >= backups) || !o.errors.empty();
        },
        20000));
    // The sessions' own probes refine each peer's minimum RTT meanwhile.
    if (settle_ms > 0) {
      // A pause that ends early only on an error; the caller checks the errors.
      static_cast<void>(loop.RunUntil(
          [&] {
            lab.DrainAll();
            return !o.errors.empty();
          },
          settle_ms));
    }
    if (o.ready > 0 && o.errors.empty()) {
      EXPECT_EQ(task->Request(0, task->total_chunks()), 0);
      out.formal = task->FormalHosts();
      EXPECT_TRUE(loop.RunUntil(
          [&] {
            lab.DrainAll();
            return o.done > 0 || !o.errors.empty();
          },
          60000));
    }
    task.reset();
    context.reset();
  });
  return out;
}

// The RTT-window start modes over zqp: five seeds 5 ms from the client each
// way, five 40 ms. Mode 1 takes the closest-together window of PPC peers by
// minimum RTT: four of one group, never a window across both (which group
// is tighter depends on the machine's scheduling noise); mode 3 first sets
// aside the two fastest as reserve, which leaves the far group as the only
// tight window.
TEST(DripTaskZqpLab, RttWindowStartModes) {
  constexpr uint16_t kLabPpc = 4;
  TempData data(static_cast<size_t>(kPiece) * kLabPpc * 60 + 77, "drip_zqp_lab_rtt");
  DelayLab lab(data, {{5, 5}, {40, 5}}, kLabPpc);
  ASSERT_TRUE(lab.ok());
  nlohmann::json peers = nlohmann::json::array();
  for (const LabSeed& s : lab.seeds()) {
    peers.push_back({{"hostname", s.host}, {"nt", 1}, {"cppc", kLabPpc}, {"zqp", s.ip + ":7001"}});
  }
  std::set<std::string> near, far;
  for (size_t i = 0; i < lab.seeds().size(); ++i) (i < 5 ? near : far).insert(lab.seeds()[i].host);
  auto saved = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
  TrackerConfig::Instance().TrackerFCPURL = lab.TrackerUrl();
  struct Row {
    const char* name;
    int32_t mode;
    bool far_only;
  };
  const Row rows[] = {{"mode 1", 1, false}, {"mode 3", 3, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(lab.Queue(TrackerAnswer(data.data().size(), kPiece, kLabPpc, peers)));
    auto config = BaseConfig();
    config->connect_order = {5};
    config->start_peer_mode = row.mode;
    config->start_peer_mode_distance = 20000;  // µs: within a group, not across
    config->start_peer_mode_count = 6;
    config->start_peer_mode_time = 100;
    config->replenish_piece_backup_peers = 2;
    config->redundancy_backup_peers = 10;
    config->peer_handshake_timeout = 3000;
    LabOutcome out = LabFetch(lab, config, 10, 3000);
    ASSERT_EQ(out.owner.ready, 1);
    ASSERT_TRUE(out.owner.errors.empty()) << out.owner.errors[0];
    EXPECT_EQ(out.owner.done, 1);
    EXPECT_EQ(zq_drip_test::Sha256Hex(out.owner.bytes.data(), out.owner.bytes.size()),
              zq_drip_test::Sha256Hex(data.data().data(), data.data().size()));
    EXPECT_EQ(out.formal.size(), kLabPpc);
    size_t in_near = 0, in_far = 0;
    for (const std::string& h : out.formal) {
      in_near += near.count(h);
      in_far += far.count(h);
    }
    EXPECT_EQ(in_far, row.far_only ? kLabPpc : in_far);
    EXPECT_TRUE(in_near == kLabPpc || in_far == kLabPpc) << in_near << " near, " << in_far << " far";
  }
  TrackerConfig::Instance() = *saved;
}

// Seeds 100 ms away (each way) over zqp with TCP as the fallback: the file
// arrives byte-identical.
TEST(DripTaskZqpLab, HundredMillisecondPath) {
  constexpr uint16_t kLabPpc = 4;
  TempData data(static_cast<size_t>(kPiece) * kLabPpc * 40 + 5, "drip_zqp_lab_100");
  DelayLab lab(data, {{100, 6}}, kLabPpc);
  ASSERT_TRUE(lab.ok());
  nlohmann::json peers = nlohmann::json::array();
  for (const LabSeed& s : lab.seeds()) {
    peers.push_back({{"hostname", s.host}, {"nt", 1}, {"cppc", kLabPpc}, {"zqp", s.ip + ":7001"},
                     {"t", s.ip + ":7000"}});
  }
  auto saved = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
  TrackerConfig::Instance().TrackerFCPURL = lab.TrackerUrl();
  ASSERT_TRUE(lab.Queue(TrackerAnswer(data.data().size(), kPiece, kLabPpc, peers)));
  auto config = BaseConfig();
  config->connect_order = {5, 1};
  config->enable_zqp_connect_with_handshake = true;
  config->peer_connect_timeout = 3000;
  config->peer_handshake_timeout = 3000;
  LabOutcome out = LabFetch(lab, config, kLabPpc);
  TrackerConfig::Instance() = *saved;
  ASSERT_EQ(out.owner.ready, 1);
  ASSERT_TRUE(out.owner.errors.empty()) << out.owner.errors[0];
  EXPECT_EQ(out.owner.done, 1);
  EXPECT_EQ(zq_drip_test::Sha256Hex(out.owner.bytes.data(), out.owner.bytes.size()),
            zq_drip_test::Sha256Hex(data.data().data(), data.data().size()));
}

}  // namespace drip_task_zqp_e2e_test
}  // namespace
}  // namespace zq
