// The download task's peer side in process: nginx on loopback is the CDN, a
// scripted chunk source installed into the Context's PeerSourceFactory serves
// chunks of the same file, and a loopback client is the player. Every road
// (in order, out of order, duplicates, lost chunks patched by the CDN,
// errors, slowness, refused sources) must give the file byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/proxy/guru/guru_down_task.h"
#include "quendix/src/core/proxy/guru/guru_mix_task.h"
#include "quendix/src/core/proxy/guru/tests/guru_fixture_helper.h"
#include "quendix/src/core/proxy/guru/tests/scripted_chunk_task_helper.h"
#include "quendix/src/core/proxy/guru/tests/scripted_range_task_helper.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/tests/player_fixture_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {
namespace guru_down_peer_e2e_test {

using guru_test::ChunkScript;
using guru_test::Pattern;
using guru_test::RangeScript;
using guru_test::ReadFile;
using test::LogCapture;

constexpr uint64_t kFileSize = (uint64_t{1} << 20) + 12345;  // last chunk is short
constexpr uint32_t kChunk = 65536;

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

class GuruPeerE2e : public player_test::PlayerFixture {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("gurupeer");
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0700), 0);
    content_ = new std::string(Pattern(kFileSize, 2463534242u));
    ASSERT_TRUE(dir_->Write("www/f.bin", *content_));
    nginx_ = new zq_test::NginxServer();
    zq_test::NginxServer::Options options;
    options.root_dir = dir_->File("www");
    options.access_log = dir_->File("access.log");  // else all logs are off
    options.extra_http_config = "  log_format zqrange '$uri $http_range $status';\n"
                                "  access_log " + dir_->File("range.log") + " zqrange;\n";
    ASSERT_TRUE(nginx_->Start(options)) << nginx_->error_log();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete content_;
    delete dir_;
  }

  void SetUp() override {
    if (getenv("GURU_DUMP") != nullptr) dump_ = std::make_unique<LogCapture>(lm::kDebug);
    origin_url_ = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/f.bin";
    task_id_ = "f.bin";
    StartProxy(/*keep_sources=*/false, [this](http::Request&& request, http::Responder* responder) {
      const MediaInfo media = Route(&request);
      if (mix_) {
        proxy_->CreateGuruTask(TaskKind::kGuruMix, std::move(request), responder, media, mix_mode_);
      } else {
        proxy_->CreateGuruTask(TaskKind::kGuruDown, std::move(request), responder, media, gdt_);
      }
    });
    script_ = ChunkScript();
    script_.content = *content_;
    guru_test::InstallScriptedChunkSource(context_->peer_source_factory_.get(), loop_.base(), &script_);
    config_ = context_->config_manager_->GetGuruDownConfig("", false);
    // Short CDN ranges without growth, so the source takes over early; fast
    // mission expiry; no speed bar unless a case sets one.
    config_->cdn_range_length = kChunk;
    config_->cdn_small_range_length = kChunk;
    config_->enable_pure_cdn_grow = false;
    config_->create_drip_interval = 20;
    config_->chunk_cost_time = 60;
    config_->chunk_delay_time = 20;
    config_->check_replenish_time = 20;
    config_->p2p_speed_max_criteria = 0;
    config_->cdn_retry_timeout = 20;
    mix_config_ = context_->config_manager_->GetGuruMixConfig("", false);
    mix_config_->cdn_range_length = kChunk;
    mix_config_->cdn_retry_timeout = 20;
    mix_config_->rate_update_interval = 100;
    ASSERT_EQ(truncate(dir_->File("range.log").c_str(), 0), 0);
  }
  void TearDown() override {
    if (dump_ && HasFailure()) {
      for (const std::string& line : dump_->Lines()) printf("%s\n", line.c_str());
    }
    dump_.reset();
    StopProxy();
    config_.reset();
    mix_config_.reset();
  }

  GuruDownTask* Task() const { return FindTask<GuruDownTask>(TaskKind::kGuruDown, task_id_); }

  // One player request; the loop runs on this thread meanwhile. `during`
  // runs on the loop every turn while the client reads.
  Reply Fetch(const std::string& range, const std::function<void()>& during = nullptr) {
    player_test::FetchOptions options;
    options.idle_ms = 20000;
    options.each_turn = during;
    options.timeout_ms = 25000;
    const std::string raw = FetchRaw(range.empty() ? "" : "bytes=" + range, options);
    Reply r;
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    r.status = std::stoi(raw.substr(9, 3));
    return r;
  }

  // A held source becomes ready once the CDN head gave the size.
  void ReleaseReadyOnceSized() {
    if (script_.hold_ready && Task() != nullptr && Task()->file_size() != 0) script_.hold_ready = false;
  }

  // Ranges nginx served, as "start-end".
  std::vector<std::string> CdnRanges() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_->File("range.log")));
    std::string uri, range, status;
    while (in >> uri >> range >> status) {
      if (range.rfind("bytes=", 0) == 0) out.push_back(range.substr(6));
    }
    return out;
  }

  static zq_test::ScratchDir* dir_;
  static std::string* content_;
  static zq_test::NginxServer* nginx_;

  std::shared_ptr<GuruDownConfig> config_;
  std::shared_ptr<GuruMixConfig> mix_config_;
  bool mix_ = false;  // the player's requests go to the mixed task
  int32_t mix_mode_ = 0;  // the mixed task's p2p mode
  int32_t gdt_ = 0;   // the request's p2p mode
  ChunkScript script_;
  std::unique_ptr<LogCapture> dump_;  // GURU_DUMP set: the log of a failed test
};

zq_test::ScratchDir* GuruPeerE2e::dir_ = nullptr;
std::string* GuruPeerE2e::content_ = nullptr;
zq_test::NginxServer* GuruPeerE2e::nginx_ = nullptr;

// Every way a source may deliver gives the file byte for byte; the log tells
// which road was taken.
TEST_F(GuruPeerE2e, DeliveriesOfEveryKindGiveTheFile) {
  struct Case {
    const char* name;
    std::function<void(ChunkScript*, GuruDownConfig*)> set;
    const char* want_line;  // a line the road must log; "" none
  };
  const Case cases[] = {
      {"in order", [](ChunkScript*, GuruDownConfig*) {}, "send player body offset"},
      {"reversed runs wait in the cache",
       [](ChunkScript* s, GuruDownConfig*) { s->order = ChunkScript::Order::kReversed; },
       "p2p recv disorder chunk"},
      {"duplicates are waste",
       [](ChunkScript* s, GuruDownConfig*) { s->order = ChunkScript::Order::kDuplicated; },
       "had send player, record p2p waste bytes"},
      {"late chunks are patched by the CDN",
       [](ChunkScript* s, GuruDownConfig*) {
         s->late_ms = 400;
         s->chunk_delay_ms = 5;
       },
       "check have chunk timeout"},
      {"error mid-run hands over to the CDN",
       [](ChunkScript* s, GuruDownConfig*) { s->error_after = 3; },
       "status turn to PureCDN, begin use cdn download"},
      {"slow source is dropped",
       [](ChunkScript* s, GuruDownConfig* c) {
         s->chunk_delay_ms = 40;
         c->p2p_speed_max_criteria = 100000000;
         c->p2p_speed_min_criteria = 50000000;
         c->check_p2p_speed_interval_ = 100;
         c->chunk_cost_time = 1000;
         c->chunk_max_time = 1000;
       },
       "p2p low speed, delete p2p, try cdn"},
      {"refused request", [](ChunkScript* s, GuruDownConfig*) { s->request_rc = -5; }, ""},
      {"refused open", [](ChunkScript* s, GuruDownConfig*) { s->open_rc = -3; },
       "open p2p failed, code: -3"},
      {"size mismatch",
       [](ChunkScript* s, GuruDownConfig* c) {
         s->reported_size = kFileSize + 1;
         s->hold_ready = true;  // ready after the CDN head: the CDN's size holds
         // Short CDN ranges keep the request open until the source reports.
         c->cdn_range_length = c->cdn_small_range_length = 4096;
       },
       "p2p file size is different from cdn"},
      {"chunk size 0", [](ChunkScript* s, GuruDownConfig*) { s->chunk_size = 0; },
       "p2p chunk size is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.set(&script_, config_.get());
    LogCapture log(lm::kDebug);
    Reply r = Fetch("", [this] { ReleaseReadyOnceSized(); });
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), kFileSize);
    EXPECT_TRUE(r.body == *content_);
    if (c.want_line[0] != '\0') {
      EXPECT_GE(log.Find(c.want_line), 0);
    }
  }
}

// Chunks never delivered: their missions expire and the CDN patches runs of
// at most replenish_chunk_size + 1 chunks, seen in nginx's log.
TEST_F(GuruPeerE2e, LostChunksArePatchedInRunsOfAtMostFive) {
  for (uint32_t i = 2; i < 12; ++i) script_.never.insert(i);
  // All ten missions expire before the first check looks.
  config_->chunk_cost_time = 10;
  config_->chunk_delay_time = 5;
  config_->check_replenish_time = 400;
  LogCapture log(lm::kDebug);
  Reply r = Fetch("");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == *content_);
  bool saw_five = false;
  std::string all;
  for (const std::string& range : CdnRanges()) {
    all += range + " ";
    const uint64_t start = std::stoull(range.substr(0, range.find('-')));
    const uint64_t end = std::stoull(range.substr(range.find('-') + 1));
    if (start < 2 * kChunk) continue;  // the first CDN range
    EXPECT_LE(end - start + 1, uint64_t{5} * kChunk) << range;
    EXPECT_EQ(start % kChunk, 0u) << range;
    if (end - start + 1 == uint64_t{5} * kChunk) saw_five = true;
  }
  EXPECT_TRUE(saw_five) << all;
  // Every chunk the source delivered of the rest came from it.
  EXPECT_GT(script_.delivered, 0);
}

// With the big run length on, a run would cover the whole rest; runs are cut
// into windows of p2p_range_length and the cache never holds more.
TEST_F(GuruPeerE2e, BigRunsAreCutIntoWindows) {
  config_->enable_big_p2p_range_length = true;
  config_->p2p_range_length = 4 * kChunk;
  script_.order = ChunkScript::Order::kReversed;
  Reply r = Fetch("");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == *content_);
  ASSERT_FALSE(script_.requests.empty());
  for (const auto& [first, count] : script_.requests) {
    EXPECT_LE(count, 5u) << first;
  }
  // The same with the left-size run (the whole rest of the request).
  TearDown();
  SetUp();
  config_->task_choice_left_size = true;
  config_->task_choice_left_size_min = 1;
  config_->p2p_range_length = 3 * kChunk;
  r = Fetch("");
  EXPECT_TRUE(r.body == *content_);
  ASSERT_FALSE(script_.requests.empty());
  for (const auto& [first, count] : script_.requests) {
    EXPECT_LE(count, 4u) << first;
  }
}

// Ranged requests with a short last chunk; the end is cut to the request.
TEST_F(GuruPeerE2e, RangesEndingInsideAChunk) {
  const struct {
    uint64_t first, last;
  } cases[] = {{100, 199}, {70000, 400000}, {kFileSize - 5000, kFileSize - 1}, {kChunk, 5 * kChunk - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
    Reply r = Fetch(std::to_string(c.first) + "-" + std::to_string(c.last));
    EXPECT_EQ(r.status, 206);
    EXPECT_NE(r.head.find("Content-Range: bytes " + std::to_string(c.first) + "-" +
                          std::to_string(c.last) + "/" + std::to_string(kFileSize)),
              std::string::npos);
    EXPECT_TRUE(r.body == content_->substr(c.first, c.last - c.first + 1));
  }
}

// An error code in p2p_error_set forbids the peers for the task's life; the
// slow code -1001 does the same, otherwise slowness reopens after psri x n.
TEST_F(GuruPeerE2e, ErrorSetForbidsPeersAndSlownessReopens) {
  config_->delay_delete_task_time = 60000;  // keep the task to read it
  config_->p2p_error_set = {-9};
  script_.error_after = 2;
  script_.error_code = -9;
  Reply r = Fetch("");
  EXPECT_TRUE(r.body == *content_);
  ASSERT_NE(Task(), nullptr);
  EXPECT_TRUE(Task()->p2p_forbidden());
  EXPECT_EQ(script_.created, 1);
  EXPECT_NE(Task()->last_info().find("\"tc\":-9"), std::string::npos) << Task()->last_info();
  EXPECT_NE(Task()->last_info().find("\"perr\":-9"), std::string::npos);

  // Slowness without the code in the set: the source is reopened.
  TearDown();
  SetUp();
  config_->delay_delete_task_time = 60000;  // keep the task to read it
  script_.chunk_delay_ms = 40;
  config_->p2p_speed_max_criteria = 100000000;
  config_->p2p_speed_min_criteria = 50000000;
  config_->check_p2p_speed_interval_ = 100;
  config_->p2p_slow_retry_interval = 1;
  config_->chunk_cost_time = 1000;
  config_->chunk_max_time = 1000;
  LogCapture log(lm::kDebug);
  // A loopback CDN can serve the whole rest within the 1 ms retry delay, and
  // a finished task reopens nothing: a millisecond a loop turn keeps the CDN
  // part longer than the delay.
  r = Fetch("", [] { usleep(1000); });
  EXPECT_TRUE(r.body == *content_);
  ASSERT_NE(Task(), nullptr);
  EXPECT_FALSE(Task()->p2p_forbidden());
  EXPECT_GE(log.Find("p2p slow count: 1, delay 1 ms retry"), 0);
  EXPECT_GE(script_.created, 2);
  EXPECT_NE(Task()->last_info().find("\"7\":"), std::string::npos) << Task()->last_info();
}

// The left-size rule: with little left the task hands the rest to the CDN
// (reason 18) and lets the source go.
TEST_F(GuruPeerE2e, LeftSizeRuleHandsTheRestToTheCdn) {
  config_->delay_delete_task_time = 60000;
  config_->task_choice_left_size = true;
  config_->task_choice_left_size_min = kFileSize;
  LogCapture log(lm::kDebug);
  Reply r = Fetch("");
  EXPECT_TRUE(r.body == *content_);
  EXPECT_GE(log.Find("left size too small, not use p2p"), 0);
  EXPECT_TRUE(script_.requests.empty());
  ASSERT_NE(Task(), nullptr);
  EXPECT_NE(Task()->last_info().find("\"18\":"), std::string::npos) << Task()->last_info();
  EXPECT_FALSE(Task()->has_p2p());
}

// A size mismatch leaves "psize" 0 in the record; the status text carries
// the peer bytes once the source served.
TEST_F(GuruPeerE2e, RecordsAndStatusText) {
  config_->delay_delete_task_time = 60000;
  config_->update_task_info = true;
  script_.reported_size = kFileSize - 1;
  script_.hold_ready = true;
  config_->cdn_range_length = config_->cdn_small_range_length = 4096;
  Reply r = Fetch("", [this] { ReleaseReadyOnceSized(); });
  EXPECT_TRUE(r.body == *content_);
  ASSERT_NE(Task(), nullptr);
  EXPECT_NE(Task()->last_info().find("\"psize\":0"), std::string::npos) << Task()->last_info();
  EXPECT_NE(Task()->status_text().find("== guru down task =="), std::string::npos);

  TearDown();
  SetUp();
  config_->delay_delete_task_time = 60000;
  config_->update_task_info = true;
  LogCapture log(lm::kDebug);
  r = Fetch("");
  EXPECT_TRUE(r.body == *content_);
  ASSERT_NE(Task(), nullptr);
  EXPECT_EQ(Task()->last_info().find("psize"), std::string::npos);
  EXPECT_NE(Task()->status_text().find("file size: " + std::to_string(kFileSize) +
                                       ", chunk size: 65536"),
            std::string::npos)
      << Task()->status_text();
  // The sources count their own bytes into the cycle; the ready cost is the task's.
  EXPECT_EQ(Task()->status_text().find("p2p ready cost: 0 ms"), std::string::npos)
      << Task()->status_text();
}

// The task record carries the Drip source's swarm figures: the mixed task's
// mode 1 runs Drip and reports them; the download task's mode 1 does not.
TEST_F(GuruPeerE2e, SwarmFiguresInTheTaskRecordByTaskAndMode) {
  struct Case {
    const char* name;
    bool mix;
    int32_t mode;
    bool figures;
  };
  const Case cases[] = {
      {"download, mode 0", false, 0, true},
      {"download, mode 1", false, 1, false},
      {"mixed, mode 0", true, 0, true},
      {"mixed, mode 1", true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    mix_ = c.mix;
    mix_mode_ = gdt_ = c.mode;
    config_->delay_delete_task_time = mix_config_->delay_delete_task_time = 60000;
    script_.figures_mode = 0;
    script_.figures_peers = 7;
    Reply r = Fetch("");
    EXPECT_TRUE(r.body == *content_);
    GuruTaskShell* task = c.mix ? static_cast<GuruTaskShell*>(FindTask<GuruMixTask>(TaskKind::kGuruMix, task_id_))
                                : static_cast<GuruTaskShell*>(Task());
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(loop_.RunUntil([&] { return !task->last_info().empty(); }, 3000));
    EXPECT_EQ(task->last_info().find("\"pctotal\":7,") != std::string::npos, c.figures) << task->last_info();
  }
}

// Key 15 (a buffer limit from the host) with the proxy's "ebl" on: every CDN
// range is the limit x range_limit_threshold / 1000 bytes, and the request
// records one limit set ("rlsc").
TEST_F(GuruPeerE2e, HostBufferLimitSetsTheRangeLength) {
  ProxyConfig& proxy = LocalStaticConfig<ProxyConfig>::Instance();
  const bool saved = proxy.EnableBufferLimit;
  proxy.EnableBufferLimit = true;
  config_->delay_delete_task_time = 60000;
  script_.open_rc = -3;  // the CDN alone
  context_->QueueUiValue(nullptr, 15, 1000000);
  loop_.RunFor(50);
  Reply r = Fetch("");
  proxy.EnableBufferLimit = saved;
  EXPECT_TRUE(r.body == *content_);
  const std::vector<std::string> ranges = CdnRanges();
  ASSERT_GE(ranges.size(), 13u);
  for (size_t i = 0; i + 1 < ranges.size(); ++i) {
    const uint64_t start = std::stoull(ranges[i].substr(0, ranges[i].find('-')));
    const uint64_t end = std::stoull(ranges[i].substr(ranges[i].find('-') + 1));
    EXPECT_EQ(end - start + 1, 80000u) << ranges[i];
  }
  ASSERT_NE(Task(), nullptr);
  EXPECT_NE(Task()->last_info().find("\"rlsc\":"), std::string::npos) << Task()->last_info();
  EXPECT_EQ(Task()->last_info().find("\"rlsc\":0"), std::string::npos) << Task()->last_info();
}

// Missions of a run of three chunks at 500 ms cost and 200 ms redundancy
// expire 700, 1400 and 2100 ms after the request (injected clock).
TEST_F(GuruPeerE2e, MissionExpiryFollowsTheChunkCost) {
  config_->chunk_cost_time = 500;
  config_->chunk_delay_time = 200;
  TaskArgs args;
  args.context = context_.get();
  args.url = "http://127.0.0.1/f.bin";
  args.task_id = "x";
  GuruDownTask task(args);
  uint64_t now = 10000;
  task.set_clock([&now] { return now; });
  // The per-domain settings are taken at Start; the constructor took them.
  task.UpdateMissions(7, 9);
  ASSERT_EQ(task.missions().size(), 3u);
  EXPECT_EQ(task.missions().at(7), 10700u);
  EXPECT_EQ(task.missions().at(8), 11400u);
  EXPECT_EQ(task.missions().at(9), 12100u);
  now = 20000;
  task.UpdateMissions(9, 9);
  EXPECT_EQ(task.missions().at(9), 20700u);
}

// The mixed task with a peer source beside the CDN: every delivery kind gives
// the file. A hole behind a peer piece (chunks the peers never deliver) used
// to be fetched by nobody once both sources had moved on, and the response
// never ended; now the free source fills it first, the CDN after the peers
// failed it once.
TEST_F(GuruPeerE2e, MixedTaskMixesPeerPiecesAndNeverStallsOnAHole) {
  struct Case {
    const char* name;
    std::function<void(ChunkScript*, GuruMixConfig*)> set;
    const char* want_line;
  };
  const Case cases[] = {
      {"in order", [](ChunkScript*, GuruMixConfig*) {}, "mix cdn and p2p"},
      {"reversed", [](ChunkScript* s, GuruMixConfig*) { s->order = ChunkScript::Order::kReversed; },
       "OnChunkBody, p2p"},
      {"duplicated", [](ChunkScript* s, GuruMixConfig*) { s->order = ChunkScript::Order::kDuplicated; },
       "OnChunkBody, p2p"},
      {"hole behind a peer piece",
       [](ChunkScript* s, GuruMixConfig*) {
         s->never = {3, 4, 9};
       },
       "OnP2PEnd"},
      {"error mid-piece", [](ChunkScript* s, GuruMixConfig*) { s->error_after = 2; },
       "status turn to PureCDN, begin use cdn download"},
      {"refused request", [](ChunkScript* s, GuruMixConfig*) { s->request_rc = -5; }, ""},
      {"chunk size 0", [](ChunkScript* s, GuruMixConfig*) { s->chunk_size = 0; }, "p2p chunk size is 0"},
      {"last piece to the peers",
       [](ChunkScript*, GuruMixConfig* c) { c->last_range_use_cdn = false; }, "OnChunkBody, p2p save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    mix_ = true;
    c.set(&script_, mix_config_.get());
    // With the defaults the piece that reaches the end is the CDN's.
    const bool last_to_cdn = mix_config_->last_range_use_cdn && script_.chunk_size != 0 &&
                             script_.request_rc == 0 && script_.error_after < 0;
    LogCapture log(lm::kDebug);
    Reply r = Fetch("");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), kFileSize);
    EXPECT_TRUE(r.body == *content_);
    if (c.want_line[0] != '\0') {
      EXPECT_GE(log.Find(c.want_line), 0);
    }
    if (last_to_cdn) {
      // The piece that reaches the end is the CDN's, whoever cut it. nginx
      // logs a range once its answer is out, maybe after the player is done.
      bool cdn_has_end = false;
      (void)loop_.RunUntil(
          [&] {
            for (const std::string& range : CdnRanges()) {
              if (range.substr(range.find('-') + 1) == std::to_string(kFileSize - 1)) cdn_has_end = true;
            }
            return cdn_has_end;
          },
          5000);
      EXPECT_TRUE(cdn_has_end);
    }
  }
  // A ranged request through the same road.
  Reply r = Fetch("70000-600000");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == content_->substr(70000, 530001));
}

// A resume threshold far below the file: the mixed task suspends over and
// over and is woken by the player's connection draining (or the poll), never
// left stalled, and the player gets the file byte for byte.
TEST_F(GuruPeerE2e, MixedTaskUnderASmallResumeThresholdResumesAndGivesTheFile) {
  mix_ = true;
  script_.request_rc = -5;  // no peers: the CDN alone
  // A small send buffer keeps bytes on the task's side of the connection.
  mix_config_->socket_buffer = 4096;
  mix_config_->resume_threshold = 16384;
  mix_config_->read_buffer_size = 4096;
  LogCapture log(lm::kDebug);
  Reply r = Fetch("");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), kFileSize);
  EXPECT_TRUE(r.body == *content_);
  EXPECT_GE(log.Find("Download Status turn to suspended"), 0);
  EXPECT_GE(log.Find("resume download"), 0);
  r = Fetch("100000-900000");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == content_->substr(100000, 800001));
}

// The download task with an edge-node range source (modes 2 and 4): after
// the first CDN range the source takes one range from the send offset at a
// time; every fault falls back to the CDN with the file byte for byte.
class GuruRangePeerE2e : public GuruPeerE2e {
 protected:
  void SetUp() override {
    GuruPeerE2e::SetUp();
    range_ = RangeScript();
    range_.content = *content_;
    guru_test::InstallScriptedRangeSource(context_->peer_source_factory_.get(), loop_.base(), &range_);
    gdt_ = 2;
    config_->p2p_range_length = 5 * kChunk;
  }

  uint64_t CdnBytes() const {
    uint64_t total = 0;
    for (const std::string& range : CdnRanges()) {
      total += std::stoull(range.substr(range.find('-') + 1)) - std::stoull(range.substr(0, range.find('-'))) + 1;
    }
    return total;
  }

  RangeScript range_;
};

TEST_F(GuruRangePeerE2e, RangesFromTheSendOffsetGiveTheFile) {
  for (int mode : {2, 4}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    gdt_ = mode;
    LogCapture log(lm::kDebug);
    Reply r = Fetch("");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), kFileSize);
    EXPECT_TRUE(r.body == *content_);
    EXPECT_GE(log.Find("begin duz request"), 0);
    // Ranges follow one another from the send offset, one window each.
    ASSERT_FALSE(range_.requests.empty());
    uint64_t next = range_.requests.front().first;
    for (const auto& [start, end] : range_.requests) {
      EXPECT_EQ(start, next);
      EXPECT_LE(end - start + 1, 5 * kChunk);
      next = end + 1;
    }
    EXPECT_EQ(next, kFileSize);
    // The CDN served only the first range: the rest was the source's.
    EXPECT_EQ(CdnBytes(), kChunk);
    EXPECT_EQ(range_.delivered, kFileSize - kChunk);
  }
  // The big length goes in windows too: the connection's queue holds at
  // most one.
  TearDown();
  SetUp();
  config_->enable_big_p2p_range_length = true;
  Reply r = Fetch("");
  EXPECT_TRUE(r.body == *content_);
  for (const auto& [start, end] : range_.requests) EXPECT_LE(end - start + 1, 5 * kChunk);
  // Ranged requests, ending inside a window.
  for (const auto& [first, last] : std::vector<std::pair<uint64_t, uint64_t>>{
           {100, 199}, {70000, 700000}, {kFileSize - 5000, kFileSize - 1}}) {
    SCOPED_TRACE(first);
    r = Fetch(std::to_string(first) + "-" + std::to_string(last));
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == content_->substr(first, last - first + 1));
  }
}

TEST_F(GuruRangePeerE2e, FaultsFallBackToTheCdn) {
  struct Case {
    const char* name;
    std::function<void(RangeScript*, GuruDownConfig*)> set;
    const char* want_line;
    const char* want_info;  // in the task record; "" none
  };
  const Case cases[] = {
      {"error mid-range (no peer: reason 6)",
       [](RangeScript* s, GuruDownConfig*) { s->error_after = 200000; },
       "status turn to PureCDN, begin use cdn download", "\"6\":"},
      {"other error (reason 8)",
       [](RangeScript* s, GuruDownConfig*) {
         s->error_after = 200000;
         s->error_code = -7;
       },
       "OnRangeTaskError:-7", "\"8\":"},
      {"refused request", [](RangeScript* s, GuruDownConfig*) { s->request_rc = -5; },
       "duz request refused: -5", ""},
      {"refused open", [](RangeScript* s, GuruDownConfig*) { s->open_rc = -3; },
       "open p2p failed, code: -3", ""},
      {"size mismatch",
       [](RangeScript* s, GuruDownConfig*) { s->reported_size = kFileSize + 1; },
       "p2p file size is different from cdn", "\"psize\":0"},
      {"slow source",
       [](RangeScript* s, GuruDownConfig* c) {
         s->piece = 4096;
         s->piece_delay_ms = 20;
         c->p2p_speed_max_criteria = 100000000;
         c->p2p_speed_min_criteria = 50000000;
         c->check_p2p_speed_interval_ = 100;
         c->p2p_slow_retry_interval = 1;
       },
       "p2p low speed, delete p2p, try cdn", "\"7\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    config_->delay_delete_task_time = 60000;  // keep the task to read it
    c.set(&range_, config_.get());
    LogCapture log(lm::kDebug);
    Reply r = Fetch("");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), kFileSize);
    EXPECT_TRUE(r.body == *content_);
    EXPECT_GE(log.Find(c.want_line), 0);
    ASSERT_NE(Task(), nullptr);
    if (c.want_info[0] != '\0') {
      EXPECT_NE(Task()->last_info().find(c.want_info), std::string::npos) << Task()->last_info();
    }
    if (std::string(c.name) == "size mismatch") {
      EXPECT_NE(std::find(range_.close_codes.begin(), range_.close_codes.end(), -20),
                range_.close_codes.end());
    }
  }
}

// A range source whose body skips bytes not yet sent ends the request with
// -3: bytes after a hole must never reach the player.
TEST_F(GuruRangePeerE2e, AGapInARangeClosesTheRequest) {
  range_.skip_at = 3 * 16384;
  LogCapture log(lm::kDebug);
  Reply r = Fetch("");
  EXPECT_LT(r.body.size(), kFileSize);
  EXPECT_TRUE(r.body == content_->substr(0, r.body.size()));
  EXPECT_GE(log.Find("http response offset error"), 0);
  // The source was let go inside its own body callback.
  loop_.RunFor(50);
  EXPECT_EQ(Task(), nullptr);
  EXPECT_GE(range_.closes, 1);
}

}  // namespace guru_down_peer_e2e_test
}  // namespace
}  // namespace zq
