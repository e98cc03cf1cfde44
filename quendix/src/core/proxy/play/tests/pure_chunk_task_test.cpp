// The package task against a scripted chunk source installed in the
// Context's PeerSourceFactory and scripted loopback origins: a file at a
// package offset assembled byte-exactly from chunks (chunk-send mode on and
// off), reuse of a task by package, the error answers, retry refills, the
// CDN road and the checks that send a request there.
#include "quendix/src/core/proxy/play/pure_chunk_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/config/pure_chunk_config.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/tests/quiet_chunk_task.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

using pure_test::Reply;
using test::LogCapture;
using zq_conn_test::ScriptedPeer;

// What the scripted chunk sources of one test saw and do.
struct SwarmScript {
  std::string package;  // the package's bytes
  std::string package_url;
  uint32_t chunk_size = 4096;
  int open_result = 0;  // Open's result
  // Error code for the n-th Request (1-based); 0 or absent: deliver.
  std::map<int, int> request_errors;
  // Chunks delivered before a scripted error.
  uint32_t chunks_before_error = 0;
  int made = 0;
  int opens = 0;
  int requests = 0;
  std::vector<std::pair<uint32_t, uint32_t>> asked;  // (first, count)
};

// A chunk source that answers on the next loop turn from the script.
class FakeSwarmChunkTask : public test::QuietChunkTask {
 public:
  FakeSwarmChunkTask(event_base* base, SwarmScript* script) : QuietChunkTask(99), script_(script) {
    timer_.Init(base, [this] { Fire(); });
  }

  int32_t Open(std::string /*url*/, uint32_t, uint64_t) override {
    ++script_->opens;
    if (script_->open_result != 0) return script_->open_result;
    status_ = Status::Opened;
    pending_ = kReady;
    timer_.Start(0);
    return 0;
  }
  void Close() override {
    status_ = Status::Closed;
    timer_.Stop();
  }
  int32_t Request(uint32_t first, uint32_t count) override {
    if (status_ != Status::Ready) return -3;
    ++script_->requests;
    script_->asked.emplace_back(first, count);
    // As a real source does: the record the owner handed over gets counts.
    if (peer_stats_ != nullptr) peer_stats_->SetBackupCount(script_->requests);
    first_ = first;
    count_ = count;
    auto e = script_->request_errors.find(script_->requests);
    error_ = e == script_->request_errors.end() ? 0 : e->second;
    status_ = Status::Request;
    pending_ = kChunks;
    timer_.Start(0);
    return 0;
  }

 private:
  enum Pending { kNone, kReady, kChunks };

  void Fire() {
    Pending what = pending_;
    pending_ = kNone;
    if (what == kReady) {
      status_ = Status::Ready;
      package_url_ = script_->package_url;
      onReadyCallback_(script_->package.size(), script_->chunk_size);
      return;
    }
    if (what != kChunks) return;
    const uint32_t cs = script_->chunk_size;
    uint32_t deliver = error_ != 0 ? std::min(count_, script_->chunks_before_error) : count_;
    for (uint32_t i = first_; i < first_ + deliver; ++i) {
      uint64_t at = uint64_t{i} * cs;
      if (at >= script_->package.size()) break;
      std::string data = script_->package.substr(at, cs);
      onBodyCallback_(i, data);
      if (status_ != Status::Request) return;  // closed from inside
    }
    status_ = Status::Ready;
    if (error_ != 0) {
      auto cb = onErrorCallback_;
      cb(error_);
      return;
    }
    auto cb = onDoneCallback_;
    cb();
  }

  SwarmScript* script_;  // not owned; outlives the task
  EventTimer timer_;
  Pending pending_ = kNone;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
  int error_ = 0;
};

// One origin connection per request, answering the range it is asked.
std::unique_ptr<ScriptedPeer> ChunkRangeOrigin(const std::string& body, std::atomic<int>* requests,
                                          int answers = 1) {
  return std::make_unique<ScriptedPeer>([body, requests, answers](int fd) {
    for (int i = 0; i < answers; ++i) {
      if (!pure_test::AnswerRange(fd, body, requests, 3000)) return;
    }
    zq_conn_test::WaitPeerClosed(fd, 200);
  });
}

class PureChunkTaskTest : public player_test::PlayerFixture {
 protected:
  PureChunkTaskTest() {
    origin_url_ = "http://192.0.2.1:1/pkg/file.bin";  // never contacted
    task_id_ = "h.example/file.bin";
  }
  void SetUp() override {
    StartProxy(/*keep_sources=*/false, [this](http::Request&& request, http::Responder* responder) {
      const MediaInfo media = Route(&request);
      proxy_->CreatePureChunkTask(std::move(request), responder, -1, media);
    });
    config_ = context_->config_manager_->GetPureChunkConfig("", false);
    config_->peer_check_interval = 5;
    config_->delete_task_time = 200 * zq_test::kSlowBuildScale;
    // The chunk name of a task id is the id itself.
    context_->tracker_manager_->UpdateChunkRegex("^(.*)$", "$1");
  }
  void TearDown() override {
    StopProxy();
    config_.reset();
  }

  // Installs the scripted chunk source for every mode; use_pct as the
  // proxy's UsePct switch would set it.
  void InstallSwarm(SwarmScript* script, bool use_pct = false) {
    event_base* base = loop_.base();
    context_->peer_source_factory_->SetChunkMaker(
        PeerSourceFactory::kAnyMode, [base, script](const PeerSourceArgs&) {
          ++script->made;
          return std::make_unique<FakeSwarmChunkTask>(base, script);
        });
    proxy_->task_factory()->Register(TaskKind::kPureChunk, [use_pct](const TaskArgs& a) {
      TaskArgs args = a;
      args.use_pct = use_pct;
      return std::make_unique<PureChunkTask>(args);
    });
  }

  // A file of `size` bytes at `offset` inside the script's package, under
  // the task id `id`.
  void AddFile(const SwarmScript& script, const std::string& id, uint64_t offset, uint64_t size) {
    TrackerManager::ChunkTable table = tables_[script.package_url];
    table[id] = TrackerManager::ChunkSpan{size, offset};
    tables_[script.package_url] = table;
    context_->tracker_manager_->AddChunkInfo(script.package_url, table);
  }

  PureChunkTask* FindTask(const std::string& id) const {
    return PlayerFixture::FindTask<PureChunkTask>(TaskKind::kPureChunk, id);
  }

  std::shared_ptr<PureChunkConfig> config_;
  std::map<std::string, TrackerManager::ChunkTable> tables_;
};

// A file at a package offset that is no chunk boundary: whole, ranged and
// open-ended requests give the file's own bytes, in both buffer modes.
TEST_F(PureChunkTaskTest, FileIsAssembledFromPackageChunks) {
  for (bool use_pct : {false, true}) {
    SCOPED_TRACE(use_pct ? "UsePct on" : "UsePct off");
    SwarmScript script;
    script.package = pure_test::Pattern(200000);
    script.package_url = "http://pkg.example/p" + std::to_string(use_pct) + ".pkg";
    InstallSwarm(&script, use_pct);
    const uint64_t offset = 10000;
    const uint64_t size = 50001;
    const std::string file = script.package.substr(offset, size);
    const player_test::RangeCase cases[] = {
        {"whole", "", 200, 0, size - 1},
        {"closed", "bytes=5000-20000", 206, 5000, 20000},
        {"open", "bytes=40000-", 206, 40000, size - 1},
        {"suffix", "bytes=-100", 206, size - 100, size - 1},
    };
    int i = 0;
    for (const player_test::RangeCase& c : cases) {
      SCOPED_TRACE(c.name);
      task_id_ = "h.example/" + std::to_string(use_pct) + "/f" + std::to_string(i++);
      AddFile(script, task_id_, offset, size);
      Reply r = Fetch(c.range);
      ASSERT_TRUE(r.ok);
      player_test::ExpectPart(r, c.status, c.first, c.last, file);
    }
    // Later files of the package went to the first task, idle by then.
    PureChunkTask* task = FindTask("h.example/" + std::to_string(use_pct) + "/f0");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->package_offset(), offset);
    EXPECT_EQ(task->chunk_package_url(), script.package_url);
    EXPECT_EQ(script.made, 1);
  }
}

// A second file of the same package reuses the idle task and its open
// chunk source: the task is re-ranged to the new file's offset.
TEST_F(PureChunkTaskTest, IdleTaskIsReusedForAnotherFileOfThePackage) {
  SwarmScript script;
  script.package = pure_test::Pattern(120000);
  script.package_url = "http://pkg.example/reuse.pkg";
  InstallSwarm(&script);
  AddFile(script, "h.example/a.bin", 4096, 30000);
  AddFile(script, "h.example/b.bin", 70001, 20000);
  task_id_ = "h.example/a.bin";
  Reply a = Fetch("");
  EXPECT_TRUE(a.body == script.package.substr(4096, 30000));
  PureChunkTask* first = FindTask("h.example/a.bin");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(loop_.RunUntil([&] { return first->state() == 0; }, 2000));

  LogCapture log(lm::kInfo);
  task_id_ = "h.example/b.bin";
  media_length_ = 20000;
  Reply b = Fetch("bytes=100-");
  EXPECT_EQ(b.status, 206);
  EXPECT_TRUE(b.body == script.package.substr(70001 + 100, 20000 - 100));
  EXPECT_GE(log.Find("reuse task: pgk_url: " + script.package_url + ", offset: 70001"), 0);
  EXPECT_EQ(FindTask("h.example/b.bin"), nullptr) << "served by the reused task";
  EXPECT_EQ(first->package_offset(), 70001u);
  EXPECT_EQ(script.made, 1);
}

// With "erps" on the task hands its chunk source a peer-statistics record
// and sends it after each request's task record: forced while the task has
// started once, so sampling cannot drop it; from the second request on it is
// sampled like any record (here: dropped).
TEST_F(PureChunkTaskTest, PeerStatsRecordIsForcedOnlyOnTheFirstRequest) {
  ReportConfig& report = LocalStaticConfig<ReportConfig>::Instance();
  // The process-wide settings this test changes, put back however it ends.
  struct Saved {
    ReportConfig& r;
    bool erps = r.EnableReportPeerStats, disable = r.DisableSample;
    int32_t sample = r.SampleCounts[kStatsKindPeerStats];
    uint16_t force = r.EnableForceReport;
    ~Saved() {
      r.EnableReportPeerStats = erps;
      r.DisableSample = disable;
      r.SampleCounts[kStatsKindPeerStats] = sample;
      r.EnableForceReport = force;
    }
  } saved{report};
  report.EnableReportPeerStats = true;
  report.DisableSample = false;
  report.SampleCounts[kStatsKindPeerStats] = 1000;
  report.EnableForceReport = ReportConfig::kForcePeerStats;
  auto peer_records = [this] {
    int n = 0;
    for (const ReportRecord& r : context_->report_manager_->records()) n += r.kind == StatsPeerStats::kKind;
    return n;
  };
  SwarmScript script;
  script.package = pure_test::Pattern(120000);
  script.package_url = "http://pkg.example/stats.pkg";
  InstallSwarm(&script);
  AddFile(script, "h.example/a.bin", 4096, 30000);
  AddFile(script, "h.example/b.bin", 70001, 20000);
  LogCapture log(lm::kDebug);
  task_id_ = "h.example/a.bin";
  Reply a = Fetch("");
  EXPECT_TRUE(a.body == script.package.substr(4096, 30000));
  PureChunkTask* task = FindTask("h.example/a.bin");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(loop_.RunUntil([&] { return task->state() == 0; }, 2000));
  EXPECT_EQ(peer_records(), 1);

  task_id_ = "h.example/b.bin";
  media_length_ = 20000;
  Reply b = Fetch("");
  EXPECT_TRUE(b.body == script.package.substr(70001, 20000));
  ASSERT_TRUE(loop_.RunUntil([&] { return task->state() == 0; }, 2000));
  EXPECT_EQ(peer_records(), 1) << "the second request's record is not forced";
  EXPECT_GE(log.Find("discard new record " + std::to_string(kStatsKindPeerStats) +
                     ", count 1, sample 1000, force false"),
            0);
  EXPECT_EQ(script.made, 1);
}

// Answers when the peers fail, by default p2p only and no peer retries.
TEST_F(PureChunkTaskTest, PeerFailureAnswersTable) {
  struct Case {
    const char* name;
    bool no_source;
    int open_result;
    int request_error;
    int status;
  };
  const Case cases[] = {
      {"no chunk source at all", true, 0, 0, 302},
      {"open refused", false, -2, 0, 302},
      {"first chunk error", false, 0, -3, 302},
      {"forbidden", false, 0, -14, 403},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwarmScript script;
    script.package = pure_test::Pattern(50000);
    script.package_url = "http://pkg.example/e" + std::to_string(i) + ".pkg";
    script.open_result = c.open_result;
    if (c.request_error != 0) script.request_errors[1] = c.request_error;
    if (c.no_source) {
      context_->peer_source_factory_->Clear();
    } else {
      InstallSwarm(&script);
    }
    task_id_ = "h.example/e" + std::to_string(i++);
    AddFile(script, task_id_, 0, 50000);
    Reply r = Fetch("bytes=0-999");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-length"], "0");
    EXPECT_EQ(r.headers["connection"], "close");
    if (c.status == 302) {
      EXPECT_EQ(r.headers["location"], origin_url_);
    }
    EXPECT_TRUE(loop_.RunUntil([&] { return FindTask(task_id_) == nullptr; }, 2000 * zq_test::kSlowBuildScale))
        << "an error answer deletes the task";
  }
}

// Each received chunk refills the peer retries: errors after every second
// request never exhaust one retry, and the file still comes from peers.
TEST_F(PureChunkTaskTest, EachChunkRefillsThePeerRetries) {
  config_->p2p_retry_count = 1;
  SwarmScript script;
  script.package = pure_test::Pattern(60000);
  script.package_url = "http://pkg.example/refill.pkg";
  // Every request brings one chunk and then fails.
  script.chunks_before_error = 1;
  for (int n = 1; n < 40; ++n) script.request_errors[n] = -5;
  InstallSwarm(&script);
  AddFile(script, task_id_, 0, 60000);
  Reply r = Fetch("bytes=0-");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == script.package);
  EXPECT_GE(script.requests, 15);  // 15 chunks of 4096 bytes
}

// A size outside the window or a black-listed domain sends this request to
// the CDN whatever p2p_only says; the range-size check refuses peers and,
// with p2p_only on, answers 302. The shared setting is never changed by a
// request, so a later task of the domain still sees p2p_only on.
TEST_F(PureChunkTaskTest, ChecksSendTheRequestToTheCdnWithoutTouchingTheSetting) {
  struct Case {
    const char* name;
    std::function<void(PureChunkConfig*, const std::string& host)> set;
    bool p2p_only;
    int status;
  };
  const Case cases[] = {
      {"size window, p2p only",
       [](PureChunkConfig* c, const std::string&) {
         c->task_choice_filesize = true;
         c->task_choice_filesize_min = 10000;
       },
       true, 206},
      {"size window, cdn allowed",
       [](PureChunkConfig* c, const std::string&) {
         c->task_choice_filesize = true;
         c->task_choice_filesize_min = 10000;
       },
       false, 206},
      {"black domain, cdn allowed",
       [](PureChunkConfig* c, const std::string& host) { c->black_domains = {host}; }, false, 206},
      {"black domain, p2p only",
       [](PureChunkConfig* c, const std::string& host) { c->black_domains = {host}; }, true, 206},
      {"small range, p2p only",
       [](PureChunkConfig* c, const std::string&) {
         c->task_choice_rangesize = true;
         c->min_support_range = 1000;
       },
       true, 302},
  };
  const std::string body = pure_test::Pattern(3000);
  SwarmScript script;  // would serve peers; the checks keep them out
  script.package = body;
  InstallSwarm(&script);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string domain = "d" + std::to_string(i++) + ".example";
    std::shared_ptr<PureChunkConfig> config =
        context_->config_manager_->GetPureChunkConfig(domain, true);
    config->p2p_only = c.p2p_only;
    std::atomic<int> requests{0};
    auto origin = ChunkRangeOrigin(body, &requests);
    const std::string host = "127.0.0.1:" + std::to_string(origin->port());
    c.set(config.get(), host);
    origin_url_ = "http://" + host + "/f.bin";
    task_id_ = domain + "/f.bin";
    media_length_ = body.size();
    Reply r = Fetch("bytes=0-999");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(r.headers["location"], origin_url_);
      EXPECT_EQ(r.headers["content-length"], "0");
    } else {
      EXPECT_TRUE(r.body == body.substr(0, 1000));
    }
    EXPECT_EQ(config->p2p_only, c.p2p_only) << "the shared setting stays as documents set it";
  }
  EXPECT_EQ(script.made, 0);
}

// With p2p_only off, spent peer retries hand the request to the CDN; its
// bodies land at the file's package offset.
TEST_F(PureChunkTaskTest, PeerFailureFallsBackToTheCdn) {
  config_->p2p_only = false;
  SwarmScript script;
  script.package = pure_test::Pattern(40000);
  script.package_url = "http://pkg.example/fallback.pkg";
  script.request_errors[1] = -5;
  InstallSwarm(&script);
  const std::string file = script.package.substr(0, 20000);
  AddFile(script, task_id_, 0, 20000);
  std::atomic<int> requests{0};
  auto origin = ChunkRangeOrigin(file, &requests);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin->port()) + "/f.bin";
  Reply r = Fetch("bytes=100-19999");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == file.substr(100));
  EXPECT_EQ(requests.load(), 1);
}

// A 416 for a known size on a task that never ran is deleted after its keep
// time instead of staying registered for ever.
TEST_F(PureChunkTaskTest, Answer416ForKnownSizeDeletesTheTask) {
  SwarmScript script;
  InstallSwarm(&script);
  media_length_ = 5000;
  Reply r = Fetch("bytes=5000-");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.headers["content-range"], "bytes */5000");
  EXPECT_NE(FindTask(task_id_), nullptr);
  EXPECT_TRUE(loop_.RunUntil([&] { return FindTask(task_id_) == nullptr; }, 3000 * zq_test::kSlowBuildScale));
  EXPECT_EQ(script.made, 0);
}

TEST_F(PureChunkTaskTest, ConvertRangeToIndexTable) {
  TaskArgs args;
  args.context = context_.get();
  args.proxy = proxy_;
  args.task_id = "h.example/x";
  PureChunkTask task(args);
  const uint64_t cs = PureChunkTask::kDefaultChunkSize;
  struct Case {
    uint64_t start, end;
    uint32_t first, count;
  };
  const Case cases[] = {{0, 0, 0, 1},
                        {cs, 2 * cs - 1, 1, 1},
                        {cs - 1, cs, 0, 2},
                        {uint64_t{1} << 40, (uint64_t{1} << 40) + 3 * cs, 134217728, 4}};
  for (const Case& c : cases) {
    auto got = task.ConvertRangeToIndex(c.start, c.end);
    EXPECT_EQ(got.first, c.first);
    EXPECT_EQ(got.second, c.count);
  }
}

}  // namespace
}  // namespace zq
