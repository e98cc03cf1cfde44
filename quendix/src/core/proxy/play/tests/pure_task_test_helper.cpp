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

std::string PartialAnswer(const std::string& body, uint64_t start, uint64_t end) {
  end = std::min<uint64_t>(end, body.size() - 1);
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
         std::to_string(end) + "/" + std::to_string(body.size()) +
         "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\n\r\n" +
         body.substr(start, end - start + 1);
}

bool AnswerRange(int fd, const std::string& body, std::atomic<int>* requests, int read_timeout_ms) {
  const std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n", read_timeout_ms);
  const size_t r = req.find("Range: bytes=");
  if (r == std::string::npos) return false;
  ++*requests;
  const size_t dash = req.find('-', r);
  const uint64_t start = std::stoull(req.substr(r + 13, dash - r - 13));
  const size_t eol = req.find("\r\n", dash);
  const std::string end_text = req.substr(dash + 1, eol - dash - 1);
  const uint64_t end = end_text.empty() ? body.size() - 1 : std::stoull(end_text);
  return zq_conn_test::WriteAll(fd, PartialAnswer(body, start, end));
}

void PureTaskFixture::SetUp() {
  StartProxy(/*keep_sources=*/false, [this](http::Request&& request, http::Responder* responder) {
    const MediaInfo media = Route(&request);
    proxy_->CreatePureTask(std::move(request), responder, -1, media);
  });
  config_ = context_->config_manager_->GetPlayConfig("", false);
}

void PureTaskFixture::TearDown() {
  StopProxy();
  config_.reset();
}

PureTask* PureTaskFixture::FindTask() const { return PlayerFixture::FindTask<PureTask>(TaskKind::kPure, task_id_); }

}  // namespace pure_test
}  // namespace zq
