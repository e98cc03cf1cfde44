/*
 * Answers a player's HEAD request with a 302 to the origin URL, or asks the origin and passes its
 * status and headers on. Start stores the request and arms a zero-delay timer; DoHead then picks
 * the path, and both successful paths meet in Answer. Once an answer is written, the responder's
 * finish or error callback leads to Remove, while a failed origin request goes there directly and
 * leaves the player's connection to the destructor.
 */
#include "quendix/src/core/proxy/head/head_task.h"

#include <utility>

#include "quendix/netlib/http/http_client.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/head_config.h"
#include "quendix/src/core/proxy/http_status.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"

namespace zq {
namespace {

// Keeps zero and negative settings from reaching the client: 0 becomes 1 ms, and so does -1, which
// the cast alone would turn into 2^64 - 1.
uint64_t TimeoutMs(int32_t value) { return value > 0 ? static_cast<uint64_t>(value) : 1; }

// The statuses the HTTP client accepts by default; the client ends any other
// answer normally, but to the player it is a failed request.
bool Relayed(uint32_t status) { return status == 101 || status == 200 || status == 206; }

}  // namespace

HeadTask::HeadTask(const TaskArgs& args)
    : ProxyTask(TaskKind::kHead, args.task_id, args.context, args.proxy),
      tag_(NumberedTag<HeadTask>("Head")) {
  start_timer_.Init(context_->event_base_, [this] { DoHead(); });
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

HeadTask::~HeadTask() {
  start_timer_.Stop();
  if (responder_ != nullptr) {
    ZLOG(lm::kInfo, "%s responder not null, close it first.", tag_.c_str());
    http::Responder* responder = responder_;
    // Cleared before Close, so anything that Close calls back into this task finds no responder to
    // use.
    responder_ = nullptr;
    responder->Close(false);
  }
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
  client_.reset();
}

void HeadTask::Start(TaskRequest&& request, const MediaInfo& /*media*/) {
  request_ = std::move(request.request);
  UrlUtils::RestoreOriginUrl(&request_.target);
  const std::string host = UrlUtils::GetDomain(request_.target);
  config_ = context_->config_manager_->GetHeadConfig(host, false);
  // DoHead dereferences config_ unchecked, so a missing configuration is replaced by a default
  // one.
  if (!config_) config_ = std::make_shared<HeadConfig>(std::string());
  responder_ = request.responder;
  if (responder_ != nullptr) {
    responder_->SetErrorCallback([this](int code) { OnResponderError(code); });
    responder_->SetFinishCallback([this] { OnResponderFinish(); });
  }
  // DoHead runs from the loop, not inside Start, so a bind address set before that turn still
  // takes effect.
  start_timer_.Start(0);
}

void HeadTask::SetBindIP(const std::string& ip) {
  if (!ip.empty()) local_bind_ip_ = ip;
  ZLOG(lm::kInfo, "%s SetBindIP, local_bind_ip_:%s", tag_.c_str(), local_bind_ip_.c_str());
}

void HeadTask::DoHead() {
  if (responder_ == nullptr) return Remove();  // nobody to answer
  const std::string& url = request_.target;
  if (config_->redirect_to_origin) {
    ZLOG(lm::kInfo, "%s redirect to '%s'", tag_.c_str(), lm::UrlForLog(url).c_str());
    HeaderMap headers;
    headers["Connection"] = "close";
    headers["Location"] = url;
    return Answer(kStatusFound, std::move(headers));
  }
  ZLOG(lm::kInfo, "%s head '%s' begin.", tag_.c_str(), lm::UrlForLog(url).c_str());
  client_.reset();
  client_ =
      std::make_unique<AsyncClient>(context_->http_context_.get(), tag_, config_->disable_http_log);
  ApplyHttpClientConfig(client_.get(), *config_->client);
  if (local_bind_ip_.empty() && !context_->local_ip_.empty()) local_bind_ip_ = context_->local_ip_;
  if (!local_bind_ip_.empty()) client_->bind_ip = local_bind_ip_;
  client_->OnErrorCallback = [this](int code) { OnClientError(code); };
  client_->OnDoneCallback = [this] { OnClientDone(); };
  client_->resolve_timeout_ms = TimeoutMs(config_->domain_resolve_timeout);
  client_->connect_timeout_ms = TimeoutMs(config_->connect_timeout);
  client_->recv_timeout_ms = TimeoutMs(config_->request_timeout);
  for (const auto& [name, value] : request_.headers) {
    if (lm::GetLevel() >= lm::kDebug) {
      // Only the masked form is logged: a Cookie of 17 characters shows as <17 bytes>, while
      // SetHeader below gets the real value.
      std::string shown = lm::HeaderForLog(name, value);
      ZLOG(lm::kDebug, "%s request header: [%s: %s]", tag_.c_str(), name.c_str(), shown.c_str());
    }
    client_->SetHeader(name, value);
  }
  int rc = client_->Head(url);
  // If the client has also reported this failure through its callback, the second call ends at
  // removing_ in Remove.
  if (rc != 0) OnClientError(rc);
}

void HeadTask::OnClientDone() {
  const uint32_t status = client_->response().status;
  // A 404 from the origin arrives here as a completed request; 404 becomes the logged error code
  // and is not sent to the player.
  if (!Relayed(status)) return OnClientError(static_cast<int>(status));
  HeaderMap headers = client_->response().headers;
  headers["Connection"] = "close";  // an existing name keeps its letter case
  ZLOG(lm::kInfo, "%s status code: %u", tag_.c_str(), status);
  if (lm::GetLevel() >= lm::kInfo) {
    for (const auto& [name, value] : headers) {
      std::string shown = lm::HeaderForLog(name, value);
      ZLOG(lm::kInfo, "%s response header: [%s: %s]", tag_.c_str(), name.c_str(), shown.c_str());
    }
  }
  Answer(static_cast<int>(status), std::move(headers));
}

void HeadTask::OnClientError(int code) {
  ZLOG(lm::kError, "%s request failed: %d", tag_.c_str(), code);
  // No answer: the destructor closes the player's connection, which the
  // player sees as the failure.
  Remove();
}

void HeadTask::Answer(int status, HeaderMap headers) {
  // The player may have gone while the origin's answer was on its way; the task is then already
  // being removed.
  if (responder_ == nullptr) return Remove();
  if (responder_->WriteHead(status, std::move(headers)) != 0) {
    // A head that cannot be written ends the task; the destructor closes
    // the connection.
    return Remove();
  }
  responder_->End();
}

void HeadTask::OnResponderFinish() {
  ZLOG(lm::kInfo, "%s send head response to client finish.", tag_.c_str());
  // Must be null before the task is destroyed, or the destructor would close a responder that has
  // already ended.
  responder_ = nullptr;
  Remove();
}

void HeadTask::OnResponderError(int code) {
  ZLOG(lm::kError, "%s responder on error: %d", tag_.c_str(), code);
  responder_ = nullptr;
  Remove();
}

void HeadTask::Remove() {
  // Several ends can arrive before the deferred destruction, such as a player's hang-up and then
  // an origin error; the first alone reaches RemoveTask.
  if (removing_) return;
  removing_ = true;
  // A task removed before its first turn must not start a request.
  start_timer_.Stop();
  proxy_->RemoveTask(this);
}

}  // namespace zq
