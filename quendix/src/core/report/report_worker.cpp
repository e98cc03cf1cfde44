/*
 * Carries one upload body from the manager to the server and tells the manager how it ended.
 * Report stores the body and arms a timer, Run builds the HTTP client and starts the packing, Send
 * posts the packed body, and OnResponse or OnError closes the exchange. Failures end in Fail,
 * where the manager may delete the worker, so nothing may touch a member after it. Code entered
 * from the loop runs guarded and holds a weak reference taken beforehand, which tells whether the
 * worker outlived the call. The stored body stays unpacked, so it can be taken back for a retry.
 */
#include "quendix/src/core/report/report_worker.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/url.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/text_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/exception_guard.h"
#include "quendix/src/core/report/edge_schedule.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"

namespace zq {
namespace {

// Any other status, 204 included, takes the failure path in OnResponse.
constexpr uint32_t kStatusOk = 200;
// The server's answer is a short acknowledgement; more is not worth a line.
constexpr size_t kMaxLoggedAnswerChars = 1024;

// Numbers the workers of the process: "[Reporter][1]", "[Reporter][2]", ...
std::atomic<int> g_worker_count{0};

const ReportConfig& WorkerSettings() { return LocalStaticConfig<ReportConfig>::Instance(); }

}  // namespace

ReportWorker::ReportWorker(ReportManager* manager)
    : tag_("[Reporter][" + std::to_string(++g_worker_count) + "]"), manager_(manager) {
  // The timer is bound to the loop only when the manager has a context. It enters through Run
  // rather than Start, so that exceptions are caught.
  Context* context = manager_->context();
  if (context != nullptr) {
    timer_.Init(context->event_base_, [this] { Run(); });
  }
}

// The packing callback captures a bare this, so the job is cancelled first; the timer and client
// then stop while the other members still exist.
ReportWorker::~ReportWorker() {
  if (pack_job_) pack_job_->Cancel();
  timer_.Stop();
  client_.reset();
}

void ReportWorker::Report(int fail_count, std::string body) {
  fail_count_ = fail_count;
  body_ = std::move(body);
  // Going through the timer also keeps an immediate failure from deleting the worker while its
  // caller is still using it.
  timer_.Start(0, 0);
}

void ReportWorker::SetTime(uint64_t time) {
  if (time != 0) time_ = time;
}

void ReportWorker::Run() {
  // Taken before Start, which may end in Fail and delete this; afterwards only locals may be read
  // until self proves the worker alive.
  WeakRef self = weak_.Ref();
  const std::string tag = tag_;  // the worker may be gone when an exception is logged
  if (RunGuarded(tag.c_str(), [this] { Start(); }) || !self) return;
  // An exception costs this upload only; the failure takes the retry path.
  client_.reset();
  Fail();
}

void ReportWorker::Start() {
  const ReportConfig& config = WorkerSettings();
  // Bodies carry device ids and URLs: only their size goes to the log.
  ZLOG(lm::kInfo, "%s begin to report (%d) %zu bytes", tag_.c_str(), fail_count_, body_.size());
  // Dropping any earlier client first leaves client_ null when there is no HTTP context, which the
  // check below turns into a failure.
  client_.reset();
  Context* context = manager_->context();
  if (context != nullptr && context->http_context_) {
    client_ = std::make_unique<AsyncClient>(context->http_context_.get(), tag_,
                                            config.DisableHTTPLog);
  }
  if (!client_ || !config.ClientConfig) {
    ZLOG(lm::kError, "%s client null", tag_.c_str());
    client_.reset();
    Fail();
    return;
  }
  client_->use_http_dns = config.ClientConfig->use_http_dns;
  // The handler may delete the worker and its client with it, so self and tag are locals that can
  // still be read afterwards.
  client_->OnErrorCallback = [this](int code) {
    WeakRef self = weak_.Ref();
    const std::string tag = tag_;
    if (RunGuarded(tag.c_str(), [this, code] { OnError(code); }) || !self) return;
    client_.reset();
    Fail();
  };
  // Done does not mean accepted: OnResponse still checks the status, so a 500 ends as a failure.
  client_->OnDoneCallback = [this] {
    WeakRef self = weak_.Ref();
    const std::string tag = tag_;
    if (RunGuarded(tag.c_str(), [this] { OnResponse(); }) || !self) return;
    client_.reset();
    Fail();
  };
  client_->request_timeout_ms = config.Timeout;

  // Deflate and AES cost more network-thread time than the rest of a small
  // upload: a worker does them unless none takes the job.
  std::string body = body_;
  const PackSteps steps = manager_->UploadPackSteps();
  LazyBodyPacker& packer = manager_->body_packer();
  // pack_job_ is cleared before OnPacked, because the worker may be gone when that returns.
  pack_job_ = packer.Start(body, steps, [this](PackedBody packed) {
    pack_job_.reset();
    OnPacked(std::move(packed));
  });
  // Without a job the packing happens here, under the guard in Run; a job in flight reaches Send
  // through OnPacked, which has its own guard.
  if (pack_job_) return;
  Send(packer.PackNow(std::move(body), steps));
}

void ReportWorker::OnPacked(PackedBody packed) {
  WeakRef self = weak_.Ref();
  const std::string tag = tag_;
  if (RunGuarded(tag.c_str(), [this, &packed] { Send(std::move(packed)); }) || !self) return;
  client_.reset();
  Fail();
}

void ReportWorker::Send(PackedBody packed) {
  // Packing threw on the worker: the upload fails as if it had thrown here.
  if (packed.threw) throw std::runtime_error(packed.what);
  // A failed compression does not stop the upload, it is just left out of the headers below; a
  // failed encryption does stop it.
  if (packed.compress == PackedBody::Step::kOff) {
    ZLOG(lm::kDebug, "%s compress is disabled.", tag_.c_str());
  } else if (packed.compress == PackedBody::Step::kFailed) {
    ZLOG(lm::kWarn, "%s compress failed: %d %s", tag_.c_str(), packed.compress_code,
         packed.compress_text.c_str());
  }
  const bool compressed = packed.compress == PackedBody::Step::kApplied;
  if (packed.encrypt == PackedBody::Step::kOff) {
    ZLOG(lm::kDebug, "%s encrypt is disabled.", tag_.c_str());
  } else if (packed.encrypt == PackedBody::Step::kFailed) {
    // Encryption is on: the body never leaves in the clear.
    ZLOG(lm::kWarn, "%s encrypt failed, upload withheld.", tag_.c_str());
    client_.reset();
    Fail();
    return;
  }
  const bool encrypted = packed.encrypt == PackedBody::Step::kApplied;
  // The headers name the steps that were really applied, not those configured: with compression
  // failed and encryption applied, only the octet-stream type is set.
  if (compressed && encrypted) {
    client_->SetHeader("Zq-Encoding", "open");
  } else if (compressed) {
    client_->SetHeader("Content-Encoding", "gzip");
  } else if (encrypted) {
    client_->SetHeader("Content-Type", "application/octet-stream");
  } else {
    client_->SetHeader("Content-Type", "application/json");
  }
  const ReportConfig& config = WorkerSettings();
  if (!config.EnableConnReuse) client_->SetHeader("Connection", "close");

  std::string url = GetReportUrl(config);
  if (use_edge_ && config.EnableReportToEdge) {
    std::string node = manager_->GetEdgeNode();
    // With no node known, this upload goes to the report URL itself; the schedule requested here
    // can only serve later ones.
    if (node.empty()) {
      manager_->RequestEdgeSchedule();
    } else {
      Url parsed;
      if (parsed.Parse(url)) {
        url = EdgeNodeReportUrl(node, url);
        client_->SetHeader("Host", parsed.host);
      }
    }
  }
  // Saved before Post, since each failure path from here on passes it to DeleteEdgeNode.
  request_url_ = url;
  int r = client_->Post(url, std::move(packed.body));
  if (r != 0) {
    ZLOG(lm::kError, "%s report failed: %d", tag_.c_str(), r);
    manager_->DeleteEdgeNode(request_url_);
    client_.reset();
    Fail();
  }
}

void ReportWorker::OnResponse() {
  uint32_t status = client_->response().status;
  std::string answer = client_->response().body;
  client_.reset();
  if (status == kStatusOk) {
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    // The answer is the server's text: masked, escaped and bounded.
    ZLOG(lm::kInfo, "%s report finish: %s", tag_.c_str(),
         lm::TextForLog(answer, kMaxLoggedAnswerChars).c_str());
    manager_->OnWorkerDone(this);
    return;
  }
  ZLOG(lm::kError, "%s report failed, status code: %u", tag_.c_str(), status);
  // Must come before Fail, which may destroy request_url_ along with the worker.
  manager_->DeleteEdgeNode(request_url_);
  Fail();
}

void ReportWorker::OnError(int code) {
  ZLOG(lm::kError, "%s report failed, error code: %d", tag_.c_str(), code);
  manager_->DeleteEdgeNode(request_url_);
  client_.reset();
  Fail();
}

void ReportWorker::Fail() { manager_->OnWorkerFailed(this); }

}  // namespace zq
