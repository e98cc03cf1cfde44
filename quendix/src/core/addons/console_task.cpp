/*
 * Keeps one HTTP response open and sends log lines over it, or nothing at all. The constructor
 * writes the head, then StartLogs or StartIdle arms timer_. For logs each tick runs SendLogs,
 * where WriteLines frames the lines after last_id_ and the result goes out in a single write.
 * OnError and OnFinish hand the task back to manager_, which owns it.
 */
#include "quendix/src/core/addons/console_task.h"

#include <cjson/cJSON.h>

#include <memory>
#include <utility>

#include "quendix/netlib/http/header_map.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/history_sinker.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/addons/console_frame.h"
#include "quendix/src/core/addons/console_manager.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/console_config.h"

namespace zq {

ConsoleTask::ConsoleTask(Context* context, ConsoleManager* manager, http::Request request,
                         http::Responder* responder, const std::string& allowed_origin)
    : context_(context),
      manager_(manager),
      request_(std::move(request)),
      responder_(responder),
      history_(manager->history()) {
  responder_->SetErrorCallback([this](int code) { OnError(code); });
  responder_->SetFinishCallback([this] { OnFinish(); });
  // No Content-Length is given, because the length of the stream is not known in advance.
  HeaderMap headers;
  headers["Connection"] = "close";
  headers["Access-Control-Allow-Origin"] = allowed_origin;
  headers["Content-Type"] = "application/octet-stream";
  responder_->WriteHead(200, std::move(headers));
}

ConsoleTask::~ConsoleTask() {
  // Released first, so that no tick can reach a task that is being destroyed.
  timer_.Release();
  if (responder_ != nullptr) {
    ZLOG(lm::kInfo, "%s responder not null, close it first.", kTag);
    http::Responder* responder = responder_;
    responder_ = nullptr;
    responder->Close(false);
  }
}

int64_t ConsoleTask::StartIdOf(const std::string& body, int64_t otherwise) {
  using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
  JsonPtr root(cJSON_ParseWithLength(body.data(), body.size()), &cJSON_Delete);
  cJSON* data = root ? cJSON_GetObjectItem(root.get(), "data") : nullptr;
  cJSON* start = cJSON_IsObject(data) ? cJSON_GetObjectItem(data, "startid") : nullptr;
  // Beyond 2^62 no sink ever numbers a line; such ids start from the oldest.
  if (cJSON_IsNumber(start) && start->valuedouble >= 0 && start->valuedouble < 4.6e18) {
    return static_cast<int64_t>(start->valuedouble);
  }
  return otherwise;
}

void ConsoleTask::StartLogs() {
  last_id_ = StartIdOf(request_.body, last_id_);
  if (history_ != nullptr) {
    history_->SetCapacity(LocalStaticConfig<ConsoleConfig>::Instance().ConsoleHistoryLogMaxCount);
    history_->enabled_ = true;
  }
  timer_.Init(context_->event_base_, [this] { SendLogs(); });
  timer_.Start(0);
}

void ConsoleTask::StartIdle() {
  // The timer does nothing but re-arm itself; no body bytes are written.
  timer_.Init(context_->event_base_, [this] { timer_.Start(kIdleTickMs); });
  timer_.Start(0);
}

void ConsoleTask::SendLogs() {
  // Re-armed before anything else, so the early returns below keep the polling alive. Doing it
  // after Write would restart the timer of a task that OnError has just stopped.
  timer_.Start(LocalStaticConfig<ConsoleConfig>::Instance().ConsoleSendLogInterval);
  if (responder_ == nullptr || history_ == nullptr) return;
  http::Stream* stream = responder_->stream();
  // A slow client skips this tick. last_id_ stays put, so the lines follow later if the sink still
  // holds them.
  if (stream == nullptr || stream->GetPendingBytes() >= kMaxPendingBytes) return;
  std::string frames;
  history_->Dump([&](const lm::HistorySinker::Lines& lines) { WriteLines(lines, &frames); });
  // Written after the sink's lock is released: a failing write may log.
  if (!frames.empty()) responder_->Write(std::move(frames));  // may report an error
}

void ConsoleTask::WriteLines(const std::map<uint64_t, std::string>& lines, std::string* out) {
  if (lines.empty()) return;
  if (last_id_ >= 0 && lines.rbegin()->first < static_cast<uint64_t>(last_id_)) last_id_ = -1;
  auto it = last_id_ < 0 ? lines.begin() : lines.upper_bound(static_cast<uint64_t>(last_id_));
  for (; it != lines.end(); ++it) {
    if (!AppendConsoleFrame(out, it->first, it->second.data(), it->second.size())) continue;
    last_id_ = static_cast<int64_t>(it->first);
  }
}

void ConsoleTask::OnError(int code) {
  ZLOG(lm::kError, "%s responder on error: %d", kTag, code);
  // Cleared so that the destructor does not close a responder that has already failed. RemoveTask
  // only buries the task, so this object stays valid until the callback has returned.
  responder_ = nullptr;
  timer_.Stop();
  manager_->RemoveTask(this);
}

void ConsoleTask::OnFinish() {
  responder_ = nullptr;
  timer_.Stop();
  manager_->RemoveTask(this);
}

}  // namespace zq
