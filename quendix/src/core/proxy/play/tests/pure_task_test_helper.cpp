#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/pure_task.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_config.h"

namespace zq {
namespace pure_test {

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::string PartialAnswer(const std::string& body, uint64_t start, uint64_t end) {
  end = std::min<uint64_t>(end, body.size() - 1);
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
         std::to_string(end) + "/" + std::to_string(body.size()) +
         "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\n\r\n" +
         body.substr(start, end - start + 1);
}

PureTaskFixture::PureTaskFixture() = default;
PureTaskFixture::~PureTaskFixture() = default;

void PureTaskFixture::SetUp() {
  ReportConfig& report = LocalStaticConfig<ReportConfig>::Instance();
  report.DisableSample = true;
  report.Interval = 3600000;
  context_ = std::make_unique<Context>(loop_.base());
  // Tests start with no peer source; each installs the fakes it needs.
  context_->peer_source_factory_->Clear();
  context_->proxy_manager_ = std::make_unique<ProxyManager>(context_.get());
  proxy_ = context_->proxy_manager_.get();
  config_ = context_->config_manager_->GetPlayConfig("", false);
  server_ = std::make_unique<HttpServer>(context_->http_context_.get(), "[PLAYER]", true);
  server_->AddHandler("*", [this](http::Request&& request, http::Responder* responder) {
    request.target = origin_url_;
    request.path_key = task_id_;
    MediaInfo media;
    media.media_length = media_length_;
    proxy_->CreatePureTask(std::move(request), responder, -1, media);
  });
  ASSERT_EQ(server_->Listen(0, "127.0.0.1"), 0);
}

void PureTaskFixture::TearDown() {
  // Tasks write to responders the server owns: they go first.
  context_->proxy_manager_.reset();
  server_.reset();
  config_.reset();
  context_.reset();
}

Reply PureTaskFixture::Fetch(const std::string& range_header) {
  std::string raw;
  std::atomic<bool> done{false};
  int port = server_->port();
  std::thread client([&] {
    zq_test::RawClient c(port);
    std::string req =
        "GET /" + task_id_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!range_header.empty()) req += "Range: " + range_header + "\r\n";
    req += "\r\n";
    c.Send(req);
    raw = c.ReadAll(5000);
    done = true;
  });
  EXPECT_TRUE(loop_.RunUntil([&] { return done.load(); }, 15000));
  client.join();
  return ParseReply(raw);
}

PureTask* PureTaskFixture::FindTask() const {
  const ProxyManager::TaskList* list = proxy_->FindTasks(TaskKind::kPure, task_id_);
  if (list == nullptr || list->empty()) return nullptr;
  return static_cast<PureTask*>(list->front().get());
}

}  // namespace pure_test
}  // namespace zq
