/*
 * Carries statistics from a bounded record queue to upload workers of three kinds: merged batches
 * of new records, one retry at a time, and one re-send at a time of bodies handed in through
 * AddCheckerRequests. AddRecord starts the check timer, whose handler turns queued records into
 * workers. Results return through OnWorkerDone or OnWorkerFailed, and both end in FinishWorker,
 * which deletes the worker and arms a timer for what still waits. A body out of retries goes to
 * the checker. Separately, a schedule request over HTTPS fills the list of edge nodes.
 */
#include "quendix/src/core/report/report_manager.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/url.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/exception_guard.h"
#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/report/edge_schedule.h"
#include "quendix/src/core/report/report_checker.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_worker.h"
#include "quendix/src/core/report/stats_base.h"

namespace zq {
namespace {

const ReportConfig& ManagerSettings() { return LocalStaticConfig<ReportConfig>::Instance(); }

constexpr int kDefaultCheckerBatch = 5;
// How soon a held re-send looks again when FailReportInterval is shorter.
constexpr uint64_t kResendHoldRecheckMs = 10;
// Warning codes of a schedule request that could not start or was cut off.
constexpr int kEdgeClientNull = 1000;
constexpr int kEdgeAnswerTooLarge = 1001;

}  // namespace

ReportManager::ReportManager(Context* context)
    : context_(context),
      packer_(context != nullptr ? context->event_base_ : nullptr, kPackPoolName) {
  // With a null context the timers stay without an event base and checker_ stays null.
  // DisableReport also leaves checker_ null, so code that uses it must test it first.
  if (context_ != nullptr) {
    check_timer_.Init(context_->event_base_, [this] { RunGuarded(kTag, [this] { OnCheckTimer(); }); });
    retry_timer_.Init(context_->event_base_, [this] { RunGuarded(kTag, [this] { OnRetryTimer(); }); });
    fail_timer_.Init(context_->event_base_, [this] { RunGuarded(kTag, [this] { OnFailTimer(); }); });
    checker_ = std::make_unique<ReportChecker>(context_);
  }
  ZLOG(lm::kDebug, "%s CREATE", kTag);
}

ReportManager::~ReportManager() {
  // Bodies refused before and waiting for their retry are kept like those
  // that failed for good: the library is closing and would lose them.
  if (!disabled_ && checker_ && checker_->StorageOn()) {
    uint64_t now = GetSteadyTimeMs();
    // The body in the running retry worker goes back to the front, ahead of those queued behind
    // it, so the checker gets them in their old order. The fail count of 0 is a filler: only the
    // body is used from here.
    if (retry_worker_) retry_requests_.push_front(RetryRequest{0, retry_worker_->TakeBody()});
    for (RetryRequest& request : retry_requests_) checker_->AddFail(FailReport{now, std::move(request.body)});
  }
  // Workers go first, while the checker, the packer and the timers they may lean on still exist.
  retry_worker_.reset();
  fail_worker_.reset();
  workers_.clear();
  checker_.reset();
  edge_client_.reset();
  ZLOG(lm::kDebug, "%s DELETE", kTag);
}

void ReportManager::AddRecord(StatsBase* record, const std::string& owner_tag, bool force) {
  if (disabled_ || record == nullptr) return;
  RunGuarded(kTag, [&] { AddRecordGuarded(record, owner_tag, force); });
}

void ReportManager::AddRecordGuarded(StatsBase* record, const std::string& owner_tag, bool force) {
  const ReportConfig& config = ManagerSettings();
  const char* owner = owner_tag.c_str();
  int kind = record->Kind();
  ZLOG(lm::kInfo, "%s[Reporter] add new record %d", owner, kind);
  // With DisableSample set no record is sampled out, forced or not. Otherwise one record in every
  // sample is kept: with sample 10 the counts 1 to 9 are discarded and 10 passes, as 10 % 10 is 0.
  // A sample of 1 keeps all, and 0 skips the counting altogether.
  if (!config.DisableSample) {
    int sample = GetSample(kind, force);
    if (sample > 0) {
      int n = NextCount(kind);
      if (n % sample != 0) {
        ZLOG(lm::kDebug, "%s[Reporter] discard new record %d, count %d, sample %d, force %s", owner,
             kind, n, sample, force ? "true" : "false");
        record->Reset();
        return;
      }
    }
  }
  ReportRecord rendered = record->ToJson();
  if (rendered.payload.empty()) {
    ZLOG(lm::kDebug, "%s[Reporter] discard new record, record.payload is empty", owner);
    record->Reset();
    return;
  }
  // Payloads carry device ids and URLs: only their size is logged.
  ZLOG(lm::kInfo, "%s[Reporter] push new record %d: %zu bytes", owner, kind,
       rendered.payload.size());
  // Bounded: without uploads (no network, a dead report host) the queue would
  // otherwise grow for the whole run. The oldest records go first.
  while (!records_.empty() && records_.size() >= config.MaxRecordCount) {
    records_.pop_front();
    ++dropped_records_;
    if (dropped_records_ == 1 || dropped_records_ % kDropLogEvery == 0) {
      // One record has just been popped, so the 1 added back gives the length at which the queue
      // was found full.
      ZLOG(lm::kWarn, "[Reporter] record queue full (%zu), dropped %llu oldest records",
           records_.size() + 1, static_cast<unsigned long long>(dropped_records_));
    }
  }
  records_.push_back(std::move(rendered));
  // The timer runs only while there is something to send: OnCheckTimer stops it on an empty queue,
  // and the next record starts it again here. That record then waits one Interval, which lets
  // others gather for the same batch.
  if (!check_timer_.IsActive()) {
    ZLOG(lm::kInfo, "[Reporter] start check timer with interval: %zu",
         static_cast<size_t>(config.Interval));
    check_timer_.Start(config.Interval, config.Interval);
  }
}

// Forcing works per kind: the kind's mask must be non-zero and set in EnableForceReport. With
// EnableForceReport 6, a forced kind of mask 4 gives 6 & 4 = 4 and returns 0, while one of mask 8
// gives 0 and falls back to its normal sample count.
int ReportManager::GetSample(int kind, bool force) const {
  const ReportConfig& config = ManagerSettings();
  uint16_t bit = ReportConfig::ForceMask(kind);
  if (force && bit != 0 && (config.EnableForceReport & bit) != 0) return 0;
  return config.SampleCount(kind);
}

int ReportManager::NextCount(int kind) {
  // A count of 0 divides evenly by any sample, so a kind beyond the known range is kept and gets
  // no entry in counters_.
  if (kind >= kStatsKindCount) return 0;
  auto it = counters_.find(kind);
  if (it == counters_.end()) {
    counters_[kind] = 1;
    return 1;
  }
  int n = it->second + 1;
  // Wraps to 1, not 0, so stored counts stay between 1 and kMaxSampleCount - 1 and the increment
  // cannot overflow an int.
  if (n >= kMaxSampleCount) n = 1;
  it->second = n;
  return n;
}

void ReportManager::OnCheckTimer() {
  const ReportConfig& config = ManagerSettings();
  if (records_.empty()) {
    ZLOG(lm::kDebug, "[Reporter] records is empty, stop check timer.");
    check_timer_.Stop();
    return;
  }
  if (checker_ && checker_->uploads_held()) {
    // A refused body is on its way to the file: the next report waits for
    // it (one tick), so that a kill meanwhile cannot lose it.
    ZLOG(lm::kDebug, "[Reporter] a failed report is not stored yet, send at the next check.");
    return;
  }
  // Zero means no limit. Only the workers started by this timer are counted; the retry and fail
  // workers have slots of their own. When the limit is reached the records stay queued for a later
  // tick.
  const uint64_t max_workers = config.MaxWorkers;
  if (max_workers > 0 && workers_.size() >= max_workers) {
    ZLOG(lm::kWarn,
         "[Reporter] current records: %zu, but no worker available. (Workers:%zu >= "
         "ReportMaxWorkers:%zu)",
         records_.size(), workers_.size(), static_cast<size_t>(max_workers));
    return;
  }
  // Starts batches until the queue is empty or the worker limit is met. With MergeCount 20, 45
  // records go out as 20, 20 and 5; with MergeCount 0 they go as one batch. A batch is split in
  // two when some of its kinds must not go to an edge node, and both parts count towards the same
  // MergeCount.
  while (!records_.empty()) {
    if (max_workers > 0 && workers_.size() >= max_workers) return;
    const bool split = config.EnableReportToEdge;
    std::string edge_array;
    std::string no_edge_array;
    uint64_t taken = 0;
    while (!records_.empty() && (config.MergeCount == 0 || taken < config.MergeCount)) {
      ReportRecord& record = records_.front();
      bool no_edge = split && config.NoEdgeKinds.count(record.kind) != 0;
      std::string& array = no_edge ? no_edge_array : edge_array;
      // Payloads are joined as text, without parsing: {"a":1} and {"b":2} become [{"a":1},{"b":2}
      // here, and the closing bracket is added below. An array still empty after the loop had no
      // records, so no worker is started for it.
      array += array.empty() ? '[' : ',';
      array += record.payload;
      records_.pop_front();
      ++taken;
    }
    if (!edge_array.empty()) StartWorker(edge_array + "]", true);
    if (!no_edge_array.empty()) StartWorker(no_edge_array + "]", false);
  }
}

void ReportManager::StartWorker(std::string body, bool use_edge) {
  auto worker = std::make_unique<ReportWorker>(this);
  ReportWorker* raw = worker.get();
  raw->set_use_edge(use_edge);
  raw->Report(0, std::move(body));
  // Keyed by its own address, so that Release can find the worker from the pointer it passes with
  // its result.
  workers_.emplace(raw, std::move(worker));
}

std::unique_ptr<ReportWorker> ReportManager::Release(ReportWorker* worker) {
  // Moving out of the member leaves it null, which is what OnRetryTimer and OnFailTimer test to
  // see whether the slot is free.
  if (worker != nullptr && worker == retry_worker_.get()) return std::move(retry_worker_);
  if (worker != nullptr && worker == fail_worker_.get()) return std::move(fail_worker_);
  auto it = workers_.find(worker);
  if (it == workers_.end()) return nullptr;
  std::unique_ptr<ReportWorker> owned = std::move(it->second);
  workers_.erase(it);
  return owned;
}

void ReportManager::OnWorkerFailed(ReportWorker* worker) {
  if (disabled_ || worker == nullptr) return;
  const ReportConfig& config = ManagerSettings();
  int count = worker->fail_count();
  // Count and body are taken out before FinishWorker deletes the worker.
  std::string body = worker->TakeBody();
  if (worker == fail_worker_.get()) {
    SaveFailedReport(worker, std::move(body));
  } else {
    count += 1;
    // The count includes the failure just seen. With RetryCount 3 a body is queued again after its
    // first and second failures and goes to the checker after the third; with 0 or 1 it goes there
    // at once. A re-sent body never enters this queue.
    if (static_cast<uint64_t>(count) < config.RetryCount) {
      ZLOG(lm::kDebug, "[Reporter] failed %d times (< %zu), retry %zu bytes later.", count,
           static_cast<size_t>(config.RetryCount), body.size());
      retry_requests_.push_back(RetryRequest{count, std::move(body)});
    } else {
      ZLOG(lm::kError, "[Reporter] failed %d times (>= %zu), discard %zu bytes", count,
           static_cast<size_t>(config.RetryCount), body.size());
      SaveFailedReport(worker, std::move(body));
    }
  }
  FinishWorker(worker);
}

void ReportManager::OnWorkerDone(ReportWorker* worker) {
  if (disabled_) return;
  if (worker != nullptr && worker == fail_worker_.get() && checker_) {
    // Must come before FinishWorker, since time and body are read from the worker.
    checker_->OnResendDelivered(FailReport{worker->time(), worker->body()});
  }
  FinishWorker(worker);
}

void ReportManager::FinishWorker(ReportWorker* worker) {
  const ReportConfig& config = ManagerSettings();
  // The worker is gone after this line, so neither the caller nor the code below may use the
  // pointer. For a worker that is not held here, Release gives null and nothing is deleted.
  Release(worker).reset();
  if (checker_) checker_->CheckLocalEnable();
  // A timer already running is left alone; otherwise frequent results would keep pushing the
  // waiting retry back.
  if (!retry_requests_.empty() && !retry_timer_.IsActive()) {
    retry_timer_.Start(config.RetryDelay, 0);
  }
  if (!checker_requests_.empty() && !fail_timer_.IsActive()) {
    fail_timer_.Start(config.FailReportInterval, 0);
  }
}

void ReportManager::OnRetryTimer() {
  if (retry_requests_.empty()) return;
  // No new timer is needed here: when the busy worker ends, FinishWorker sees the waiting requests
  // and starts one. The same holds for the fail worker in OnFailTimer.
  if (retry_worker_) {
    ZLOG(lm::kDebug, "[Reporter] retry worker is busy now.");
    return;
  }
  if (checker_ && checker_->uploads_held()) {
    retry_timer_.Start(kResendHoldRecheckMs, 0);  // after the refused body is stored
    return;
  }
  RetryRequest request = std::move(retry_requests_.front());
  retry_requests_.pop_front();
  retry_worker_ = std::make_unique<ReportWorker>(this);
  retry_worker_->Report(request.fail_count, std::move(request.body));
}

void ReportManager::OnFailTimer() {
  if (checker_requests_.empty()) return;
  if (fail_worker_) {
    ZLOG(lm::kWarn, "[Reporter] fail worker is busy now");
    return;
  }
  if (checker_ && checker_->resend_held()) {
    // The last delivered body is still in the file: a crash now would send
    // it again besides this one.
    fail_timer_.Start(std::max<uint64_t>(ManagerSettings().FailReportInterval, kResendHoldRecheckMs), 0);
    return;
  }
  FailReport request = std::move(checker_requests_.front());
  checker_requests_.pop_front();
  fail_worker_ = std::make_unique<ReportWorker>(this);
  fail_worker_->SetTime(request.time);
  fail_worker_->Report(0, std::move(request.body));
}

// A re-sent body keeps the time it was stored with, if that is not 0; a body failing for good for
// the first time gets the current time. With storage off the body is dropped.
void ReportManager::SaveFailedReport(ReportWorker* worker, std::string body) {
  const bool resent = worker == fail_worker_.get();
  // A re-sent body is released by the checker's keeping either way; one it
  // kept is in the file still.
  const bool in_file = resent && checker_ && checker_->TakeBackResend(FailReport{worker->time(), body});
  if (!checker_ || !checker_->StorageOn()) return;
  FailReport report;
  report.time = resent && worker->time() != 0 ? worker->time() : GetSteadyTimeMs();
  report.body = std::move(body);
  if (checker_) checker_->AddFail(report, in_file);
}

// The batch is what can be sent before the next check: CheckInterval 60000 with FailReportInterval
// 10000 gives 6, while 3000 with 5000 gives 0 and so the default of 5. It is capped by the
// buffer's size, and what is not taken stays there in order.
void ReportManager::AddCheckerRequests(std::vector<FailReport>& fail_buffer) {
  if (disabled_ || fail_buffer.empty()) return;
  const ReportConfig& config = ManagerSettings();
  uint64_t n = config.FailReportInterval != 0 ? config.CheckInterval / config.FailReportInterval : 0;
  if (n == 0) n = kDefaultCheckerBatch;
  size_t take = static_cast<size_t>(std::min<uint64_t>(n, fail_buffer.size()));
  for (size_t i = 0; i < take; ++i) {
    ZLOG(lm::kDebug, "[Reporter] Add report to checker_requests_: %zu bytes",
         fail_buffer[i].body.size());
    checker_requests_.push_back(std::move(fail_buffer[i]));
  }
  // The entries taken were moved from, so they must leave the buffer before its owner reads it
  // again.
  fail_buffer.erase(fail_buffer.begin(), fail_buffer.begin() + static_cast<ptrdiff_t>(take));
  fail_timer_.Start(0, 0);
}

// Key and IV are read on the first call only; a later change of the settings does not reach a
// cipher already made.
AesCbc& ReportManager::GetEncryptor() {
  if (!encryptor_) {
    const ReportConfig& config = ManagerSettings();
    encryptor_ = std::make_shared<AesCbc>(config.UploadKey, config.UploadIv);
  }
  return *encryptor_;
}

PackSteps ReportManager::UploadPackSteps() {
  const ReportConfig& config = ManagerSettings();
  PackSteps steps;
  steps.compress = config.EnableCompress;
  if (config.EnableEncrypt) {
    // Called only to make sure encryptor_ is filled. The steps then share its ownership, so the
    // cipher lives as long as anyone packing with it.
    GetEncryptor();
    steps.cipher = encryptor_;
  }
  return steps;
}

// Empty when no node is known. The result is a copy, so it stays valid after DeleteEdgeNode erases
// the node.
std::string ReportManager::GetEdgeNode() const {
  return edge_nodes_.empty() ? std::string() : edge_nodes_.front();
}

void ReportManager::DeleteEdgeNode(const std::string& url) {
  if (disabled_ || edge_nodes_.empty() || url.empty()) return;
  // The node the upload went to, compared whole: a node whose text merely
  // occurs in the URL (port 844 in one to port 8443) is another node.
  for (auto it = edge_nodes_.begin(); it != edge_nodes_.end(); ++it) {
    if (!SameEdgeNode(*it, url)) continue;
    ZLOG(lm::kDebug, "[Reporter] delete edge node %s", lm::UrlForLog(*it).c_str());
    // Erasing invalidates the iterator, so the loop must end here. If the schedule gave the same
    // node twice, one call removes only the first.
    edge_nodes_.erase(it);
    return;
  }
}

void ReportManager::RequestEdgeSchedule() {
  if (disabled_) return;
  const ReportConfig& config = ManagerSettings();
  if (!config.EnableReportToEdge) {
    ZLOG(lm::kDebug, "[Reporter] EnableReportToEdge control is false");
    return;
  }
  uint64_t now = GetSteadyTimeMs();
  if (last_edge_request_ != 0 && now - last_edge_request_ < config.EdgeRequestInterval) {
    ZLOG(lm::kDebug, "[Reporter] request interval is less than config");
    return;
  }
  // Set before the request is known to start, so a failed start also uses up the interval. With an
  // interval of 60000 and a request at 100000, a call at 130000 is refused and one at 160000 goes
  // through. Zero means none was made yet.
  last_edge_request_ = now;
  ZLOG(lm::kDebug, "[Reporter] begin to request edge schedule");
  edge_client_.reset();  // an earlier request still in flight goes without a callback
  if (context_ != nullptr && context_->http_context_) {
    edge_client_ = std::make_unique<AsyncClient>(context_->http_context_.get(), kTag, config.DisableHTTPLog);
  }
  // The answer chooses where uploads go: only a certificate-checked service
  // may give it.
  Url service;
  bool https = service.Parse(config.EdgeScheduleURL) && service.schema == "https";
  if (!edge_client_ || !config.ClientConfig || !https) {
    ZLOG(lm::kError, "[Reporter] client null");
    ZLOG(lm::kWarn, "[Reporter] request edge schedule error, code %d.", kEdgeClientNull);
    edge_client_.reset();
    return;
  }
  ApplyHttpClientConfig(edge_client_.get(), *config.ClientConfig);
  edge_client_->OnErrorCallback = [this](int code) { RunGuarded(kTag, [this, code] { OnEdgeScheduleError(code); }); };
  edge_client_->OnDoneCallback = [this] { RunGuarded(kTag, [this] { OnEdgeScheduleDone(); }); };
  // A request that was cut off may have left part of its answer here, which must not be joined to
  // the new one.
  edge_body_.clear();
  edge_client_->OnBodyCallback = [this](const char* data, size_t size) {
    // Tested before appending, so edge_body_ never exceeds the limit; an answer of exactly that
    // size is still accepted.
    if (edge_body_.size() + size > kMaxEdgeScheduleBodyBytes) {
      ZLOG(lm::kWarn, "[Reporter] request edge schedule error, code %d.", kEdgeAnswerTooLarge);
      edge_client_.reset();  // the client allows this inside its body callback
      return 1;
    }
    edge_body_.append(data, size);
    return 0;
  };
  if (config.EnableEdgeScheduleEncryption) edge_client_->SetHeader("Zq-Encoding", "open");
  const uint64_t ts = now / 1000;
  std::string url = BuildEdgeScheduleUrl(config.EdgeScheduleURL, ts, config.EdgeScheduleSecret,
                                         Platform::Instance().GetVersion());
  int r = edge_client_->Get(url);
  if (r != 0) OnEdgeScheduleError(r);
}

void ReportManager::OnEdgeScheduleError(int code) {
  ZLOG(lm::kWarn, "[Reporter] request edge schedule error, code %d.", code);
  edge_client_.reset();
}

void ReportManager::OnEdgeScheduleDone() {
  // The client, and the response with it, may already have been dropped, for instance by the size
  // check.
  if (!edge_client_) return;
  const HttpResponse& response = edge_client_->response();
  bool encoded = response.headers.count("Zq-Encoding") != 0;
  std::string body = std::move(edge_body_);
  edge_body_.clear();
  if (encoded) {
    DecodeEdgeSchedule(body);
  } else {
    ParseEdgeSchedule(body);
  }
  // Comes last because response refers into the client.
  edge_client_.reset();
}

// The answer is decrypted with the same cipher as the uploads. On either failure the known nodes
// stay as they were.
void ReportManager::DecodeEdgeSchedule(const std::string& hex_body) {
  std::string text;
  switch (DecodeEdgeScheduleBody(hex_body, GetEncryptor(), &text)) {
    case EdgeDecode::kDecryptFailed:
      ZLOG(lm::kError, "[Reporter] decrypt failed");
      return;
    case EdgeDecode::kInflateFailed:
      ZLOG(lm::kError, "[Reporter] gzip decompress failed");
      return;
    case EdgeDecode::kOk:
      break;
  }
  ParseEdgeSchedule(text);
}

void ReportManager::ParseEdgeSchedule(const std::string& text) {
  // The answer may carry more than addresses: only its size is logged.
  ZLOG(lm::kDebug, "[Reporter] get edge schedule content: %zu bytes", text.size());
  EdgeParseResult parsed = ParseEdgeScheduleText(text);
  // Any result but kOk returns before edge_nodes_ is touched, so a bad answer never costs the
  // nodes already known.
  switch (parsed.code) {
    case EdgeParse::kOk:
      break;
    case EdgeParse::kNotJson:
      ZLOG(lm::kError, "[Reporter] parse json failed");
      return;
    case EdgeParse::kCodeNotNumber:
      ZLOG(lm::kError, "[Reporter] schedule code is not number.");
      return;
    case EdgeParse::kBadCode:
      ZLOG(lm::kError, "[Reporter] error schedule code: %d", parsed.value);
      return;
    case EdgeParse::kNoData:
      ZLOG(lm::kError, "[Reporter] schedule data is invalid");
      return;
    case EdgeParse::kInvalidNotNumber:
      ZLOG(lm::kError, "[Reporter] data invalid is not number");
      return;
    case EdgeParse::kInvalid:
      ZLOG(lm::kError, "[Reporter] code invalid is: %d ", parsed.value);
      return;
    case EdgeParse::kNoNodes:
      ZLOG(lm::kError, "[Reporter] nodes invalid");
      return;
  }
  for (std::string& node : parsed.nodes) {
    ZLOG(lm::kDebug, "[Reporter] get edge addr %s", lm::UrlForLog(node).c_str());
    // New nodes go behind the known ones, so the current node stays in use until a failed upload
    // removes it. Duplicates are not filtered.
    edge_nodes_.push_back(std::move(node));
  }
  if (!edge_nodes_.empty()) ZLOG(lm::kDebug, "[Reporter] edge nodes number: %zu", edge_nodes_.size());
}

void ReportManager::DisableReport() {
  // Set before the workers go, so that a result arriving meanwhile is ignored. The destructor
  // tests it too and then stores no waiting bodies.
  disabled_ = true;
  check_timer_.Stop();
  retry_timer_.Stop();
  fail_timer_.Stop();
  retry_worker_.reset();
  fail_worker_.reset();
  workers_.clear();
  checker_.reset();
  ZLOG(lm::kInfo, "[Reporter] disable report by exception");
}

// Lists the check-timer workers only, without the retry and fail workers. The pointers are
// borrowed and end with each worker's result.
std::vector<const ReportWorker*> ReportManager::workers() const {
  std::vector<const ReportWorker*> out;
  for (const auto& entry : workers_) out.push_back(entry.first);
  return out;
}

}  // namespace zq
