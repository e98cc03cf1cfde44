// The report manager on a real Context and loop (driven by hand here):
// sampling and force, the bounded queue, merging and worker limits, edge
// splitting, contained exceptions and the frozen pipeline.
#include "quendix/src/core/report/report_manager.h"

#include <event2/event.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/report/report_worker.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::FakeRecord;
using test::LogCapture;
using test::ScopedReportConfig;

class ReportManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    ASSERT_NE(base_, nullptr);
    context_ = std::make_unique<Context>(base_);
    manager_ = std::make_unique<ReportManager>(context_.get());
  }
  void TearDown() override {
    manager_.reset();
    context_.reset();
    event_base_free(base_);
  }

  std::string Payload(int i) const { return "{\"i\":" + std::to_string(i) + "}"; }

  // Adds records 1..n of kind as separate objects.
  void AddNumbered(int kind, int from, int to) {
    for (int i = from; i <= to; ++i) {
      FakeRecord r(kind, Payload(i));
      manager_->AddRecord(&r, "[T]", false);
    }
  }

  std::vector<std::string> QueuedPayloads() const {
    std::vector<std::string> out;
    for (const ReportRecord& r : manager_->records()) out.push_back(r.payload);
    return out;
  }

  std::vector<std::string> WorkerBodies(bool use_edge_only = false) const {
    std::vector<std::string> out;
    for (const ReportWorker* w : manager_->workers()) {
      if (!use_edge_only || w->use_edge()) out.push_back(w->body());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  ScopedReportConfig config_;
  struct event_base* base_ = nullptr;
  std::unique_ptr<Context> context_;
  std::unique_ptr<ReportManager> manager_;
};

struct SampleCase {
  const char* name;
  int kind;
  int sample_key_kind;  // which sample count to set (-1: none)
  int sample;
  bool force;
  uint16_t force_mask;
  bool disable_sample;
  int adds;
  int want_queued;
};

TEST_F(ReportManagerTest, SamplingAndForceTable) {
  const SampleCase cases[] = {
      {"cy every 3rd", 0, 0, 3, false, 0, false, 9, 3},
      {"cy ignores force", 0, 0, 3, true, 0xFFFF, false, 9, 3},
      {"ps forced with bit 16", 9, 9, 5, true, 16, false, 9, 9},
      {"ps force without its bit", 9, 9, 2, true, 1 | 2 | 4 | 8, false, 9, 4},
      {"re forced with bit 1", 1, 1, 4, true, 1, false, 6, 6},
      {"ti forced needs bit 2", 2, 2, 4, true, 1, false, 8, 2},
      {"hd never sampled", 6, 0, 2, false, 0, false, 5, 5},
      {"sample 0 keeps all", 4, 4, 0, false, 0, false, 4, 4},
      {"negative sample keeps all", 3, 3, -2, false, 0, false, 4, 4},
      {"DisableSample keeps all", 0, 0, 3, false, 0, true, 5, 5},
      {"fb every 2nd", 5, 5, 2, false, 0, false, 5, 2},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedReportConfig::Reset();
    manager_ = std::make_unique<ReportManager>(context_.get());
    if (c.sample_key_kind >= 0) config_->SampleCounts[c.sample_key_kind] = c.sample;
    config_->EnableForceReport = c.force_mask;
    config_->DisableSample = c.disable_sample;
    int resets = 0;
    std::vector<int> queued_at;
    for (int i = 1; i <= c.adds; ++i) {
      FakeRecord r(c.kind, Payload(i));
      size_t before = manager_->records().size();
      manager_->AddRecord(&r, "[T]", c.force);
      if (manager_->records().size() > before) queued_at.push_back(i);
      resets += r.reset_calls;
      EXPECT_EQ(r.to_json_calls, manager_->records().size() > before ? 1 : 0);
    }
    EXPECT_EQ(static_cast<int>(queued_at.size()), c.want_queued);
    EXPECT_EQ(resets, c.adds - c.want_queued) << "dropped records are reset, queued ones not";
    if (std::string(c.name) == "cy every 3rd") {
      EXPECT_EQ(queued_at, (std::vector<int>{3, 6, 9}));
    }
  }
}

TEST_F(ReportManagerTest, ForcedRecordsDoNotMoveTheCounter) {
  config_->SampleCounts[9] = 3;
  config_->EnableForceReport = 16;
  for (int i = 0; i < 4; ++i) {
    FakeRecord forced(9, Payload(100 + i));
    manager_->AddRecord(&forced, "[T]", true);
  }
  ASSERT_EQ(manager_->records().size(), 4u);
  AddNumbered(9, 1, 3);  // counter 1, 2, 3: only the third passes
  EXPECT_EQ(QueuedPayloads().back(), Payload(3));
  EXPECT_EQ(manager_->records().size(), 5u);
}

TEST_F(ReportManagerTest, EmptyPayloadIsDroppedAndResetEvenWithoutSampling) {
  config_->DisableSample = true;
  FakeRecord empty(0, "");
  manager_->AddRecord(&empty, "[T]", false);
  EXPECT_EQ(empty.reset_calls, 1);
  EXPECT_TRUE(manager_->records().empty());
  EXPECT_FALSE(manager_->check_timer_active());
  FakeRecord full(0, Payload(1));
  manager_->AddRecord(&full, "[T]", false);
  EXPECT_EQ(full.reset_calls, 0);
  EXPECT_TRUE(manager_->check_timer_active());
}

TEST_F(ReportManagerTest, FullQueueDropsTheOldestAndCountsThem) {
  LogCapture log;
  config_->MaxRecordCount = 3;
  AddNumbered(0, 1, 5);
  EXPECT_EQ(QueuedPayloads(), (std::vector<std::string>{Payload(3), Payload(4), Payload(5)}));
  EXPECT_EQ(manager_->dropped_records(), 2u);
  EXPECT_EQ(log.Count("[Reporter] record queue full"), 1);
}

TEST_F(ReportManagerTest, RecordContentsStayOutOfInfoLines) {
  LogCapture log(lm::kInfo);
  Platform::Instance().device_id_ = "secret-device";
  FakeRecord r(0, "{\"pi\":\"secret-device\",\"u\":\"http://secret.example/x\"}");
  manager_->AddRecord(&r, "[T]", false);
  ASSERT_GE(log.Find("[T][Reporter] push new record 0: 52 bytes"), 0);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  Platform::Instance().device_id_.clear();
}

struct MergeCase {
  const char* name;
  uint64_t merge_count;
  uint64_t max_workers;
  int records;
  std::vector<std::string> want_bodies;  // sorted
  size_t want_left;
};

TEST_F(ReportManagerTest, MergingAndWorkerLimitTable) {
  const MergeCase cases[] = {
      {"merge 2, workers 2", 2, 2, 5, {"[{\"i\":1},{\"i\":2}]", "[{\"i\":3},{\"i\":4}]"}, 1},
      {"merge 2, workers 3", 2, 3, 5,
       {"[{\"i\":1},{\"i\":2}]", "[{\"i\":3},{\"i\":4}]", "[{\"i\":5}]"}, 0},
      {"merge 0 sends all at once", 0, 1, 4, {"[{\"i\":1},{\"i\":2},{\"i\":3},{\"i\":4}]"}, 0},
      {"workers 0 is no limit", 1, 0, 4,
       {"[{\"i\":1}]", "[{\"i\":2}]", "[{\"i\":3}]", "[{\"i\":4}]"}, 0},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    manager_ = std::make_unique<ReportManager>(context_.get());
    config_->MergeCount = c.merge_count;
    config_->MaxWorkers = c.max_workers;
    AddNumbered(0, 1, c.records);
    manager_->OnCheckTimer();
    EXPECT_EQ(WorkerBodies(), c.want_bodies);
    EXPECT_EQ(manager_->records().size(), c.want_left);
  }
}

TEST_F(ReportManagerTest, BusyWorkersHoldTheQueueUntilOneIsDone) {
  LogCapture log;
  config_->MergeCount = 2;
  config_->MaxWorkers = 2;
  AddNumbered(0, 1, 5);
  manager_->OnCheckTimer();
  ASSERT_EQ(manager_->worker_count(), 2u);
  manager_->OnCheckTimer();
  EXPECT_GE(log.Find("[Reporter] current records: 1, but no worker available. (Workers:2 >= "
                     "ReportMaxWorkers:2)"),
            0);
  EXPECT_EQ(manager_->records().size(), 1u);
  manager_->OnWorkerDone(const_cast<ReportWorker*>(manager_->workers().front()));
  ASSERT_EQ(manager_->worker_count(), 1u);
  manager_->OnCheckTimer();
  EXPECT_EQ(manager_->worker_count(), 2u);
  EXPECT_TRUE(manager_->records().empty());
  EXPECT_TRUE(manager_->check_timer_active());
  manager_->OnCheckTimer();  // finds the queue empty
  EXPECT_FALSE(manager_->check_timer_active());
  EXPECT_GE(log.Find("[Reporter] records is empty, stop check timer."), 0);
}

TEST_F(ReportManagerTest, NoEdgeKindsGoToTheirOwnWorkerOnlyWithEdgeReporting) {
  for (bool edge : {true, false}) {
    SCOPED_TRACE(edge ? "edge on" : "edge off");
    manager_ = std::make_unique<ReportManager>(context_.get());
    config_->EnableReportToEdge = edge;
    config_->NoEdgeKinds = {9};
    FakeRecord c1(0, "{\"c\":1}");
    FakeRecord p1(9, "{\"p\":1}");
    FakeRecord c2(0, "{\"c\":2}");
    for (FakeRecord* r : {&c1, &p1, &c2}) manager_->AddRecord(r, "[T]", false);
    manager_->OnCheckTimer();
    if (edge) {
      ASSERT_EQ(manager_->worker_count(), 2u);
      for (const ReportWorker* w : manager_->workers()) {
        EXPECT_EQ(w->body(), w->use_edge() ? "[{\"c\":1},{\"c\":2}]" : "[{\"p\":1}]");
      }
    } else {
      EXPECT_EQ(WorkerBodies(), (std::vector<std::string>{"[{\"c\":1},{\"p\":1},{\"c\":2}]"}));
    }
  }
}

TEST_F(ReportManagerTest, RetryRuleCountsAttempts) {
  struct Case {
    uint64_t retry_count;
    int want_attempts;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.retry_count);
    manager_ = std::make_unique<ReportManager>(context_.get());
    config_->RetryCount = c.retry_count;
    AddNumbered(0, 1, 1);
    manager_->OnCheckTimer();
    int attempts = 1;
    manager_->OnWorkerFailed(const_cast<ReportWorker*>(manager_->workers().front()));
    while (manager_->retry_request_count() > 0) {
      manager_->OnRetryTimer();
      ASSERT_NE(manager_->retry_worker(), nullptr);
      EXPECT_EQ(manager_->retry_worker()->fail_count(), attempts);
      EXPECT_EQ(manager_->retry_worker()->body(), "[{\"i\":1}]");
      ++attempts;
      manager_->OnWorkerFailed(const_cast<ReportWorker*>(manager_->retry_worker()));
      EXPECT_EQ(manager_->retry_worker(), nullptr);
    }
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(manager_->worker_count(), 0u);
  }
}

TEST_F(ReportManagerTest, CheckerRequestsAreResentOneAtATimeWithTheirTime) {
  config_->CheckInterval = 3000;
  config_->FailReportInterval = 1000;  // batches of 3
  std::vector<FailReport> buffer;
  for (int i = 0; i < 4; ++i) buffer.push_back(FailReport{100u + i, "[" + Payload(i) + "]"});
  manager_->AddCheckerRequests(buffer);
  EXPECT_EQ(buffer.size(), 1u);
  EXPECT_EQ(manager_->checker_request_count(), 3u);
  manager_->OnFailTimer();
  ASSERT_NE(manager_->fail_worker(), nullptr);
  EXPECT_EQ(manager_->fail_worker()->time(), 100u);
  EXPECT_EQ(manager_->fail_worker()->body(), "[" + Payload(0) + "]");
  LogCapture log;
  manager_->OnFailTimer();
  EXPECT_GE(log.Find("[Reporter] fail worker is busy now"), 0);
  EXPECT_EQ(manager_->checker_request_count(), 2u);
}

TEST_F(ReportManagerTest, ExceptionFromARecordIsContainedToThatRecord) {
  LogCapture log;
  FakeRecord bad(0, Payload(1));
  bad.throw_in_to_json = true;
  manager_->AddRecord(&bad, "[T]", false);
  EXPECT_GE(log.Find("[Reporter] exception: record exploded"), 0);
  EXPECT_FALSE(manager_->disabled());
  AddNumbered(0, 2, 2);
  EXPECT_EQ(QueuedPayloads(), (std::vector<std::string>{Payload(2)}));
}

TEST_F(ReportManagerTest, DisableReportFreezesThePipeline) {
  LogCapture log;
  AddNumbered(0, 1, 3);
  config_->MergeCount = 1;
  config_->MaxWorkers = 1;
  manager_->OnCheckTimer();
  ASSERT_EQ(manager_->worker_count(), 1u);
  manager_->DisableReport();
  EXPECT_GE(log.Find("[Reporter] disable report by exception"), 0);
  EXPECT_EQ(manager_->worker_count(), 0u);
  EXPECT_FALSE(manager_->check_timer_active());
  FakeRecord later(0, Payload(9));
  manager_->AddRecord(&later, "[T]", false);
  EXPECT_EQ(later.kind_calls + later.to_json_calls + later.reset_calls, 0);
  EXPECT_EQ(manager_->records().size(), 2u) << "queued records stay, unsent";
  std::vector<FailReport> buffer{FailReport{1, "[]"}};
  manager_->AddCheckerRequests(buffer);
  EXPECT_EQ(buffer.size(), 1u);
  manager_->set_edge_nodes({"http://192.0.2.1:80"});
  manager_->DeleteEdgeNode("http://192.0.2.1:80/o_live_p2p_mobilesdk");
  EXPECT_EQ(manager_->edge_nodes().size(), 1u);
}

TEST_F(ReportManagerTest, DeleteEdgeNodeRemovesTheNodeTheUploadWentTo) {
  struct Case {
    const char* name;
    std::list<std::string> nodes;
    std::vector<std::string> failed_urls;
    std::list<std::string> want;
  };
  const Case cases[] = {
      {"port 80 and 8080, failure through 8080",
       {"http://192.0.2.1:80", "http://192.0.2.1:8080"},
       {"http://192.0.2.1:8080/o_live_p2p_mobilesdk"},
       {"http://192.0.2.1:80"}},
      {"8443 fails twice, 844 stays",
       {"https://127.0.0.1:8443", "https://127.0.0.1:844"},
       {"https://127.0.0.1:8443/r", "https://127.0.0.1:8443/r"},
       {"https://127.0.0.1:844"}},
      {"default port written or not", {"https://192.0.2.7"}, {"https://192.0.2.7:443/r"}, {}},
      {"another host changes nothing", {"http://192.0.2.1:8080"}, {"http://other.example/x"},
       {"http://192.0.2.1:8080"}},
      {"scheme counts", {"http://192.0.2.1:443"}, {"https://192.0.2.1/x"}, {"http://192.0.2.1:443"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->set_edge_nodes(c.nodes);
    for (const std::string& url : c.failed_urls) manager_->DeleteEdgeNode(url);
    EXPECT_EQ(manager_->edge_nodes(), c.want);
  }
}

// An edge node from the schedule's answer may carry user information: its
// lines show it masked.
TEST_F(ReportManagerTest, EdgeNodeLinesMaskTheNode) {
  LogCapture log;
  manager_->set_edge_nodes({});
  manager_->ParseEdgeSchedule(
      R"({"code":0,"data":{"invalid":0,"nodes":[{"lines":[{"addr":"https://eu:EdgePw0rd@192.0.2.9:8443"}]}]}})");
  ASSERT_EQ(manager_->edge_nodes().size(), 1u);
  manager_->DeleteEdgeNode("https://192.0.2.9:8443/o_live_p2p_mobilesdk");
  EXPECT_TRUE(manager_->edge_nodes().empty());
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("EdgePw0rd"), std::string::npos) << line;
  }
  EXPECT_GE(log.Find("[Reporter] get edge addr https://***@192.0.2.9:8443"), 0);
  EXPECT_GE(log.Find("[Reporter] delete edge node https://***@192.0.2.9:8443"), 0);
}

TEST_F(ReportManagerTest, EdgeScheduleRequestsAreSpacedByTheInterval) {
  LogCapture log;
  manager_->RequestEdgeSchedule();
  EXPECT_GE(log.Find("[Reporter] EnableReportToEdge control is false"), 0);
  config_->EnableReportToEdge = true;
  manager_->RequestEdgeSchedule();
  manager_->RequestEdgeSchedule();
  EXPECT_EQ(log.Count("[Reporter] begin to request edge schedule"), 1);
  EXPECT_EQ(log.Count("[Reporter] request interval is less than config"), 1);
}

}  // namespace
}  // namespace zq
