/*
 * Answers a request with a fixed status and a short plain text, then asks the proxy manager to
 * remove the task. Everything happens within Start, which keeps neither the request nor its
 * responder; the only state is whether removal was already asked for.
 */
#include "quendix/src/core/proxy/pending_task.h"

#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/proxy/proxy_manager.h"

namespace zq {

PendingTask::PendingTask(ProxyManager* proxy, TaskKind kind, std::string task_id,
                         uint32_t session_id)
    : ProxyTask(kind, std::move(task_id), nullptr, proxy, session_id) {}

std::string PendingTask::Body(TaskKind kind) {
  return std::string(TaskKindName(kind)) + " is not available in this build\n";
}

void PendingTask::Start(TaskRequest&& request, const MediaInfo& media) {
  ZLOG(lm::kWarn, "[PM] %s not built, answering %d for '%s'", TaskKindName(kind()), kStatus,
       lm::UrlForLog(task_id()).c_str());
  if (request.responder != nullptr) {
    std::string body = Body(kind());
    HeaderMap headers;
    headers["Content-Type"] = "text/plain";
    // The length is taken before the body is moved into Write.
    headers["Content-Length"] = std::to_string(body.size());
    // The responder finishes and frees itself; nothing here keeps it. A HEAD
    // answer carries the length but no body.
    if (request.responder->WriteHead(kStatus, std::move(headers)) == 0 &&
        request.request.method != "HEAD") {
      request.responder->Write(std::move(body));
    }
    // Reached after a failed head or a HEAD request too, so the responder is ended on each path.
    request.responder->End();
  }
  // A second Start before the deletion still answers its own request, but must not ask for removal
  // twice.
  if (answered_) return;  // already asked to go
  answered_ = true;
  proxy_->RemoveTask(this);
}

}  // namespace zq
