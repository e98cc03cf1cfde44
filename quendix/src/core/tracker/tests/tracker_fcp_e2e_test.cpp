// The fcp tracker against the fake tracker service on 127.0.0.1, with a real
// Context and loop: body transforms, reply fixtures through both parsers,
// transport failures, statistics records and lifetimes.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/base/gzip_codec.h"
#include "quendix/netlib/base/worker_threads.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/dns_manager.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/stats/stats_tracker_result.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/base/body_packer.h"
#include "quendix/src/core/tracker/tests/fake_tracker_fixture.h"
#include "quendix/src/core/tracker/tracker.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

class RecordingTracker : public TrackerFCP {
 public:
  RecordingTracker(TrackerManager* m, std::vector<StatsTrackerResult>* records)
      : TrackerFCP(m, "[E2E]") {
    stats_observer_ = [records](const StatsTrackerResult& r) { records->push_back(r); };
  }
};

nlohmann::json GoodReply() {
  return {{"resultCode", 0}, {"mUrl", "pkg"}, {"fSize", 1000}, {"pSize", 10}, {"ppc", 4},
          {"peerList", {{{"hostname", "p1"}, {"nt", 1}, {"cppc", 4}, {"t", "127.0.0.1:9"}},
                        {{"hostname", "p2"}, {"nt", 1}, {"cppc", 4}, {"zqp6", "[::1]:9"}}}}};
}

// Holds every body's packing, wherever it runs, until Open (or 10 s).
class PackGate {
 public:
  BodyPacker::PackFn Fn(std::shared_ptr<PackGate> self) {
    return [self](std::string body, const PackSteps& steps) {
      {
        std::unique_lock<std::mutex> lock(self->mutex_);
        ++self->entered_;
        self->cv_.wait_for(lock, std::chrono::seconds(10), [&] { return self->open_; });
      }
      return BodyPacker::Pack(std::move(body), steps);
    };
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class TrackerFcpE2E : public zq_tracker_test::FakeTrackerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeTrackerFixture::SetUp());
    manager_ = context_->tracker_manager_.get();
  }
  // A tracker that asked and whose body the gate now holds on a worker.
  void StartHeldInPacking(const std::shared_ptr<PackGate>& gate, std::unique_ptr<RecordingTracker>* t) {
    manager_->body_packer().pack_fn = gate->Fn(gate);
    *t = Make();
    ASSERT_EQ((*t)->Request(), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return gate->entered() == 1; }));
  }
  std::unique_ptr<RecordingTracker> Make() {
    auto t = std::make_unique<RecordingTracker>(manager_, &records_);
    t->url_ = "http://origin.example/a.mp4";
    t->mode_ = 2;
    t->ppc_ = 4;
    t->file_index_ = "idx";
    t->result_callback_ = [this](int32_t code) { codes_.push_back(code); };
    return t;
  }
  // One query to its end; returns its callback code.
  int32_t Query(RecordingTracker* t) {
    const size_t before = codes_.size();
    EXPECT_EQ(t->Request(), 0);
    EXPECT_TRUE(loop_.RunUntil([&] { return codes_.size() > before; }, 8000));
    return codes_.size() > before ? codes_.back() : 1;
  }

  TrackerManager* manager_ = nullptr;
  std::vector<int32_t> codes_;
  std::vector<StatsTrackerResult> records_;
};

TEST_F(TrackerFcpE2E, EveryTransformCombinationIsWhatTheServerExpects) {
  TrackerConfig::Instance().ReportStatusMaxCount = 10;
  manager_->AddReportStatus("old-peer", 100, 45, 10);
  for (int combo = 0; combo < 4; ++combo) {
    TrackerConfig::Instance().EnableCompress = combo & 1;
    TrackerConfig::Instance().EnableEncrypt = combo & 2;
    tracker_->Queue({{{"json", GoodReply()}, {"encrypt", combo == 3}, {"gzip", combo >= 2}}});
    auto t = Make();
    t->player_info_.ua = "player/2";
    t->player_info_.tt = 5;
    ASSERT_EQ(Query(t.get()), 0) << combo;
    EXPECT_EQ(t->result_.peerList.size(), 2u);
    t->SetValidPeerCount(1, 1);
  }
  nlohmann::json reqs = tracker_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_TRUE(reqs[i]["errors"].empty()) << reqs[i].dump();
    EXPECT_EQ(reqs[i]["json"]["murl"], "idx");
    EXPECT_EQ(reqs[i]["json"]["si"]["ua"], "player/2");
    EXPECT_EQ(reqs[i]["json"].contains("ps"), i == 0);  // drained into one request
  }
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(reqs[0]["headers"].contains("Content-Compress"));
  EXPECT_EQ(reqs[3]["headers"]["Content-Type"], "application/octet-stream");
  EXPECT_EQ(reqs[3]["headers"]["Content-Compress"], "gzip");
  ASSERT_EQ(records_.size(), 4u);  // one per query
  EXPECT_EQ(records_[0].query_result, 0);
  EXPECT_EQ(records_[0].ipv4_peers, 1);
  EXPECT_EQ(records_[0].ipv6_peers, 1);
  EXPECT_EQ(records_[0].status, 200);
  EXPECT_EQ(records_[0].info, R"({"ppc":4})");
  EXPECT_EQ(records_[0].fs, 1000u);
}

// Compression and encryption run on a worker, never on the loop thread
// (both off: nothing worth a worker); each step logs what it did with the
// texts of the inline code, and a failed compression sends the plain body.
TEST_F(TrackerFcpE2E, BodyIsPackedOnAWorkerAndLoggedAsBefore) {
  struct Case {
    const char* name;
    bool compress, encrypt, fail_compress;
    bool on_worker;
    std::vector<std::string> logged;  // after "request begin", in order
    const char* content_type;
    bool gzip_header;
  } cases[] = {
      {"both off", false, false, false, false,
       {"compress is disabled.", "encrypt is disabled."}, "application/json", false},
      {"gzip", true, false, false, true, {"encrypt is disabled."}, "application/json", true},
      {"aes", false, true, false, true, {"compress is disabled."}, "application/octet-stream", false},
      {"both", true, true, false, true, {}, "application/octet-stream", true},
      {"gzip fails", true, false, true, true,
       {"compress failed: -1 deflate init failed", "encrypt is disabled."}, "application/json", false},
  };
  std::mutex mutex;
  std::vector<std::thread::id> threads;  // where each body was packed
  bool fail_compress = false;
  manager_->body_packer().pack_fn = [&](std::string body, const PackSteps& steps) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(std::this_thread::get_id());
    }
    if (!fail_compress) return BodyPacker::Pack(std::move(body), steps);
    PackSteps rest = steps;
    rest.compress = false;
    PackedBody packed = BodyPacker::Pack(std::move(body), rest);
    packed.compress = PackedBody::Step::kFailed;
    packed.compress_code = kGzipInitFailed;
    packed.compress_text = kDeflateInitFailedMessage;
    return packed;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerConfig::Instance().EnableCompress = c.compress;
    TrackerConfig::Instance().EnableEncrypt = c.encrypt;
    fail_compress = c.fail_compress;
    tracker_->Reset();
    tracker_->Queue({{{"json", GoodReply()}}});
    test::LogCapture log;
    auto t = Make();
    ASSERT_EQ(Query(t.get()), 0);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_EQ(threads.size(), 1u);
      EXPECT_EQ(threads[0] != std::this_thread::get_id(), c.on_worker);
      threads.clear();
    }
    nlohmann::json reqs = tracker_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0]["errors"].empty()) << reqs[0].dump();
    EXPECT_EQ(reqs[0]["headers"]["Content-Type"], c.content_type);
    EXPECT_EQ(reqs[0]["headers"].contains("Content-Compress"), c.gzip_header);
    const std::vector<std::string> lines = log.Lines();
    size_t at = 0;
    while (at < lines.size() && lines[at].find(t->tag() + " request begin: ") != 0) ++at;
    ASSERT_LT(at, lines.size());
    for (const std::string& want : c.logged) {
      const std::string line = t->tag() + " " + want;
      while (at < lines.size() && lines[at] != line) ++at;
      EXPECT_LT(at, lines.size()) << line;
    }
  }
}

// While its body is packed a tracker is in flight: asking again sends
// nothing more. Destroyed then, it sends nothing and calls nobody when the
// worker ends; with its manager gone too, the worker touches nothing freed.
TEST_F(TrackerFcpE2E, AskedAgainOrDestroyedWhileItsBodyIsPacked) {
  tracker_->Queue({{{"json", GoodReply()}}});
  {
    auto gate = std::make_shared<PackGate>();
    std::unique_ptr<RecordingTracker> t;
    ASSERT_NO_FATAL_FAILURE(StartHeldInPacking(gate, &t));
    EXPECT_TRUE(t->in_flight());
    EXPECT_EQ(t->Request(), -5);
    loop_.RunFor(50);
    gate->Open();
    ASSERT_TRUE(loop_.RunUntil([&] { return codes_.size() == 1; }, 8000));
    EXPECT_EQ(codes_[0], 0);
    EXPECT_EQ(gate->entered(), 1);
  }
  EXPECT_EQ(tracker_->Requests().size(), 1u);
  {
    auto gate = std::make_shared<PackGate>();
    std::unique_ptr<RecordingTracker> t;
    ASSERT_NO_FATAL_FAILURE(StartHeldInPacking(gate, &t));
    t.reset();
    gate->Open();
    loop_.RunFor(300);
  }
  EXPECT_EQ(codes_.size(), 1u);
  EXPECT_EQ(tracker_->Requests().size(), 1u);
  EXPECT_EQ(records_.back().query_result, -44);
  {
    auto gate = std::make_shared<PackGate>();
    std::unique_ptr<RecordingTracker> t;
    ASSERT_NO_FATAL_FAILURE(StartHeldInPacking(gate, &t));
    t.reset();
    manager_ = nullptr;
    context_.reset();
    gate->Open();
    EXPECT_EQ(WorkerThreads::JoinAll(5000), 0u);
    loop_.RunFor(50);
  }
  EXPECT_EQ(codes_.size(), 1u);
  EXPECT_EQ(tracker_->Requests().size(), 1u);
}

// A name that found no address lately ends the query in its lookup: no
// body is packed for it, and the record and log lines are those of the query
// that did pack one. Should the name get an address before the lookup runs,
// the body is packed then, in place, and the server gets what it expects.
TEST_F(TrackerFcpE2E, NoBodyPackedForANameThatFoundNoAddressLately) {
  TrackerConfig::Instance().EnableCompress = true;
  TrackerConfig::Instance().EnableEncrypt = true;
  std::mutex mutex;
  std::vector<std::thread::id> threads;  // where each body was packed
  manager_->body_packer().pack_fn = [&](std::string body, const PackSteps& steps) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(std::this_thread::get_id());
    }
    return BodyPacker::Pack(std::move(body), steps);
  };
  auto packs = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
  };
  // Reserved: never resolves. The port is the fake tracker's, for the end.
  const std::string host = "tracker.nowhere.invalid";
  TrackerConfig::Instance().TrackerFCPURL =
      "http://" + host + ":" + std::to_string(tracker_->port()) + "/psdk/getseeds_v3";
  auto t = Make();
  ASSERT_EQ(Query(t.get()), -1);  // the system found no address: held
  ASSERT_EQ(packs(), 1u);
  ASSERT_EQ(records_.size(), 1u);
  const StatsTrackerResult first = records_[0];

  std::vector<std::string> logged;
  {
    test::LogCapture log;
    EXPECT_EQ(Query(t.get()), -1);
    logged = log.Lines();
  }
  EXPECT_EQ(packs(), 1u);
  ASSERT_EQ(records_.size(), 2u);
  const StatsTrackerResult& second = records_[1];
  EXPECT_EQ(second.query_result, first.query_result);
  EXPECT_EQ(second.client_error, first.client_error);
  EXPECT_EQ(second.status, first.status);
  EXPECT_EQ(second.address, first.address);
  EXPECT_EQ(second.domain, first.domain);
  EXPECT_EQ(second.url, first.url);
  EXPECT_EQ(second.ct, 0);
  EXPECT_EQ(second.rt, 0);
  size_t at = 0;
  for (const std::string& want : {t->tag() + " request begin: ",
                                  t->tag() + " response error code: " +
                                      std::to_string(first.client_error)}) {
    while (at < logged.size() && logged[at].find(want) != 0) ++at;
    EXPECT_LT(at, logged.size()) << want;
  }

  // Queued after the tracker's own start, so it runs between the request
  // and its lookup: the name is pinned to the fake tracker.
  tracker_->Queue({{{"json", GoodReply()}}});
  ASSERT_EQ(t->Request(), 0);
  EventTimer pin;
  pin.Init(loop_.base(), [&] {
    context_->dns_manager_->AddLocalHost(host, {DnsIPAddr{"127.0.0.1", 0}});
  });
  pin.Start(0);
  const size_t before = codes_.size();
  ASSERT_TRUE(loop_.RunUntil([&] { return codes_.size() > before; }, 8000));
  EXPECT_EQ(codes_.back(), 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[1], std::this_thread::get_id());
  }
  nlohmann::json reqs = tracker_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["errors"].empty()) << reqs[0].dump();
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/octet-stream");
  EXPECT_TRUE(reqs[0]["headers"].contains("Content-Compress"));
}

TEST_F(TrackerFcpE2E, ReplyFixturesBothParsers) {
  struct Case {
    nlohmann::json reply;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {{{"json", {{"resultCode", 5}}}}, -34},
      {{{"json", {{"resultCode", -14}}}}, -14},
      {{{"status", 500}, {"json", GoodReply()}}, -30},
      {{{"raw", "not gzip"}, {"headers", {{"Content-Compress", "gzip"}}}}, -31},
      {{{"raw", "not encrypted"}, {"content_type", "application/octet-stream; charset=x"}}, -32},
      {{{"raw", "{bad json"}}, -33},
      {{{"json", {{"resultCode", 0}, {"fSize", 5}, {"pSize", 1}, {"ppc", 4}}}}, -33},
      {{{"json", {{"resultCode", 0}, {"fSize", 5}, {"pSize", 0}, {"ppc", 4}}}}, -41},
      {{{"json", {{"resultCode", 0}, {"fSize", 5}, {"pSize", 1}, {"ppc", 3}}}}, -42},
      {{{"json", {{"resultCode", 0}, {"fSize", 5}, {"pSize", 1}, {"ppc", 4}, {"peerList", nlohmann::json::array()}}}},
       -43},
      {{{"json", GoodReply()}, {"gzip", true}, {"encrypt", true},
        {"headers", {{"X-Zq-Cip", "203.0.113.7"}, {"x-zq-ntype", "1"}}}},
       0},
  };
  for (bool nl : {true, false}) {
    TrackerConfig::Instance().DisbaleCjson = nl;
    for (const Case& c : cases) {
      tracker_->Queue({c.reply});
      auto t = Make();
      EXPECT_EQ(Query(t.get()), c.code) << c.reply.dump();
    }
  }
  EXPECT_EQ(Platform::Instance().GetClientIp(), "203.0.113.7");
  EXPECT_EQ(Platform::Instance().server_network_type_, 2);  // "1" from the server
  // A failed query's record is submitted at once, with the tracker's own code as detail.
  EXPECT_EQ(records_[0].query_result, -34);
  EXPECT_EQ(records_[0].client_error, 5);
}

TEST_F(TrackerFcpE2E, TransportFailures) {
  TrackerConfig::Instance().RequestTimeout = 600;
  // A port nobody listens on.
  const int closed_port = zq_test::FreeLoopbackPort();
  ASSERT_GT(closed_port, 0);
  TrackerConfig::Instance().TrackerFCPURL =
      "http://127.0.0.1:" + std::to_string(closed_port) + "/psdk/getseeds_v3";
  {
    auto t = Make();
    EXPECT_EQ(Query(t.get()), -3);
    EXPECT_EQ(t->last_result_detail_, 8);
  }
  {
    // SYNs to that port vanish (nftables in the test's own namespace): the
    // connect never completes.
    const std::string port = std::to_string(closed_port);
    ASSERT_EQ(system(("nft add table inet zqsyn && nft add chain inet zqsyn in "
                      "'{ type filter hook input priority 0; }' && nft add rule inet zqsyn in "
                      "tcp dport " + port + " tcp flags syn drop")
                         .c_str()),
              0);
    TrackerConfig::Instance().ConnectTimeout = 400;
    auto t = Make();
    EXPECT_EQ(Query(t.get()), -4);
    EXPECT_EQ(system("nft delete table inet zqsyn"), 0);
  }
  TrackerConfig::Instance().TrackerFCPURL = "http://tracker.nowhere.invalid/psdk/getseeds_v3";
  {
    auto t = Make();
    const int32_t code = Query(t.get());
    EXPECT_TRUE(code == -1 || code == -2) << code;
  }
  TrackerConfig::Instance().TrackerFCPURL = tracker_->Url();
  tracker_->Queue({{{"hang", true}}});
  {
    auto t = Make();
    ASSERT_EQ(t->Request(), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return t->in_flight(); }));
    EXPECT_EQ(t->Request(), -5);  // the query in flight goes on
    ASSERT_TRUE(loop_.RunUntil([&] { return !codes_.empty() && codes_.back() == -6; }, 8000));
  }
  EXPECT_EQ(TrackerBase::MapClientError(0), -7);
  EXPECT_EQ(TrackerBase::MapClientError(14), -7);
}

TEST_F(TrackerFcpE2E, RecordsAndLifetimes) {
  // Success never completed by the owner: the record goes out with -44.
  tracker_->Queue({{{"json", GoodReply()}}});
  {
    auto t = Make();
    ASSERT_EQ(Query(t.get()), 0);
  }
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].query_result, -44);
  // A second Request while scheduled keeps the one pending record.
  tracker_->Queue({{{"json", GoodReply()}}});
  {
    auto t = Make();
    ASSERT_EQ(t->Request(), 0);
    ASSERT_EQ(t->Request(), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return codes_.size() == 2; }));
    t->SetValidPeerCount(2, 0);
    loop_.RunFor(100);
  }
  EXPECT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[1].query_result, 0);
  EXPECT_EQ(codes_.size(), 2u);  // one request went out
  // Destroyed inside its own result callback.
  tracker_->Queue({{{"json", {{"resultCode", 3}}}}});
  std::unique_ptr<RecordingTracker> self = Make();
  bool called = false;
  self->result_callback_ = [&](int32_t code) {
    called = true;
    EXPECT_EQ(code, -34);
    self.reset();
  };
  ASSERT_EQ(self->Request(), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return called; }));
  loop_.RunFor(50);
  EXPECT_EQ(self, nullptr);
  // Destroyed in flight: no callback, record -44.
  tracker_->Queue({{{"hang", true}}});
  {
    auto t = Make();
    ASSERT_EQ(t->Request(), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return t->in_flight(); }));
  }
  loop_.RunFor(100);
  EXPECT_EQ(codes_.size(), 2u);
  EXPECT_EQ(records_.back().query_result, -44);
}

TEST_F(TrackerFcpE2E, SeedsTrackerQuery) {
  TrackerConfig::Instance().TrackerURL = tracker_->Url("/api/sdk/get_seeds");
  tracker_->Queue({{"json",
                 {{"cd", 0}, {"rg", "r"}, {"md", 1}, {"num", 1}, {"fSize", 77},
                  {"pl", {{{"hn", "edge-1"}, {"typ", "ss"}, {"ru", "http://edge1.example/v"}}}}}},
                {"gzip", true}, {"encrypt", true}});
  Tracker t(manager_, "[E2E]");
  t.url_ = "http://origin.example/v.mp4";
  t.request_type_ = 4;
  t.stats_observer_ = [this](const StatsTrackerResult& r) { records_.push_back(r); };
  int32_t code = 1;
  t.result_callback_ = [&](int32_t c) { code = c; };
  ASSERT_EQ(t.Request(), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return code != 1; }, 8000));
  EXPECT_EQ(code, 0);
  ASSERT_EQ(t.result_.peers.size(), 1u);
  EXPECT_EQ(t.result_.peers[0].ip, "edge1.example");
  t.SetValidPeerCount(t.result_.num, t.result_.ru6_count);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].info, R"({"trt":0})");
  EXPECT_EQ(records_[0].fs, 77u);
  nlohmann::json reqs = tracker_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/sdk/get_seeds");
  EXPECT_TRUE(reqs[0]["errors"].empty()) << reqs[0].dump();
  EXPECT_EQ(reqs[0]["json"]["surl"], "http://origin.example/v.mp4");
}


// Answers that name URLs with user information and tokens (the package URL,
// HTTP nodes, a refusal's text, a body that is not JSON, a URL whose slashes
// are escaped twice), from the fcp tracker through both parsers and from the
// seeds tracker: every line that prints an answer shows them masked.
TEST_F(TrackerFcpE2E, AnswersReachTheLogMasked) {
  const std::string url = "https://trk:TrkPw0rd@cdn.example/pkg.mp4?token=TrkT0ken";
  const std::string masked = "https://***@cdn.example/pkg.mp4?token=***";
  // A JSON text held in a string: the answer carries "http:\\/\\/…" (the
  // service escaped the backslashes only) or "http:\\\/\\\/…" (both). The
  // parameter's name says nothing, so only the URL's masking hides it.
  const std::string escaped_once = R"(http:\/\/trk:TrkPw0rd@cdn.example\/pkg.mp4?k=TrkT0ken)";
  const std::string escaped_twice = R"({\"u\":\"http:\\\/\\\/trk:TrkPw0rd@cdn.example\\\/pkg.mp4?k=TrkT0ken\"})";
  nlohmann::json good = GoodReply();
  good["mUrl"] = url;
  const std::vector<nlohmann::json> replies = {
      {{"json", good}},
      {{"json", {{"resultCode", 5}, {"msg", url}}}},
      {{"raw", "{bad json " + url}},
      {{"json", {{"resultCode", 5}, {"msg", escaped_once}}}},
      {{"raw", R"({"resultCode":5,"msg":")" + escaped_twice + R"("})"}},
  };
  test::LogCapture log;
  for (bool nl : {true, false}) {
    TrackerConfig::Instance().DisbaleCjson = nl;
    for (const nlohmann::json& reply : replies) {
      tracker_->Queue({reply});
      auto t = Make();
      Query(t.get());
    }
  }
  TrackerConfig::Instance().TrackerURL = tracker_->Url("/api/sdk/get_seeds");
  for (const nlohmann::json& reply :
       {nlohmann::json{{"json", {{"cd", 0}, {"rg", "r"}, {"md", 1}, {"pl", {{{"hn", "e"}, {"typ", "ss"}, {"ru", url}}}}}}},
        nlohmann::json{{"raw", "{bad json " + url}}}) {
    tracker_->Queue({reply});
    Tracker t(manager_, "[E2E]");
    t.url_ = "http://origin.example/v.mp4";
    t.request_type_ = 4;
    int32_t code = 1;
    t.result_callback_ = [&](int32_t c) { code = c; };
    ASSERT_EQ(t.Request(), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return code != 1; }, 8000));
  }
  int shown = 0;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("TrkPw0rd"), std::string::npos) << line;
    EXPECT_EQ(line.find("TrkT0ken"), std::string::npos) << line;
    shown += line.find(masked) != std::string::npos;
  }
  // The eight answers' "tracker response is" lines at least.
  EXPECT_GE(shown, 8);
  EXPECT_GE(log.FindAll({"tracker response is", R"(http:\\/\\/***@cdn.example\\/pkg.mp4?k=***)"}), 0);
  EXPECT_GE(log.FindAll({"tracker response is", R"(http:\\\/\\\/***@cdn.example\\\/pkg.mp4?k=***)"}), 0);
  EXPECT_GE(log.FindAll({"tracker response is", masked}), 0);
  EXPECT_GE(log.FindAll({"tracker result code error: 5, response:", masked}), 0);
  EXPECT_GE(log.FindAll({"parse json failed:", masked}), 0);
}

}  // namespace
}  // namespace zq
