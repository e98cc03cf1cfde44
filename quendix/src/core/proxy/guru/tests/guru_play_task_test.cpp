// The seekable-play task against real parts: nginx as the CDN, a loopback
// player on a socket, the real ProxyManager, and scripted P2P sources
// installed in the Context's peer source factory.
#include "quendix/src/core/proxy/guru/guru_play_task.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/proxy/guru/tests/guru_play_test_helper.h"
#include "quendix/src/core/proxy/play/tests/partial_answer.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/report/report_record.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tests/loopback_socket.h"

namespace zq {
namespace {

using gpt_test::GuruPlayFixture;
using gpt_test::Reply;
using gpt_test::SourceScript;
using test::LogCapture;
using zq_test::NginxServer;
using zq_test::ScratchDir;

// ---------------------------------------------------------------------------
// Settings

struct ParseCase {
  const char* name;
  const char* json;
  std::function<void(const GuruPlayConfig&)> check;
  const char* log;  // a line that must appear ("" none)
};

TEST(GuruPlayConfig, ParseTable) {
  GuruPlayConfig defaults("");
  EXPECT_EQ(defaults.tag(), "[GuruPlayConfig]");
  EXPECT_EQ(GuruPlayConfig("site1").tag(), "[GuruPlayConfig for site1]");
  EXPECT_EQ(defaults.cdn_range_length, 409600);
  EXPECT_EQ(defaults.play_task_resume_threshold, 5242880);
  EXPECT_FALSE(defaults.drip_config()->peer_verbose_log);
  EXPECT_FALSE(defaults.mdrip_config()->task_verbose_log);
  const ParseCase cases[] = {
      {"fraction truncated", R"({"crl": 1000.9})",
       [](const GuruPlayConfig& c) { EXPECT_EQ(c.cdn_range_length, 1000); },
       "cdn_range_length = 1000"},
      {"clamped to 32 bits", R"({"crl": 1e12})",
       [](const GuruPlayConfig& c) { EXPECT_EQ(c.cdn_range_length, 2147483647); }, ""},
      {"negative length refused", R"({"crl": -5})",
       [](const GuruPlayConfig& c) { EXPECT_EQ(c.cdn_range_length, 409600); },
       "cdn_range_length, rejected:-5, keep previous value"},
      {"zero periods refused", R"({"psi": 0, "bci": 0, "sui": -1, "tusi": 0, "cri": 0, "css": 0})",
       [](const GuruPlayConfig& c) {
         EXPECT_EQ(c.p2p_speed_interval, 1000);
         EXPECT_EQ(c.buffer_check_interval, 1000);
         EXPECT_EQ(c.snapshot_update_interval, 1000);
         EXPECT_EQ(c.ti_update_speed_interval, 3000);
         EXPECT_EQ(c.cycle_report_interval, 30000);
         EXPECT_EQ(c.cdn_speed_sample, 1);
       },
       "snapshot_update_interval, rejected:-1"},
      {"negative thresholds refused", R"({"ptrt": -1, "sb": -2, "pltrt": 0})",
       [](const GuruPlayConfig& c) {
         EXPECT_EQ(c.play_task_resume_threshold, 5242880);
         EXPECT_EQ(c.socket_buffer, 0);
         EXPECT_EQ(c.preload_task_resume_threshold, 0);
       },
       ""},
      {"string skipped", R"({"crl": "1000"})",
       [](const GuruPlayConfig& c) { EXPECT_EQ(c.cdn_range_length, 409600); }, ""},
      {"number is no bool", R"({"dp": 1})",
       [](const GuruPlayConfig& c) { EXPECT_FALSE(c.disable_drip); }, ""},
      {"bool", R"({"dp": true})", [](const GuruPlayConfig& c) { EXPECT_TRUE(c.disable_drip); },
       "disable_drip = true"},
      {"numeric bool form", R"({"ehp": false})",
       [](const GuruPlayConfig& c) { EXPECT_FALSE(c.enable_http_peer); }, "enable_http_peer = 0"},
      {"case-insensitive key", R"({"CRL": 5})",
       [](const GuruPlayConfig& c) { EXPECT_EQ(c.cdn_range_length, 5); }, ""},
      {"pes", R"({"pes": [3, 3, 7]})",
       [](const GuruPlayConfig& c) {
         EXPECT_EQ(c.p2p_error_set, (std::set<int32_t>{3, 7}));
       },
       "add 7 to p2p_error_set"},
      {"pes not an array clears", R"({"pes": 5})",
       [](const GuruPlayConfig& c) { EXPECT_TRUE(c.p2p_error_set.empty()); },
       "p2p_error_set is cleared"},
      {"peers: number skipped, object parsed", R"({"peers": {"cdn": 1, "drip": {"tri": 700}}})",
       [](const GuruPlayConfig& c) { EXPECT_EQ(c.drip_config()->tracker_request_interval, 700); },
       ""},
      {"ptm 1 stored as 1", R"({"ptm": 1})",
       [](const GuruPlayConfig& c) { EXPECT_EQ(c.chunk_task_mode, 1); }, "chunk_task_mode = 1"},
  };
  for (const ParseCase& k : cases) {
    SCOPED_TRACE(k.name);
    GuruPlayConfig c("");
    LogCapture log;
    cJSON* json = cJSON_Parse(k.json);
    ASSERT_NE(json, nullptr);
    c.Parse(json);
    cJSON_Delete(json);
    k.check(c);
    if (k.log[0] != '\0') {
      EXPECT_GE(log.Find(k.log), 0);
    }
  }
}

TEST(GuruPlayConfig, DomainsAndPreloadEntryThroughTheManager) {
  zq_conn_test::TestLoop loop;
  Context context(loop.base());
  ConfigManager& m = *context.config_manager_;
  // A preload reads "gptpreload." + host; a play request the host's entry.
  cJSON* json = cJSON_Parse(
      R"({"crl": 7, "domains": {"v.example": {"crl": 5}, "gptpreload.v.example": {"pltrt": 9}}})");
  auto apply = [&](const std::string& key, const cJSON* member) {
    m.GetGuruPlayConfig(key, true)->Parse(const_cast<cJSON*>(member));
  };
  apply("", json);
  for (const cJSON* d = cJSON_GetObjectItem(json, "domains")->child; d; d = d->next) {
    apply(d->string, json);
    apply(d->string, d);
  }
  cJSON_Delete(json);
  EXPECT_EQ(m.GetGuruPlayConfig("", false)->cdn_range_length, 7);
  EXPECT_EQ(m.GetGuruPlayConfig("v.example", false)->cdn_range_length, 5);
  EXPECT_EQ(m.GetGuruPlayConfig("gptpreload.v.example", false)->cdn_range_length, 7);
  EXPECT_EQ(m.GetGuruPlayConfig("gptpreload.v.example", false)->preload_task_resume_threshold, 9);
}

// ---------------------------------------------------------------------------
// An origin that drops the first `drops` connections at once, then answers
// ranged GETs; records when each connection came.
class DroppingOrigin {
 public:
  DroppingOrigin(std::string body, int drops) : body_(std::move(body)), drops_(drops) {
    listen_fd_ = test::ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~DroppingOrigin() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  std::vector<std::chrono::steady_clock::time_point> accepts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepts_;
  }

 private:
  void Run() {
    int n = 0;
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        accepts_.push_back(std::chrono::steady_clock::now());
      }
      std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n", 3000);
      uint64_t start = 0;
      uint64_t end = 0;
      if (n++ >= drops_ && pure_test::RequestedRange(req, body_.size(), &start, &end)) {
        zq_conn_test::WriteAll(fd, pure_test::PartialAnswer(body_, start, end, /*close=*/true));
      }
      close(fd);
    }
  }
  std::string body_;
  int drops_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepts_;
};

// Answers every range request with a chunked 206 whose first chunk says 16
// bytes and carries 40: each answer brings 16 new bytes, then a framing error.
class OverlongChunkOrigin {
 public:
  explicit OverlongChunkOrigin(std::string body) : body_(std::move(body)) {
    listen_fd_ = test::ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~OverlongChunkOrigin() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n", 3000);
      uint64_t start = 0;
      uint64_t end = 0;
      if (pure_test::RequestedRange(req, body_.size(), &start, &end)) {
        ++requests_;
        end = std::min<uint64_t>(end, body_.size() - 1);
        zq_conn_test::WriteAll(
            fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) +
                    "-" + std::to_string(end) + "/" + std::to_string(body_.size()) +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + body_.substr(start, 40) +
                    "\r\n0\r\n\r\n");
      }
      close(fd);
    }
  }
  std::string body_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class GuruPlayTaskTest : public GuruPlayFixture {
 protected:
  static constexpr size_t kSize = (4 << 20) + 123;  // above the small-request threshold

  static void SetUpTestSuite() {
    dir_ = new ScratchDir("zqgpt");
    body_ = new std::string(gpt_test::Pattern(kSize));
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0700), 0);
    ASSERT_TRUE(dir_->Write("www/file.bin", *body_));
    nginx_ = new NginxServer();
    no_range_ = new NginxServer();
    NginxServer::Options options;
    options.root_dir = dir_->File("www");
    options.access_log = dir_->File("access.log");
    options.extra_http_config =
        "  log_format zqrange '$http_range $status $remote_addr';\n"
        "  access_log " +
        dir_->File("range.log") + " zqrange;\n";
    ASSERT_TRUE(player_test::StartRangedAndWholeOrigins(options, nginx_, no_range_));
  }
  static void TearDownTestSuite() {
    delete no_range_;
    delete nginx_;
    delete body_;
    delete dir_;
  }

  void SetUp() override {
    GuruPlayFixture::SetUp();
    origin_url_ = Url("file.bin");
    // Short keep times: the tests look at closes too.
    config_->play_task_keep_time = 300;
    config_->preload_task_keep_time = 300;
    truncate(dir_->File("range.log").c_str(), 0);
  }

  std::string Url(const std::string& name, NginxServer* server = nullptr) const {
    server = server ? server : nginx_;
    return "http://127.0.0.1:" + std::to_string(server->http_port()) + "/" + name;
  }

  // The Range headers nginx saw since the test began, as (start, end).
  std::vector<std::pair<uint64_t, uint64_t>> NginxRanges() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // nginx writes its log line after the response; give it a moment.
    loop_.RunFor(50);
    std::ifstream in(dir_->File("range.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 6, "bytes=") != 0) continue;
      std::string r = line.substr(6, line.find(' ') - 6);
      size_t dash = r.find('-');
      out.emplace_back(std::stoull(r.substr(0, dash)), std::stoull(r.substr(dash + 1)));
    }
    return out;
  }

  std::string Slice(uint64_t start, uint64_t end) const {
    return body_->substr(start, end - start + 1);
  }

  static ScratchDir* dir_;
  static std::string* body_;
  static NginxServer* nginx_;
  static NginxServer* no_range_;
};

ScratchDir* GuruPlayTaskTest::dir_ = nullptr;
std::string* GuruPlayTaskTest::body_ = nullptr;
NginxServer* GuruPlayTaskTest::nginx_ = nullptr;
NginxServer* GuruPlayTaskTest::no_range_ = nullptr;

// ---------------------------------------------------------------------------
// Requests and answers

TEST_F(GuruPlayTaskTest, AnswersRowsOnOneTask) {
  const std::string size = std::to_string(kSize);
  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string content_range;  // "" : header absent
    uint64_t start, end;        // body slice (end < start: empty)
  };
  const Case cases[] = {
      {"no range: 200 with the size", "", 200, "", 0, kSize - 1},
      {"range: 206", "bytes=100-199", 206, "bytes 100-199/" + size, 100, 199},
      {"end past the size is limited", "bytes=4194300-99999999", 206,
       "bytes 4194300-" + std::to_string(kSize - 1) + "/" + size, 4194300, kSize - 1},
      {"start above end: 416 without headers", "bytes=500-100", 416, "", 1, 0},
      {"start at the size: 416", "bytes=" + size + "-", 416, "bytes */" + size, 1, 0},
      {"start beyond the size: 416", "bytes=" + std::to_string(kSize + 10) + "-", 416,
       "bytes */" + size, 1, 0},
      {"open-ended tail", "bytes=4000000-", 206,
       "bytes 4000000-" + std::to_string(kSize - 1) + "/" + size, 4000000, kSize - 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Reply r = Fetch(k.range);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    auto cr = r.headers.find("content-range");
    if (k.content_range.empty()) {
      EXPECT_EQ(cr, r.headers.end());
    } else {
      ASSERT_NE(cr, r.headers.end());
      EXPECT_EQ(cr->second, k.content_range);
    }
    if (k.start <= k.end) {
      EXPECT_EQ(r.headers["content-length"], std::to_string(k.end - k.start + 1));
      EXPECT_TRUE(r.body == Slice(k.start, k.end)) << r.body.size();
    } else {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(GuruPlayTaskTest, CdnRangesEndOnRangeLengthAndSmallRequests) {
  Reply whole = Fetch("bytes=0-");
  ASSERT_EQ(whole.status, 206);
  ASSERT_TRUE(whole.body == *body_);
  auto ranges = NginxRanges();
  ASSERT_GE(ranges.size(), 10u);
  for (const auto& r : ranges) {
    EXPECT_TRUE((r.second + 1) % 409600 == 0 || r.second == kSize - 1)
        << r.first << "-" << r.second;
  }
  truncate(dir_->File("range.log").c_str(), 0);
  // A request of at most 3146240 bytes goes in 256000-byte ranges.
  Reply small = Fetch("bytes=1000-1001000");
  ASSERT_TRUE(small.body == Slice(1000, 1001000));
  ranges = NginxRanges();
  ASSERT_GE(ranges.size(), 3u);
  for (size_t i = 0; i + 1 < ranges.size(); ++i) EXPECT_EQ((ranges[i].second + 1) % 256000, 0u);
  EXPECT_EQ(ranges.back().second, 1001000u);
}

TEST_F(GuruPlayTaskTest, SlowDownloadSwitchesToShortRanges) {
  bool switched = false;
  Reply r = Fetch("bytes=0-", false, 0, [&] {
    GuruPlayTask* t = FindTask();
    if (!switched && t != nullptr && t->state() == 1) {
      t->SwitchSlowDownload(true);
      switched = true;
    }
  });
  ASSERT_TRUE(r.body == *body_);
  auto ranges = NginxRanges();
  ASSERT_GE(ranges.size(), 20u);
  // After the first range every range ends on a multiple of 128000.
  for (size_t i = 1; i < ranges.size(); ++i) {
    EXPECT_TRUE((ranges[i].second + 1) % 128000 == 0 || ranges[i].second == kSize - 1)
        << ranges[i].first << "-" << ranges[i].second;
  }
}

TEST_F(GuruPlayTaskTest, CdnFailuresRetryThenCloseTheTask) {
  const std::string body = body_->substr(0, 300000);
  {
    SCOPED_TRACE("three drops: retried 200 ms apart, then served");
    DroppingOrigin origin(body, 3);
    origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/f.bin";
    Reply r = Fetch("bytes=0-");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == body);
    auto at = origin.accepts();
    ASSERT_GE(at.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count();
      EXPECT_GE(gap, 180) << i;
      EXPECT_LT(gap, 1000) << i;
    }
  }
  ASSERT_TRUE(loop_.RunUntil([&] { return TaskCount() == 0; }, 2000));
  {
    SCOPED_TRACE("four drops in a row close the task");
    task_id_ = "other.bin";
    DroppingOrigin origin(body, 4);
    origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/f.bin";
    LogCapture log(lm::kInfo);
    Reply r = Fetch("bytes=0-");
    // The player has seen nothing: it is sent to the origin, not cut off.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], origin_url_);
    EXPECT_GE(log.Find("cdn retry count: 4 > limit: 3, close task"), 0);
    EXPECT_GE(log.Find("code:-14"), 0);
    EXPECT_TRUE(loop_.RunUntil([&] { return TaskCount() == 0; }, 2000));
  }
}

// Bytes before a framing error are no progress: an origin whose every answer
// breaks 16 bytes further on is asked as often as one that brings nothing,
// and the player gets only the file's bytes.
TEST_F(GuruPlayTaskTest, FramingErrorsRunTheRetriesOutWhateverBytesCameFirst) {
  const std::string body = body_->substr(0, 300000);
  OverlongChunkOrigin origin(body);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/f.bin";
  LogCapture log(lm::kInfo);
  Reply r = Fetch("bytes=0-");
  EXPECT_GE(log.Find("cdn retry count: 4 > limit: 3, close task"), 0);
  EXPECT_EQ(origin.requests(), 4);
  EXPECT_LE(r.body.size(), 64u);
  EXPECT_TRUE(body.compare(0, r.body.size(), r.body) == 0);
  EXPECT_TRUE(loop_.RunUntil([&] { return TaskCount() == 0; }, 2000));
}

TEST_F(GuruPlayTaskTest, OriginWithoutRangesAndErrorStatuses) {
  origin_url_ = Url("file.bin", no_range_);
  Reply r = Fetch("bytes=0-99");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers["location"], origin_url_);
  EXPECT_EQ(r.headers["content-length"], "0");
  task_id_ = "missing.bin";
  origin_url_ = Url("missing.bin");
  r = Fetch("bytes=0-99");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers["content-length"], "0");
  EXPECT_TRUE(r.body.empty());
}

TEST_F(GuruPlayTaskTest, ContinueRequestAndWholeFileCloseAtOnce) {
  config_->play_task_keep_time = 60000;
  LogCapture log(lm::kDebug);
  Reply first = Fetch("bytes=0-999999");
  ASSERT_TRUE(first.body == Slice(0, 999999));
  GuruPlayTask* task = FindTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->state(), 0);  // idle, waiting for the next request
  Reply rest = Fetch("bytes=1000000-");
  EXPECT_GE(log.Find("receive continue request."), 0);
  EXPECT_EQ(rest.headers["content-range"],
            "bytes 1000000-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize));
  EXPECT_TRUE(rest.body == Slice(1000000, kSize - 1));
  // The whole file went out: no keep time.
  EXPECT_TRUE(loop_.RunUntil([&] { return TaskCount() == 0; }, 1000));
  EXPECT_GE(log.Find("play task has downloaded the entire file, call Close()"), 0);
}

TEST_F(GuruPlayTaskTest, PreloadThenPlayShareTheTaskAndKeepTimesClose) {
  LogCapture log(lm::kInfo);
  Reply pre = Fetch("bytes=0-99999", true);
  ASSERT_TRUE(pre.body == Slice(0, 99999));
  Reply play = Fetch("bytes=100000-199999");
  ASSERT_TRUE(play.body == Slice(100000, 199999));
  EXPECT_EQ(TaskCount(), 1u);
  EXPECT_GE(log.Find("preload task convert to play task"), 0);
  // No further request within the keep time: the task closes with 0.
  EXPECT_TRUE(loop_.RunUntil([&] { return TaskCount() == 0; }, 2000));
  EXPECT_GE(log.Find("is_preload:0, code:0"), 0);
}

TEST_F(GuruPlayTaskTest, SlowPlayerSuspendsRangesAtTheThreshold) {
  config_->play_task_resume_threshold = 300000;
  config_->buffer_check_interval = 20;
  // A fixed send buffer: left to grow, loopback's takes the whole file.
  config_->socket_buffer = 64 << 10;
  LogCapture log(lm::kInfo);
  Reply r = Fetch("bytes=0-", false, 3);
  ASSERT_TRUE(r.body == *body_);
  int suspends = 0;
  uint64_t max_level = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("suspend, status: 2") != std::string::npos) ++suspends;
    size_t p = line.find("responder buffer size:");
    if (p != std::string::npos)
      max_level = std::max<uint64_t>(max_level, std::stoull(line.substr(p + 22)));
  }
  EXPECT_GT(suspends, 0);
  // The queue holds at most the threshold plus the range in flight.
  EXPECT_LE(max_level, 300000u + 409600u);
}

// ---------------------------------------------------------------------------
// Peer sources (scripted)

TEST_F(GuruPlayTaskTest, ChunkSourceTakesOverAtAChunkBoundary) {
  auto script = InstallChunkSource(0, *body_);
  Reply r = Fetch("bytes=0-");
  ASSERT_TRUE(r.body == *body_);
  auto ranges = NginxRanges();
  ASSERT_GE(ranges.size(), 2u);
  // The first range goes out before the chunk size is known.
  EXPECT_EQ(ranges[0].first, 0u);
  EXPECT_EQ(ranges[0].second, 409599u);
  // The last CDN range ends on a chunk boundary; chunks go on from there
  // (with the source ready after the first range: 409600-524287, chunk 2).
  EXPECT_EQ((ranges.back().second + 1) % 262144, 0u);
  ASSERT_FALSE(script->requests.empty());
  EXPECT_EQ(script->requests.front().first * 262144, ranges.back().second + 1);
  EXPECT_LT(ranges.back().second, kSize - 1);

  // A seek inside a chunk: a CDN range up to the chunk boundary, then chunks.
  // The seek's new source knows the file at once: left to its 1 ms ready
  // timer, it can lose the race against a loopback CDN that serves the whole
  // seek first.
  script->ready_in_open = true;
  truncate(dir_->File("range.log").c_str(), 0);
  script->requests.clear();
  Reply seek = Fetch("bytes=1000000-2999999");
  ASSERT_TRUE(seek.body == Slice(1000000, 2999999));
  ranges = NginxRanges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges[0].first, 1000000u);
  EXPECT_EQ((ranges.back().second + 1) % 262144, 0u);
  ASSERT_FALSE(script->requests.empty());
  EXPECT_EQ(script->requests.front().first * 262144, ranges.back().second + 1);
}

TEST_F(GuruPlayTaskTest, CachedPartialChunkServesTheContinueRequest) {
  config_->enable_cache_partial_chunk = true;
  config_->play_task_keep_time = 60000;
  auto script = InstallChunkSource(0, *body_);
  script->ready_in_open = true;
  // A first short request opens the source; the continue request then goes
  // to it at once and its last chunk reaches past the request's end.
  Reply opening = Fetch("bytes=0-99");
  ASSERT_TRUE(opening.body == Slice(0, 99));
  loop_.RunFor(50);
  Reply first = Fetch("bytes=100-999999");
  ASSERT_TRUE(first.body == Slice(100, 999999));
  ASSERT_FALSE(script->requests.empty());
  truncate(dir_->File("range.log").c_str(), 0);
  LogCapture log(lm::kDebug);
  // Ends inside the cached chunk (786432..1048575).
  Reply rest = Fetch("bytes=1000000-1010000");
  ASSERT_TRUE(rest.body == Slice(1000000, 1010000)) << rest.body.size();
  EXPECT_GE(log.Find("no need to chunk aligned"), 0);
  // Served from the cached chunk: the CDN is not asked and no byte past the
  // request's end is written.
  EXPECT_TRUE(NginxRanges().empty());
}

TEST_F(GuruPlayTaskTest, SlowChunkSourceHandsBackToTheCdn) {
  auto script = InstallChunkSource(0, *body_);
  script->speed = 1000;
  script->turn_ms = 30;
  config_->p2p_speed_interval = 50;
  LogCapture log(lm::kInfo);
  Reply r = Fetch("bytes=0-");
  ASSERT_TRUE(r.body == *body_);
  EXPECT_GE(log.Find("low speed (slaver 1000"), 0);
  EXPECT_GE(log.Find("CloseP2PTask with error:-22"), 0);
}

TEST_F(GuruPlayTaskTest, ChunkFailuresReachTheLimit) {
  auto script = InstallChunkSource(0, *body_);
  script->request_result = -1;  // every request refused: each is a P2P failure
  script->chunk_size = 65536;
  // A reopened source is ready at once: with a ready timer the loopback CDN
  // may finish the file before five reopens came round.
  script->ready_in_open = true;
  config_->open_p2p_interval = 0;
  config_->cdn_range_length = 102400;
  config_->p2p_disable_interval = 200;
  LogCapture log(lm::kDebug);
  Reply r = Fetch("bytes=0-");
  ASSERT_TRUE(r.body == *body_);
  EXPECT_GE(log.Find("p2p error count: 5 >= threshold: 5, do not open p2p task."), 0);
}

TEST_F(GuruPlayTaskTest, NewSourceWithinOpenIntervalIsRefused) {
  auto script = InstallChunkSource(0, *body_);
  script->request_result = -1;
  LogCapture log(lm::kDebug);
  Reply r = Fetch("bytes=0-");
  ASSERT_TRUE(r.body == *body_);
  EXPECT_GE(log.Find("< open p2p interval: 3000, do not open p2p task."), 0);
  EXPECT_EQ(script->made, 1);
}

TEST_F(GuruPlayTaskTest, PlayerBufferAndStallFeedback) {
  auto script = InstallChunkSource(0, *body_);
  script->turn_ms = 20;
  // The checks below need the task after the reply; the fixture's 300 ms keep
  // time can run out on a loaded machine before the client thread is joined.
  config_->play_task_keep_time = 60000;
  LogCapture log(lm::kInfo);
  bool sent = false;
  // Short of the end, so the task stays for the checks below.
  Reply r = Fetch("bytes=0-3999999", false, 0, [&] {
    GuruPlayTask* t = FindTask();
    if (!sent && t != nullptr && !script->requests.empty()) {
      t->SetPlayerBuffer(1000);
      sent = true;
    }
  });
  ASSERT_TRUE(r.body == Slice(0, 3999999));
  EXPECT_GE(log.Find("player buffer low, switch to cdn"), 0);

  GuruPlayTask* t = FindTask();
  ASSERT_NE(t, nullptr);
  t->SetPlayerBuffer(3000);
  t->SetPlayerStuck(500);
  t->SetPlayerStuck(700);
  EXPECT_EQ(t->report_numbers().at(14), 2u);
  EXPECT_EQ(t->report_numbers().at(15), 1200u);
  EXPECT_EQ(t->report_numbers().at(12), 700u);
  EXPECT_EQ(t->report_numbers().at(13), 3000u);
}

TEST_F(GuruPlayTaskTest, BufferAboveMaxToleratesSlowP2P) {
  auto script = InstallChunkSource(0, *body_);
  script->speed = 1000;
  script->turn_ms = 30;
  config_->p2p_speed_interval = 50;
  LogCapture log(lm::kInfo);
  bool sent = false;
  Reply r = Fetch("bytes=0-", false, 0, [&] {
    GuruPlayTask* t = FindTask();
    if (!sent && t != nullptr) {
      t->SetPlayerBuffer(6000);
      sent = true;
    }
  });
  ASSERT_TRUE(r.body == *body_);
  EXPECT_GE(log.Find("player buffer enough 6000, low speed ok"), 0);
  EXPECT_EQ(log.Find("low speed (slaver"), -1);
}

TEST_F(GuruPlayTaskTest, RangeSourceTakesOverAndABadOffsetFallsBack) {
  auto script = InstallRangeSource(2, *body_);
  config_->chunk_task_mode = 2;
  Reply r = Fetch("bytes=0-");
  ASSERT_TRUE(r.body == *body_);
  ASSERT_FALSE(script->requests.empty());
  // It takes over where a CDN range ended (409600 when ready after the first).
  EXPECT_GT(script->requests.front().first, 0u);
  EXPECT_EQ(script->requests.front().first % 409600, 0u);

  // A body at the wrong offset: the source is released inside its own body
  // callback and keeps using its members afterwards (ASan watches).
  task_id_ = "bad.bin";
  auto bad = InstallRangeSource(4, *body_);
  bad->bad_offset_at = 2;
  config_->chunk_task_mode = 4;
  LogCapture log(lm::kInfo);
  Reply r2 = Fetch("bytes=0-");
  ASSERT_TRUE(r2.body == *body_);
  EXPECT_GE(log.Find("OnRangeTaskError:-25"), 0);
  EXPECT_GT(bad->touched_after_callback, 0);
}

// ---------------------------------------------------------------------------
// Timer and callback bindings

TEST_F(GuruPlayTaskTest, TimerBindings) {
  TaskArgs args;
  args.context = context_.get();
  args.proxy = nullptr;  // Close then deletes nothing
  args.kind = TaskKind::kGuruPlay;
  args.task_id = "t";
  args.url = origin_url_;
  GuruPlayTask task(args);
  LogCapture log(lm::kDebug);
  task.FireTimerForTest("p2p_error_reset");
  EXPECT_EQ(log.Find("reset it to 0."), -1);
  task.CountP2PErrorForTest(3);
  task.FireTimerForTest("p2p_error_reset");
  EXPECT_GE(log.Find("p2p error count: 3, reset it to 0."), 0);
  EXPECT_EQ(task.p2p_error_count(), 0u);
  task.FireTimerForTest("close");
  EXPECT_GE(log.Find("code:0"), 0);
  EXPECT_TRUE(task.closed());
}

TEST_F(GuruPlayTaskTest, ReleasedSourceNeverCallsBack) {
  auto script = InstallChunkSource(0, *body_);
  script->fail_after = 0;
  script->fail_code = -99;  // outside the keep sets: the source is released
  script->late_done_after_error = true;
  LogCapture log(lm::kInfo);
  Reply r = Fetch("bytes=0-");
  ASSERT_TRUE(r.body == *body_);
  EXPECT_GE(log.Find("OnChunkTaskError:-99"), 0);
  EXPECT_EQ(log.Find("p2p end."), -1);
  EXPECT_TRUE(loop_.RunUntil([&] { return script->destroyed == script->made; }, 1000));
}

TEST_F(GuruPlayTaskTest, NewBindAddressCarriesTheNextRange) {
  bool bound = false;
  Reply r = Fetch("bytes=0-", false, 0, [&] {
    GuruPlayTask* t = FindTask();
    if (!bound && t != nullptr && t->response_offset() > 409600) {
      t->SetBindIP("127.0.0.2");
      bound = true;
    }
  });
  ASSERT_TRUE(r.body == *body_);
  loop_.RunFor(50);
  std::ifstream in(dir_->File("range.log"));
  std::vector<std::string> addrs;
  for (std::string line; std::getline(in, line);) addrs.push_back(line.substr(line.rfind(' ') + 1));
  ASSERT_GE(addrs.size(), 3u);
  EXPECT_EQ(addrs.front(), "127.0.0.1");
  EXPECT_EQ(addrs.back(), "127.0.0.2");
}

TEST_F(GuruPlayTaskTest, StatusTicksFillTheSnapshotAndTheTaskText) {
  config_->update_task_info = true;
  config_->snapshot_update_interval = 50;
  config_->play_task_resume_threshold = 200000;
  config_->buffer_check_interval = 20;
  config_->snap_short_speed_samples = 9;
  // The CDN address as a preset DNS answer for the task's host.
  context_->dns_manager_->UpdateCache(task_id_, {DnsIPAddr{"127.0.0.1", 0}}, 0, kDnsSourcePreset);
  bool bound = false;
  Reply r = Fetch("bytes=0-2999999", false, 2, [&] {
    if (!bound && FindTask() != nullptr) {
      FindTask()->SetBindIP("127.0.0.1");
      bound = true;
    }
  });
  ASSERT_TRUE(r.body == Slice(0, 2999999));
  SnapshotManager* snapshots = proxy_->snapshot_manager();
  ASSERT_NE(snapshots, nullptr);
  EXPECT_EQ(snapshots->short_speed_samples.load(), 9);
  Snapshot merged;
  ASSERT_TRUE(snapshots->PeekSnapshot(task_id_, &merged));
  EXPECT_EQ(merged.ip, "127.0.0.1");
  EXPECT_FALSE(merged.ip_not_from_dns);
  EXPECT_FALSE(merged.http3);
  EXPECT_EQ(merged.local_ip, "127.0.0.1");
  EXPECT_GT(merged.down_cdn, 0u);
  EXPECT_EQ(merged.down_cdn6, 0u);
  const std::string text = snapshots->GetSnapshot("ZQ#http://127.0.0.1:1/" + task_id_);
  EXPECT_EQ(text.compare(0, 21, "== guru play task ==\n"), 0) << text;
  EXPECT_LE(text.size(), 4096u);
  EXPECT_NE(text.find("request range: 0-2999999"), std::string::npos) << text;
  EXPECT_NE(snapshots->GetAllSnapshots().find("down_cdn"), std::string::npos);
}

TEST_F(GuruPlayTaskTest, ChunkSizeZeroIsAPeerError) {
  auto script = InstallChunkSource(0, *body_);
  script->chunk_size = 0;
  LogCapture log(lm::kInfo);
  Reply r = Fetch("bytes=0-1999999");
  ASSERT_TRUE(r.body == Slice(0, 1999999));
  EXPECT_GE(log.Find("ChunkSize 0, set drip error."), 0);
  EXPECT_TRUE(script->requests.empty());
}

TEST_F(GuruPlayTaskTest, ReportsOneTaskInfoPerRequestAndCycles) {
  config_->cycle_report_interval = 100;
  config_->play_task_resume_threshold = 200000;
  config_->buffer_check_interval = 20;
  config_->play_task_keep_time = 60000;
  // A fixed send buffer keeps the task running while the slow player reads:
  // left to grow, loopback's takes the whole range before the first cycle.
  config_->socket_buffer = 64 << 10;
  Reply r = Fetch("bytes=0-2999999", false, 2);
  ASSERT_TRUE(r.body == Slice(0, 2999999));
  GuruPlayTask* task = FindTask();
  ASSERT_NE(task, nullptr);
  task->SetPlayerStuck(300);
  Fetch("bytes=500-100");
  Fetch("bytes=" + std::to_string(kSize) + "-");
  std::vector<std::string> ti;
  for (const ReportRecord& rec : context_->report_manager_->records()) {
    if (rec.kind == kStatsKindTaskInfo) ti.push_back(rec.payload);
  }
  // The task stays (keep time): its cycle records go on every 100 ms, however
  // fast the fetches above were.
  auto cycles = [&] {
    int n = 0;
    for (const ReportRecord& rec : context_->report_manager_->records()) {
      if (rec.kind == kStatsKindCycle && rec.payload.find("\"tt\":3") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(loop_.RunUntil([&] { return cycles() >= 2; }, 2000));
  ASSERT_EQ(ti.size(), 3u);
  EXPECT_NE(ti[0].find("\"ec\":0"), std::string::npos) << ti[0];
  EXPECT_NE(ti[0].find("\"tt\":3"), std::string::npos) << ti[0];
  EXPECT_NE(ti[0].find("pec"), std::string::npos) << ti[0];
  // The stall went into the next report, under its decimal key.
  EXPECT_NE(ti[1].find("\"ec\":416"), std::string::npos) << ti[1];
  EXPECT_NE(ti[1].find("14\\\":1"), std::string::npos) << ti[1];
  EXPECT_NE(ti[2].find("\"ec\":416"), std::string::npos) << ti[2];
  EXPECT_GE(cycles(), 2);
}

TEST_F(GuruPlayTaskTest, AnotherSizeFromTheCdnFailsTheRange) {
  media_length_ = kSize + 1;  // the proxy URL's size disagrees with the CDN
  LogCapture log(lm::kInfo);
  Reply r = Fetch("bytes=0-99999");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers["location"], origin_url_);
  EXPECT_GE(log.Find("OnCDNError:-13"), 0);
  EXPECT_GE(log.Find("code:-14"), 0);
  EXPECT_TRUE(loop_.RunUntil([&] { return TaskCount() == 0; }, 2000));
}

}  // namespace
}  // namespace zq
