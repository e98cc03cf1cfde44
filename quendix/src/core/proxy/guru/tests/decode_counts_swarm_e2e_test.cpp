// Every task type that runs a chunk source reports the source's decode
// counts: a swarm of drip_seed processes, named by the fake tracker, serves
// the file to a Drip source, nginx on loopback is a slow CDN, and a loopback
// player reads the file through the proxy. The task record's "suc" + "fac"
// must count the chunks the Drip source rebuilt for the request, and the
// peer statistics the Drip source filled must follow it as their own record.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/pure_chunk_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/proxy/play/tests/player_fixture_helper.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace decode_counts_test {
namespace {

using test::LogCapture;
using zq_drip_test::FakeTrackerProc;
using zq_drip_test::Swarm;

constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 16;
constexpr uint64_t kChunk = uint64_t{kPiece} * kPpc;
constexpr uint64_t kFileSize = kChunk * 40 + 777;
constexpr uint64_t kChunks = (kFileSize + kChunk - 1) / kChunk;
constexpr size_t kSeeds = 24;

class DecodeCountsSwarmE2e : public player_test::PlayerFixture {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("zqdecodes");
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0755), 0);
    content_ = new std::string(player_test::Pattern(kFileSize, 977u));
    ASSERT_TRUE(dir_->Write("www/f.bin", *content_));
    zq_test::ShellOutput("chmod -R a+rX '" + dir_->path() + "'");
    nginx_ = new zq_test::NginxServer();
    zq_test::NginxServer::Options options;
    options.root_dir = dir_->File("www");
    options.access_log = dir_->File("access.log");
    // A slow CDN leaves the file to the peers once a task opens them.
    options.extra_http_config = "  limit_rate 256k;\n";
    ASSERT_TRUE(nginx_->Start(options)) << nginx_->error_log();
    tracker_ = new FakeTrackerProc();
    swarm_ = new Swarm(dir_->File("www/f.bin"), kPiece, kPpc, kSeeds);
  }
  static void TearDownTestSuite() {
    delete swarm_;
    delete tracker_;
    delete nginx_;
    delete content_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_GT(tracker_->port(), 0);
    saved_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    TrackerConfig::Instance().TrackerURL = tracker_->Url("/api/sdk/get_seeds");
    TrackerConfig::Instance().TrackerFCPURL = tracker_->Url();
    ReportConfig& report = LocalStaticConfig<ReportConfig>::Instance();
    saved_peer_stats_ = report.EnableReportPeerStats;
    report.EnableReportPeerStats = true;
    origin_url_ = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/f.bin";
    // The Context's own sources: the real Drip source.
    StartProxy(/*keep_sources=*/true, [this](http::Request&& request, http::Responder* responder) {
      const MediaInfo media = Route(&request);
      create_(std::move(request), responder, media);
    });
  }
  void TearDown() override {
    StopProxy();
    TrackerConfig::Instance() = *saved_;
    LocalStaticConfig<ReportConfig>::Instance().EnableReportPeerStats = saved_peer_stats_;
  }

  // The records of one kind ("ti", "peer_stats") so far, oldest first.
  std::vector<nlohmann::json> Records(const char* act) const {
    std::vector<nlohmann::json> out;
    for (const ReportRecord& r : context_->report_manager_->records()) {
      nlohmann::json j = nlohmann::json::parse(r.payload, nullptr, false);
      if (j.is_object() && j.value("act", "") == act) out.push_back(j);
    }
    return out;
  }
  std::vector<nlohmann::json> TaskRecords() const { return Records("ti"); }
  static nlohmann::json Info(const nlohmann::json& ti) {
    if (ti.contains("info") && ti["info"].is_string()) {
      return nlohmann::json::parse(ti["info"].get<std::string>(), nullptr, false);
    }
    return ti.value("info", nlohmann::json::object());
  }
  static uint64_t Num(const nlohmann::json& j, const char* key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<uint64_t>() : 0;
  }
  // Chunks the Drip sources rebuilt in the requests they finished: the
  // source logs its counts each time its pass runs dry, and a request is
  // finished when every chunk asked for has come.
  static uint64_t FinishedChunks(LogCapture& log) {
    static const std::regex kLine("OnChunk, chunk_response_count_:(\\d+),.*chunk count:(\\d+)");
    uint64_t n = 0;
    for (const std::string& line : log.Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, kLine) && m[1].str() == m[2].str()) n += std::stoull(m[1].str());
    }
    return n;
  }

  // Chunks asked of the Drip sources, over all their requests.
  static uint64_t RequestedChunks(LogCapture& log) {
    static const std::regex kLine("request chunk index: \\d+ count: (\\d+)");
    uint64_t n = 0;
    for (const std::string& line : log.Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, kLine)) n += std::stoull(m[1].str());
    }
    return n;
  }

  using Create = std::function<void(http::Request&&, http::Responder*, const MediaInfo&)>;
  Create create_;

  static zq_test::ScratchDir* dir_;
  static std::string* content_;
  static zq_test::NginxServer* nginx_;
  static FakeTrackerProc* tracker_;
  static Swarm* swarm_;
  std::unique_ptr<TrackerConfig> saved_;
  bool saved_peer_stats_ = false;
};

zq_test::ScratchDir* DecodeCountsSwarmE2e::dir_ = nullptr;
std::string* DecodeCountsSwarmE2e::content_ = nullptr;
zq_test::NginxServer* DecodeCountsSwarmE2e::nginx_ = nullptr;
FakeTrackerProc* DecodeCountsSwarmE2e::tracker_ = nullptr;
Swarm* DecodeCountsSwarmE2e::swarm_ = nullptr;

TEST_F(DecodeCountsSwarmE2e, EveryTaskTypeReportsItsChunkSourceDecodes) {
  struct Case {
    const char* name;
    // Sets the type's settings up and returns how the player's request
    // makes the task.
    std::function<Create()> setup;
    bool swarm_only;  // the swarm carries the whole file
  };
  const Case cases[] = {
      {"default",
       [this] {
         std::shared_ptr<PlayConfig> c = context_->config_manager_->GetPlayConfig("", false);
         c->chunk_type = 0;
         c->delete_task_time = 100;
         return Create([this](http::Request&& r, http::Responder* p, const MediaInfo& m) {
           proxy_->CreatePureTask(std::move(r), p, -1, m);
         });
       },
       true},
      {"chunk package",
       [this] {
         std::shared_ptr<PureChunkConfig> c = context_->config_manager_->GetPureChunkConfig("", false);
         c->chunk_type = 0;
         c->delete_task_time = 100;
         // The file is the whole package (the tracker names it), under the task id.
         context_->tracker_manager_->UpdateChunkRegex("^(.*)$", "$1");
         context_->tracker_manager_->AddChunkInfo("swarm-file",
                                                  {{task_id_, TrackerManager::ChunkSpan{kFileSize, 0}}});
         return Create([this](http::Request&& r, http::Responder* p, const MediaInfo& m) {
           proxy_->CreatePureChunkTask(std::move(r), p, -1, m);
         });
       },
       true},
      {"seekable",
       [this] {
         std::shared_ptr<GuruPlayConfig> c = context_->config_manager_->GetGuruPlayConfig("", false);
         c->chunk_task_mode = 0;
         c->cdn_range_length = 2 * kChunk;
         // The slow CDN is no reason to keep it.
         c->cdn_speed_min_criteria = 0;
         c->p2p_speed_max_criteria = 0;
         c->open_p2p_interval = 0;
         return Create([this](http::Request&& r, http::Responder* p, const MediaInfo& m) {
           proxy_->CreateGuruPlayTask(std::move(r), p, 1, m);
         });
       },
       false},
      {"download",
       [this] {
         std::shared_ptr<GuruDownConfig> c = context_->config_manager_->GetGuruDownConfig("", false);
         c->cdn_range_length = c->cdn_small_range_length = 2 * kChunk;
         c->enable_pure_cdn_grow = false;
         c->create_drip_interval = 50;
         c->p2p_speed_max_criteria = 0;
         return Create([this](http::Request&& r, http::Responder* p, const MediaInfo& m) {
           proxy_->CreateGuruTask(TaskKind::kGuruDown, std::move(r), p, m, 0);
         });
       },
       false},
      {"mixed",
       [this] {
         std::shared_ptr<GuruMixConfig> c = context_->config_manager_->GetGuruMixConfig("", false);
         c->cdn_range_length = kChunk;
         return Create([this](http::Request&& r, http::Responder* p, const MediaInfo& m) {
           proxy_->CreateGuruTask(TaskKind::kGuruMix, std::move(r), p, m, 0);
         });
       },
       false},
  };
  // DECODES_DUMP set: each run's debug log is printed.
  const bool dump = getenv("DECODES_DUMP") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_id_ = std::string("decodes-") + c.name;
    std::replace(task_id_.begin(), task_id_.end(), ' ', '-');
    create_ = c.setup();
    tracker_->Reset();
    nlohmann::json answers = nlohmann::json::array();
    const nlohmann::json answer =
        zq_drip_test::TrackerAnswer(kFileSize, kPiece, kPpc, swarm_->PeerList(0, kSeeds));
    for (int i = 0; i < 10; ++i) answers.push_back(answer);
    tracker_->Queue(answers);
    const size_t records_before = TaskRecords().size();
    const size_t peer_records_before = Records("peer_stats").size();
    // Only the capture: the sources' info lines would flood the console.
    const lm::SinkerList console = lm::GetSinkers();
    lm::SetSinkers({});
    auto log = std::make_unique<LogCapture>(dump ? lm::kDebug : lm::kInfo);
    player_test::FetchOptions options;
    options.idle_ms = 30000;
    options.timeout_ms = 40000;
    options.each_turn = [] { swarm_->Pump(); };
    zq_test::RawReply reply = Fetch("", options);
    const bool recorded = loop_.RunUntil([&] { return TaskRecords().size() > records_before; }, 10000);
    const uint64_t finished = FinishedChunks(*log);
    const uint64_t requested = RequestedChunks(*log);
    std::string errors;  // for a failure message
    for (const std::string& line : log->Lines()) {
      if (dump || line.find("rror") != std::string::npos) errors += line + "\n";
    }
    log.reset();
    lm::SetSinkers(console);
    if (dump) printf("%s", errors.c_str());
    ASSERT_TRUE(reply.body == *content_) << "status " << reply.status << ", " << reply.body.size() << " bytes\n"
                                         << errors;
    ASSERT_TRUE(recorded);
    // Sent with the task record, forced on the task's first request.
    EXPECT_EQ(Records("peer_stats").size(), peer_records_before + 1);
    const nlohmann::json info = Info(TaskRecords().back());
    const uint64_t decodes = Num(info, "suc") + Num(info, "fac");
    printf("%s: suc %llu fac %llu; chunks asked %llu, in finished requests %llu, in the file %llu\n", c.name,
           static_cast<unsigned long long>(Num(info, "suc")), static_cast<unsigned long long>(Num(info, "fac")),
           static_cast<unsigned long long>(requested), static_cast<unsigned long long>(finished),
           static_cast<unsigned long long>(kChunks));
    EXPECT_GT(finished, 0u) << "the swarm carried nothing";
    // A request the task cut short still counts the chunks it rebuilt; no
    // chunk is counted that was not asked for.
    EXPECT_GE(decodes, finished) << info.dump();
    EXPECT_LE(decodes, requested) << info.dump();
    if (c.swarm_only) {
      EXPECT_EQ(decodes, kChunks) << info.dump();
    }
  }
}

}  // namespace
}  // namespace decode_counts_test
}  // namespace zq
