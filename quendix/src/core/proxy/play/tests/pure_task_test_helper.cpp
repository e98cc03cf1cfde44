/*
 * Connects both ends of a default-task test: SetUp installs a handler that turns each player
 * request into a task, and AnswerRange plays the origin for one request.
 */
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"

#include <algorithm>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/pure_task.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"

namespace zq {
namespace pure_test {

bool AnswerRange(int fd, const std::string& body, std::atomic<int>* requests, int read_timeout_ms) {
  const std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n", read_timeout_ms);
  uint64_t start = 0;
  uint64_t end = 0;
  if (!RequestedRange(req, body.size(), &start, &end)) return false;
  // Counted before the write, so a request whose answer cannot be sent still shows in the total.
  ++*requests;
  return zq_conn_test::WriteAll(fd, PartialAnswer(body, start, end));
}

void PureTaskFixture::SetUp() {
  StartProxy(/*keep_sources=*/false, [this](http::Request&& request, http::Responder* responder) {
    // Route works on the request through a pointer, so it must run before the move below.
    const MediaInfo media = Route(&request);
    proxy_->CreatePureTask(std::move(request), responder, -1, media);
  });
  config_ = context_->config_manager_->GetPlayConfig("", false);
}

void PureTaskFixture::TearDown() {
  StopProxy();
  config_.reset();
}

// The base must be named, since this FindTask hides the base class's template of that name.
PureTask* PureTaskFixture::FindTask() const { return PlayerFixture::FindTask<PureTask>(TaskKind::kPure, task_id_); }

}  // namespace pure_test
}  // namespace zq
