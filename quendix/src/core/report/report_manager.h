#ifndef QUENDIX_SRC_CORE_REPORT_REPORT_MANAGER_H_
#define QUENDIX_SRC_CORE_REPORT_REPORT_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/base/body_packer.h"
#include "quendix/src/core/report/fail_report.h"
#include "quendix/src/core/report/record_sink.h"
#include "quendix/src/core/report/report_record.h"

namespace zq {

class AesCbc;
class AsyncClient;
class Context;
class ReportChecker;
class ReportWorker;
class StatsBase;

// The one entry point of statistics: samples records per kind, renders the
// kept ones into a bounded queue, merges them into JSON arrays on a periodic
// check timer and hands those to upload workers, retrying failed bodies.
// Owned by the Context; network thread only; settings are read from
// ReportConfig when used.
class ReportManager : public RecordSink {
 public:
  static constexpr char kTag[] = "[Reporter]";
  // Sampling counters wrap here.
  static constexpr int kMaxSampleCount = 268435455;
  // Dropped-record warnings are written for the first and every this many.
  static constexpr uint64_t kDropLogEvery = 1000;
  // The thread name of the pool that packs upload bodies (15 bytes at most).
  static constexpr char kPackPoolName[] = "ZQThread-RptZip";

  // context: not owned; owns this. Its event base carries the timers and its
  // HTTP context the upload clients.
  explicit ReportManager(Context* context);
  // Abandons uploads in flight with their workers; bodies waiting for a
  // retry go to the failed-report file with the rest.
  ~ReportManager();
  ReportManager(const ReportManager&) = delete;
  ReportManager& operator=(const ReportManager&) = delete;

  // Samples and renders record at once; the manager keeps no pointer to it.
  // Past the queue limit the oldest queued record is dropped and counted. An
  // exception from the record is contained here and drops that record only.
  void AddRecord(StatsBase* record, const std::string& owner_tag, bool force) override;
  // Freezes the pipeline for good: timers stop, workers go, nothing more is
  // queued or sent.
  void DisableReport();
  // Takes up to CheckInterval / FailReportInterval bodies (5 when that is 0)
  // from the front of fail_buffer to re-send them one at a time.
  void AddCheckerRequests(std::vector<FailReport>& fail_buffer);

  // Worker results. Each deletes the worker.
  void OnWorkerDone(ReportWorker* worker);
  void OnWorkerFailed(ReportWorker* worker);

  // The upload key pair's cipher, created on first use.
  AesCbc& GetEncryptor();

  // An upload body's compression and encryption as the settings now say.
  PackSteps UploadPackSteps();
  // Packs upload bodies on its own pool, so they never queue behind
  // tracker requests.
  LazyBodyPacker& body_packer() { return packer_; }

  // Edge nodes: the front one is current; a failed upload removes the node
  // it went to (scheme, host and port compared whole).
  std::string GetEdgeNode() const;
  void DeleteEdgeNode(const std::string& url);
  // Asks the edge schedule service for nodes, at most once per
  // EdgeRequestInterval; the answer is appended to the list.
  void RequestEdgeSchedule();
  // Edge client callbacks. Each deletes the client.
  void OnEdgeScheduleError(int code);
  void OnEdgeScheduleDone();
  void DecodeEdgeSchedule(const std::string& hex_body);
  void ParseEdgeSchedule(const std::string& text);
  bool edge_request_in_flight() const { return edge_client_ != nullptr; }

  // 0: keep every record of the kind.
  int GetSample(int kind, bool force) const;
  int NextCount(int kind);

  void OnCheckTimer();
  void OnRetryTimer();
  void OnFailTimer();
  void SaveFailedReport(ReportWorker* worker, std::string body);

  Context* context() const { return context_; }
  bool disabled() const { return disabled_; }
  const std::list<ReportRecord>& records() const { return records_; }
  size_t worker_count() const { return workers_.size(); }
  std::vector<const ReportWorker*> workers() const;
  const ReportWorker* retry_worker() const { return retry_worker_.get(); }
  const ReportWorker* fail_worker() const { return fail_worker_.get(); }
  ReportChecker* checker() const { return checker_.get(); }
  size_t retry_request_count() const { return retry_requests_.size(); }
  size_t checker_request_count() const { return checker_requests_.size(); }
  uint64_t dropped_records() const { return dropped_records_; }
  bool check_timer_active() const { return check_timer_.IsActive(); }
  void set_edge_nodes(std::list<std::string> nodes) { edge_nodes_ = std::move(nodes); }
  const std::list<std::string>& edge_nodes() const { return edge_nodes_; }

 private:
  struct RetryRequest {
    int fail_count = 0;
    std::string body;
  };

  void AddRecordGuarded(StatsBase* record, const std::string& owner_tag, bool force);
  // Starts a check-timer worker for body.
  void StartWorker(std::string body, bool use_edge);
  // After either outcome: deletes the worker and re-arms the retry and fail
  // timers for what waits.
  void FinishWorker(ReportWorker* worker);
  // Removes worker from wherever it is held; null when it is not ours.
  std::unique_ptr<ReportWorker> Release(ReportWorker* worker);

  Context* context_;  // not owned; owns this
  std::list<ReportRecord> records_;  // oldest at the front; never over MaxRecordCount
  std::list<RetryRequest> retry_requests_;
  std::list<FailReport> checker_requests_;
  std::list<std::string> edge_nodes_;
  uint64_t last_edge_request_ = 0;
  std::unique_ptr<AsyncClient> edge_client_;  // the schedule request in flight
  std::string edge_body_;  // its answer, bounded by kMaxEdgeScheduleBodyBytes
  EventTimer retry_timer_;  // one-shot: OnRetryTimer
  EventTimer check_timer_;  // periodic: OnCheckTimer
  EventTimer fail_timer_;   // one-shot: OnFailTimer
  std::shared_ptr<AesCbc> encryptor_;  // shared with the workers that encrypt with it
  // Outlives the workers, which cancel their jobs as they go.
  LazyBodyPacker packer_;
  // Keeps what failed for good; null once reporting is disabled.
  std::unique_ptr<ReportChecker> checker_;
  std::map<int, int> counters_;  // sampling counter per kind
  uint64_t dropped_records_ = 0;
  bool disabled_ = false;
  // Workers last, so they go before the timers and the encryptor they use.
  std::map<ReportWorker*, std::unique_ptr<ReportWorker>> workers_;  // busy check-timer workers
  std::unique_ptr<ReportWorker> retry_worker_;
  std::unique_ptr<ReportWorker> fail_worker_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_REPORT_REPORT_MANAGER_H_
